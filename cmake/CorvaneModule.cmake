# corvane_module(<target> [DEPS <libs...>] [TEST_DEPS <libs...>])
#
# Builds the folder of the calling CMakeLists into one static library from every
# *.cpp below it, except *_test.cpp (the unit tests, built into <target>_test)
# and the platform folders it is told to leave out. Tests sit beside the code
# they test, so adding a module never means editing a list of files.
function(corvane_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources "")
  set(test_sources "")
  foreach(f ${all_sources})
    set(skip FALSE)
    foreach(ex ${M_EXCLUDE})
      if(f MATCHES "${ex}")
        set(skip TRUE)
      endif()
    endforeach()
    if(skip)
    elseif(f MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${f})
    else()
      list(APPEND lib_sources ${f})
    endif()
  endforeach()
  add_library(${name} STATIC ${lib_sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${M_DEPS})
  if(CORVANE_TESTS AND test_sources)
    add_executable(${name}_test ${test_sources})
    target_link_libraries(${name}_test PRIVATE ${name} ${M_TEST_DEPS} corvane_test_paths
                          GTest::gmock GTest::gtest_main)
    target_compile_options(${name}_test PRIVATE ${CORVANE_TEST_COMPILE_OPTIONS})
    corvane_discover_tests(${name}_test)
  endif()
endfunction()

# corvane_discover_tests(<test binary>)
#
# Registers each GoogleTest case of the binary with CTest, run from the
# calling folder. Cases in a suite whose name ends in "Slow" (they wait on real
# time) carry the label `slow` and a high cost, so that a parallel run starts
# them first and they overlap with the busy cases; `ctest -LE slow` leaves
# them out.
include(GoogleTest)
function(corvane_discover_tests target)
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    DISCOVERY_TIMEOUT 60
    TEST_FILTER "-*Slow.*"
    PROPERTIES ENVIRONMENT "CORVANE_LOG=")
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    DISCOVERY_TIMEOUT 60
    TEST_FILTER "*Slow.*"
    PROPERTIES ENVIRONMENT "CORVANE_LOG=" LABELS slow COST 1000)
endfunction()
