# GoogleTest and nlohmann::json for both builds.
#
# Emscripten must never see /usr/include (its own libc++ and libc live in its sysroot), so the
# WebAssembly build reaches nlohmann through a folder that holds only a link to it, and builds
# GoogleTest from Debian's sources without threads.
if(EMSCRIPTEN)
  # Native WebAssembly exceptions everywhere: a C++ throw stays catchable inside the module
  # instead of reaching JavaScript as a bare number and leaving the module dead.
  add_compile_options(-fwasm-exceptions)
  add_link_options(-fwasm-exceptions)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/third_party)
  if(NOT EXISTS ${CMAKE_BINARY_DIR}/third_party/nlohmann)
    file(CREATE_LINK /usr/include/nlohmann ${CMAKE_BINARY_DIR}/third_party/nlohmann SYMBOLIC)
  endif()
  add_library(nlohmann_json INTERFACE)
  target_include_directories(nlohmann_json SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/third_party)
  add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/third_party/googletest EXCLUDE_FROM_ALL)
  # Newer GoogleTest sources name their targets GTest::… themselves.
  foreach(lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
  # Tests run under node, synchronously, and must exit with GoogleTest's status.
  set(VELMO_WASM_TEST_LINK_OPTIONS -sENVIRONMENT=node -sWASM_ASYNC_COMPILATION=0 -sEXIT_RUNTIME=1
      -sALLOW_MEMORY_GROWTH=1)
elseif(WIN32 AND CMAKE_CROSSCOMPILING)
  # The Windows cross build: the same header-only JSON library through a folder of its own (the
  # cross compiler must not see Linux's /usr/include), GoogleTest from Debian's sources.
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/third_party)
  if(NOT EXISTS ${CMAKE_BINARY_DIR}/third_party/nlohmann)
    file(CREATE_LINK /usr/include/nlohmann ${CMAKE_BINARY_DIR}/third_party/nlohmann SYMBOLIC)
  endif()
  add_library(nlohmann_json INTERFACE)
  target_include_directories(nlohmann_json SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/third_party)
  add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/third_party/googletest EXCLUDE_FROM_ALL)
  foreach(lib gtest gtest_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
else()
  find_package(nlohmann_json 3 REQUIRED)
  find_package(GTest REQUIRED)
endif()

# velmo_add_test(name SOURCES ... LIBS ...): one GoogleTest executable, registered with CTest.
# In the WebAssembly build the same executable runs under node.
function(velmo_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  velmo_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  if(EMSCRIPTEN)
    target_link_options(${name} PRIVATE ${VELMO_WASM_TEST_LINK_OPTIONS})
    add_test(NAME ${name} COMMAND /usr/bin/node $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
endfunction()
