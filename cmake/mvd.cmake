# mvd_library(<name> [DEPS ...]): one static library from the .cpp files of the
# calling folder (and its subfolders), public include root at src/.
function(mvd_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    # A folder holding only headers so far: still a real static library, so
    # that its CMakeLists may add link libraries like any other.
    set(empty ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${empty} "// no sources yet\n")
    set(sources ${empty})
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# mvd_test_suite(<name> DEPS ...): one GoogleTest executable from the .cpp
# files of the calling folder; each test becomes a CTest test.
function(mvd_test_suite name)
  cmake_parse_arguments(ARG "" "LABEL" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()  # a folder whose tests are still being written
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} mvd_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  # Tests find the source and build trees through these, not the environment.
  target_compile_definitions(${name} PRIVATE MVD_SOURCE_DIR="${PROJECT_SOURCE_DIR}" MVD_BUILD_DIR="${PROJECT_BINARY_DIR}")
  # No test reaches a Secret Service unless it brings its own (with-secret-service).
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${ARG_LABEL}
                       ENVIRONMENT "DBUS_SESSION_BUS_ADDRESS=unix:path=${PROJECT_BINARY_DIR}/no-session-bus")
endfunction()
