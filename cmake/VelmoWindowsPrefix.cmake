# The Windows cross build's own libraries: Brotli and libcurl (Schannel, UNICODE file names)
# cross-built into one prefix by scripts/build-windows.sh, for the host and the renewer alike.
include_guard(GLOBAL)
set(VELMO_WINDOWS_PREFIX "" CACHE PATH "Prefix of the cross-built Brotli and libcurl")
add_library(velmo_brotli INTERFACE)
target_include_directories(velmo_brotli SYSTEM INTERFACE ${VELMO_WINDOWS_PREFIX}/include)
target_link_libraries(velmo_brotli INTERFACE ${VELMO_WINDOWS_PREFIX}/lib/libbrotlidec-static.a
  ${VELMO_WINDOWS_PREFIX}/lib/libbrotlienc-static.a
  ${VELMO_WINDOWS_PREFIX}/lib/libbrotlicommon-static.a)
add_library(velmo_curl INTERFACE)
target_include_directories(velmo_curl SYSTEM INTERFACE ${VELMO_WINDOWS_PREFIX}/include)
target_compile_definitions(velmo_curl INTERFACE CURL_STATICLIB)
target_link_libraries(velmo_curl INTERFACE ${VELMO_WINDOWS_PREFIX}/lib/libcurl.a ws2_32 crypt32
  bcrypt secur32 wldap32 normaliz advapi32)
