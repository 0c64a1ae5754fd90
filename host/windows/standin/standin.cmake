# The stand-in WebView2 runtime (a test double of WebView2Loader.dll built against the same SDK
# header) and velmo-testing.exe, the executable with the test hooks, side by side in
# ${CMAKE_BINARY_DIR}/standin so the executable loads the stand-in. Only the Windows suite uses them.
set(_standin_dir ${CMAKE_CURRENT_SOURCE_DIR}/windows/standin)
set(_stubs ${CMAKE_CURRENT_BINARY_DIR}/standin/stubs.h)
add_custom_command(
  OUTPUT ${_stubs}
  COMMAND python3 ${_standin_dir}/make_stubs.py
    ${VELMO_WEBVIEW2_SDK}/build/native/include/WebView2.h ${_stubs}
    ICoreWebView2_22 ICoreWebView2Controller4 ICoreWebView2Environment ICoreWebView2Settings
    ICoreWebView2HttpRequestHeaders ICoreWebView2WebResourceRequest
    ICoreWebView2WebResourceResponse ICoreWebView2Deferral
    ICoreWebView2WebResourceRequestedEventArgs2 ICoreWebView2NavigationStartingEventArgs
    ICoreWebView2NewWindowRequestedEventArgs ICoreWebView2PermissionRequestedEventArgs
    ICoreWebView2ProcessFailedEventArgs ICoreWebView2DownloadStartingEventArgs
    ICoreWebView2DownloadOperation
  DEPENDS ${_standin_dir}/make_stubs.py)

add_library(velmo-webview2-standin SHARED EXCLUDE_FROM_ALL
  ${_standin_dir}/loader.cpp ${_standin_dir}/view.cpp ${_standin_dir}/objects.cpp
  ${_standin_dir}/pipeline.cpp ${_standin_dir}/scenario.cpp ${_standin_dir}/trace.cpp
  ${_standin_dir}/standin.def ${_stubs} ${_generated}/engine/webview2_uuids.h)
target_include_directories(velmo-webview2-standin PRIVATE ${_standin_dir}
  ${CMAKE_CURRENT_BINARY_DIR}/standin ${_generated} ${CMAKE_CURRENT_SOURCE_DIR}/windows/include)
target_include_directories(velmo-webview2-standin SYSTEM PRIVATE
  ${VELMO_WEBVIEW2_SDK}/build/native/include)
target_link_libraries(velmo-webview2-standin PRIVATE ole32 shlwapi user32)
velmo_warnings(velmo-webview2-standin)
# Generated stubs name every parameter and use none; the SDK's header has its own pragmas.
target_compile_options(velmo-webview2-standin PRIVATE -Wno-unused-parameter -Wno-unknown-pragmas
  -Wno-restrict)  # GCC 12 false positives on string concatenation
set_target_properties(velmo-webview2-standin PROPERTIES PREFIX "" OUTPUT_NAME WebView2Loader
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/standin)

add_executable(velmo-testing WIN32 EXCLUDE_FROM_ALL app/main_windows.cpp ${VELMO_WINDOWS_ENGINE}
  ${_scripts_cpp} windows/velmo.rc ${_generated}/engine/webview2_uuids.h)
target_include_directories(velmo-testing PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/windows/include
  ${_generated} ${CMAKE_CURRENT_BINARY_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/windows)
target_include_directories(velmo-testing SYSTEM PRIVATE ${VELMO_WEBVIEW2_SDK}/build/native/include)
target_compile_definitions(velmo-testing PRIVATE
  VELMO_WEBVIEW2_DOWNLOAD_PAGE="${VELMO_WEBVIEW2_DOWNLOAD_PAGE}")
target_link_libraries(velmo-testing PRIVATE velmo_host_startup_testing velmo_page_assets ole32
  oleaut32 shlwapi shell32 user32 gdi32 comdlg32)
velmo_warnings(velmo-testing)
target_compile_options(velmo-testing PRIVATE -Wno-unknown-pragmas)
set_target_properties(velmo-testing PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/standin)
