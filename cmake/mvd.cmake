# mvd_library(<name> [DEPS ...]): one static library from the .cpp files of the
# calling folder and of its subfolders that are not libraries of their own;
# public include root at src/. DEPS are exactly the libraries whose headers it
# includes (tools/layering_check.py holds every library to that).
function(mvd_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB_RECURSE nested LIST_DIRECTORIES false RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(cml ${nested})
    get_filename_component(sub ${cml} DIRECTORY)
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${sub}/")
  endforeach()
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
  set_property(GLOBAL APPEND PROPERTY MVD_LIBRARIES ${name})
endfunction()

# mvd_add_subfolders(): add every child folder that has a CMakeLists.txt, so
# that new folders are picked up as they appear.
macro(mvd_add_subfolders)
  file(GLOB _mvd_children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(_mvd_child ${_mvd_children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_mvd_child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_mvd_child}/CMakeLists.txt)
      add_subdirectory(${_mvd_child})
    endif()
  endforeach()
endmacro()

# mvd_test_suite(<name> DEPS ...): one GoogleTest executable from the .cpp
# files of the calling folder; each test becomes a CTest test.
function(mvd_test_suite name)
  cmake_parse_arguments(ARG "" "LABEL" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()  # a folder whose tests are still being written
  endif()
  add_executable(${name} ${sources})
  # mvd_test_main gives the run its scratch folders before the first test.
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} mvd_test_support mvd_test_main GTest::gtest GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  # Tests find the source and build trees through these, not the environment.
  target_compile_definitions(${name} PRIVATE MVD_SOURCE_DIR="${PROJECT_SOURCE_DIR}" MVD_BUILD_DIR="${PROJECT_BINARY_DIR}")
  # A GoogleTest skip prints "[  SKIPPED ]"; CTest then counts it as skipped,
  # not passed. No test reaches a Secret Service unless it brings its own
  # (with-secret-service).
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       PROPERTIES LABELS ${ARG_LABEL} SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
                       ENVIRONMENT "DBUS_SESSION_BUS_ADDRESS=unix:path=${PROJECT_BINARY_DIR}/no-session-bus")
endfunction()
