# The Windows executable (cross-built with mingw-w64, see scripts/build-windows.sh): velmo.exe on
# WebView2, the host's tests and the forwarding check that the Windows suite runs under Wine.
set(VELMO_WEBVIEW2_SDK "" CACHE PATH "The restored Microsoft.Web.WebView2 package folder")
set(VELMO_WEBVIEW2_DOWNLOAD_PAGE "https://developer.microsoft.com/microsoft-edge/webview2/"
  CACHE STRING "Where the missing-runtime message sends the user")
if(NOT EXISTS ${VELMO_WEBVIEW2_SDK}/build/native/include/WebView2.h)
  message(FATAL_ERROR "VELMO_WEBVIEW2_SDK must name the restored WebView2 package")
endif()

# WebView2.h's interfaces made known to mingw's __uuidof; the SDK's own files stay untouched.
file(STRINGS ${VELMO_WEBVIEW2_SDK}/build/native/include/WebView2EnvironmentOptions.h _target
  REGEX "define CORE_WEBVIEW_TARGET_PRODUCT_VERSION")
string(REGEX MATCH "L\"([0-9.]+)\"" _ "${_target}")
set(_generated ${CMAKE_CURRENT_BINARY_DIR}/webview2)
file(MAKE_DIRECTORY ${_generated}/engine)
add_custom_command(
  OUTPUT ${_generated}/engine/webview2_uuids.h
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/windows/make_webview2_uuids.py
    ${VELMO_WEBVIEW2_SDK}/build/native/include/WebView2.h ${_generated}/engine/webview2_uuids.h
    ${CMAKE_MATCH_1}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/windows/make_webview2_uuids.py)

# Windows 10 or later: per-monitor DPI functions.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE)

velmo_asset_table(velmo_page_assets ${VELMO_PAGE_DIST})
set(_icon ${CMAKE_CURRENT_BINARY_DIR}/velmo.ico)
add_custom_command(
  OUTPUT ${_icon}
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/make-icon.sh
    ${CMAKE_SOURCE_DIR}/page/views/icons/svg/logo-mark.svg ${_icon}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/windows/make-icon.sh
    ${CMAKE_SOURCE_DIR}/page/views/icons/svg/logo-mark.svg)
set_source_files_properties(windows/velmo.rc PROPERTIES OBJECT_DEPENDS
  "${_icon};${CMAKE_CURRENT_SOURCE_DIR}/windows/velmo.manifest")

set(VELMO_WINDOWS_ENGINE engine/windows/window.cpp engine/windows/runtime.cpp
  engine/windows/schemes.cpp engine/windows/bridge.cpp engine/windows/navigation.cpp)
add_executable(velmo WIN32 app/main_windows.cpp ${VELMO_WINDOWS_ENGINE} ${_scripts_cpp}
  windows/velmo.rc ${_generated}/engine/webview2_uuids.h)
# The resource compiler finds the icon and the manifest through the include path too.
target_include_directories(velmo PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/windows/include
  ${_generated} ${CMAKE_CURRENT_BINARY_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/windows)
target_include_directories(velmo SYSTEM PRIVATE ${VELMO_WEBVIEW2_SDK}/build/native/include)
target_compile_definitions(velmo PRIVATE
  VELMO_WEBVIEW2_DOWNLOAD_PAGE="${VELMO_WEBVIEW2_DOWNLOAD_PAGE}")
target_link_libraries(velmo PRIVATE velmo_host_startup_release velmo_page_assets ole32 oleaut32
  shlwapi shell32 user32 gdi32 comdlg32)
velmo_warnings(velmo)
# The SDK's header declares more than it defines; its own style is not ours to fix.
target_compile_options(velmo PRIVATE -Wno-unknown-pragmas)

add_executable(velmo-forward-check tools/forward_check.cpp)
target_link_libraries(velmo-forward-check PRIVATE velmo_host_core)
velmo_warnings(velmo-forward-check)
include(${CMAKE_CURRENT_SOURCE_DIR}/windows/standin/standin.cmake)
