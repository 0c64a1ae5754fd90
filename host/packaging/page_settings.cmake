# The page settings of a package build: named when the build is configured, compiled into the
# asset table in place of the page's own settings.json (whose loopback addresses name the
# development simulator). A package goes to people's machines, so every site in it must be a
# real HTTPS site: plain HTTP and loopback addresses stop the configure step.
set(VELMO_PACKAGE_PAGE_SETTINGS "" CACHE FILEPATH
  "Page settings of a package build (see host/packaging/page-settings.example.json)")

if(VELMO_PACKAGE_PAGE_SETTINGS)
  get_filename_component(VELMO_PACKAGE_PAGE_SETTINGS "${VELMO_PACKAGE_PAGE_SETTINGS}" ABSOLUTE)
  if(NOT EXISTS "${VELMO_PACKAGE_PAGE_SETTINGS}")
    message(FATAL_ERROR "VELMO_PACKAGE_PAGE_SETTINGS: ${VELMO_PACKAGE_PAGE_SETTINGS} does not exist")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VELMO_PACKAGE_PAGE_SETTINGS}")
  file(READ "${VELMO_PACKAGE_PAGE_SETTINGS}" _velmo_settings)
  string(JSON _velmo_type ERROR_VARIABLE _velmo_json_error TYPE "${_velmo_settings}")
  if(_velmo_json_error OR NOT _velmo_type STREQUAL "OBJECT")
    message(FATAL_ERROR "VELMO_PACKAGE_PAGE_SETTINGS: ${VELMO_PACKAGE_PAGE_SETTINGS} is not a JSON object")
  endif()
  set(_velmo_problems "")
  foreach(key IN ITEMS operatorApiBase proxyAddress programmeSearchAddress serviceEndpoint
                       companionSite publicPageAddress portalAddress authorSite fontStylesheet)
    string(JSON _velmo_value ERROR_VARIABLE _velmo_missing GET "${_velmo_settings}" ${key})
    if(_velmo_missing)
      if(NOT key STREQUAL "fontStylesheet")
        string(APPEND _velmo_problems "\n  ${key}: missing")
      endif()
      continue()
    endif()
    if(key STREQUAL "fontStylesheet" AND _velmo_value STREQUAL "")
      continue()  # no web font
    endif()
    string(TOLOWER "${_velmo_value}" _velmo_address)
    if(NOT _velmo_address MATCHES "^https://([^/?#@]+)")
      string(APPEND _velmo_problems "\n  ${key}: ${_velmo_value} is not an HTTPS address")
      continue()
    endif()
    # The host without a port: "[::1]:8443" → "[::1]", "a.example:443" → "a.example".
    set(_velmo_authority "${CMAKE_MATCH_1}")
    string(REGEX MATCH "^(\\[[^]]*\\]|[^:]+)" _velmo_host "${_velmo_authority}")
    if(_velmo_host MATCHES "^(localhost|.*\\.localhost|127\\.[0-9.]+|0\\.0\\.0\\.0|\\[::1?\\]|\\[::ffff:127\\..*\\]|\\[0*:.*\\])\\.?$")
      string(APPEND _velmo_problems "\n  ${key}: ${_velmo_value} is a loopback address")
    endif()
  endforeach()
  if(_velmo_problems)
    message(FATAL_ERROR "VELMO_PACKAGE_PAGE_SETTINGS: ${VELMO_PACKAGE_PAGE_SETTINGS} cannot go "
                        "into a package:${_velmo_problems}")
  endif()
endif()
