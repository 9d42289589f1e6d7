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
  # Batched once the folder's CMakeLists has given its sources their own
  # options, which keep a source out of the batches.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL corvane_unity_batches [[${name}]])")
  if(CORVANE_TESTS AND test_sources)
    add_executable(${name}_test ${test_sources})
    target_link_libraries(${name}_test PRIVATE ${name} ${M_TEST_DEPS} corvane_test_paths
                          GTest::gmock GTest::gtest_main)
    target_compile_options(${name}_test PRIVATE ${CORVANE_TEST_COMPILE_OPTIONS})
    corvane_unity_batches(${name}_test)
    corvane_discover_tests(${name}_test)
  endif()
endfunction()

# corvane_discover_tests(<test binary>)
#
# Registers the binary's GoogleTest cases with CTest, run from the calling
# folder. The cases run in shards, a process each (GoogleTest's sharding):
# a process of a sanitizer build takes a quarter to half a CPU-second to start
# and check its leaks at exit, more than most cases take, so a process per
# case spent most of the suite's time starting processes. The number of
# shards follows the binary's compiled sources (at most twelve), never the
# machine, so every machine runs the same cases together.
# Cases in a suite whose name ends in "Slow" (they wait on real time) are
# registered one by one, carry the label `slow` and a high cost, so that a
# parallel run starts them first and they overlap with the busy shards;
# `ctest -LE slow` leaves them out.
# CORVANE_TEST_PER_CASE=ON registers every case on its own instead (for
# `ctest -R <case>`).
include(GoogleTest)
function(corvane_discover_tests target)
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    DISCOVERY_TIMEOUT 60
    TEST_FILTER "*Slow.*"
    PROPERTIES ENVIRONMENT "CORVANE_LOG=" LABELS slow COST 1000)
  if(CORVANE_TEST_PER_CASE)
    gtest_discover_tests(${target}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      DISCOVERY_TIMEOUT 60
      TEST_FILTER "-*Slow.*"
      PROPERTIES ENVIRONMENT "CORVANE_LOG=")
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources shards)
  if(shards GREATER 12)
    set(shards 12)
  endif()
  math(EXPR last "${shards} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${target}.shard${i} COMMAND ${target} --gtest_filter=-*Slow.*
             WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${target}.shard${i} PROPERTIES
      ENVIRONMENT "CORVANE_LOG=;GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}")
  endforeach()
endfunction()

# _corvane_includes_x11(<source> <out var>)
#
# True when the source includes X11's headers itself or through a header of
# the tree that does (one level: the tree's X11 wrappers include X11
# directly). Headers' answers are kept for the rest of the configure run.
function(_corvane_includes_x11 f out)
  file(STRINGS ${f} lines REGEX "^#include [<\"]")
  foreach(line ${lines})
    if(line MATCHES "^#include <X11/")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    if(line MATCHES "^#include \"([^\"]+)\"")
      set(header ${PROJECT_SOURCE_DIR}/${CMAKE_MATCH_1})
      string(MD5 key ${header})
      get_property(known GLOBAL PROPERTY corvane_x11_${key} SET)
      if(NOT known)
        set(answer FALSE)
        if(EXISTS ${header})
          file(STRINGS ${header} x11_includes REGEX "#include <X11/")
          if(x11_includes)
            set(answer TRUE)
          endif()
        endif()
        set_property(GLOBAL PROPERTY corvane_x11_${key} ${answer})
      endif()
      get_property(answer GLOBAL PROPERTY corvane_x11_${key})
      if(answer)
        set(${out} TRUE PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# corvane_unity_batches(<target>)
#
# Compiles the target's sources in batches of eight, one translation unit each
# (a unity build): neighbouring sources share most of their headers and
# template instances, and a batch compiles in about half the time of its files
# one by one. Larger batches save no more (measured with twelve), and take
# more of the compiler's memory. A batch is eight neighbours in path order, so
# the names a source keeps to itself (its anonymous namespace, its statics)
# must not clash with those of the sources beside it in its folder; a clash
# fails the build.
# Sources stay alone when they include X11's headers, directly or through one
# of the tree's headers, whose macros (Bool, None, Status, CursorShape) break
# the files after them. Sources with compile options or
# definitions of their own are batched only with sources that have the same.
# The batch files include their sources by paths relative to the tree (not
# CMake's own unity build, whose absolute paths would keep ccache from
# sharing the batches between clones of the tree).
# CORVANE_UNITY=OFF turns batching off, for quick rebuilds while editing one
# file.
function(corvane_unity_batches target)
  if(NOT CORVANE_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(alone "")
  set(plain "")
  set(keys "")
  foreach(f ${sources})
    _corvane_includes_x11(${f} x11)
    if(x11)
      list(APPEND alone ${f})
      continue()
    endif()
    get_property(has_options SOURCE ${f} PROPERTY COMPILE_OPTIONS SET)
    get_property(has_definitions SOURCE ${f} PROPERTY COMPILE_DEFINITIONS SET)
    if(NOT has_options AND NOT has_definitions)
      list(APPEND plain ${f})
      continue()
    endif()
    get_property(options SOURCE ${f} PROPERTY COMPILE_OPTIONS)
    get_property(definitions SOURCE ${f} PROPERTY COMPILE_DEFINITIONS)
    string(MD5 key "${options}|${definitions}")
    if(NOT key IN_LIST keys)
      list(APPEND keys ${key})
      set(options_${key} "${options}")
      set(definitions_${key} "${definitions}")
    endif()
    list(APPEND group_${key} ${f})
  endforeach()

  _corvane_write_batches(${target} batch 8 "${plain}" batches)
  # A source's own anonymous-namespace types look to GCC like a header's once
  # the source is included by a batch, and it warns about every coroutine
  # frame that holds one (clang has no such warning, nor the option).
  set(no_subobject_warning $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  set_source_files_properties(${batches} TARGET_DIRECTORY ${target} PROPERTIES
    COMPILE_OPTIONS ${no_subobject_warning})
  set(index 0)
  foreach(key ${keys})
    list(LENGTH group_${key} members)
    if(members LESS 2)
      list(APPEND alone ${group_${key}})
      continue()
    endif()
    _corvane_write_batches(${target} own_${index} 8 "${group_${key}}" own)
    set_source_files_properties(${own} TARGET_DIRECTORY ${target} PROPERTIES
      COMPILE_OPTIONS "${options_${key}};${no_subobject_warning}"
      COMPILE_DEFINITIONS "${definitions_${key}}")
    list(APPEND batches ${own})
    math(EXPR index "${index} + 1")
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${batches} ${alone})
endfunction()

# corvane_renaming_batch(<out var> <sources> <symbol>...)
#
# The text of one batch of sources that each define the same global symbols
# (a main, a fuzz target's entry functions): around each source, every
# <symbol> is renamed <file name>_<symbol>, so that file_bench.cpp's `main`
# becomes `file_bench_main`.
function(corvane_renaming_batch out sources)
  set(text "")
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    foreach(symbol ${ARGN})
      string(APPEND text "#define ${symbol} ${name}_${symbol}\n")
    endforeach()
    string(APPEND text "#include \"${rel}\"\n")
    foreach(symbol ${ARGN})
      string(APPEND text "#undef ${symbol}\n")
    endforeach()
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Writes <files> into batch files of <size> sources each, named <prefix>_<i>.cpp,
# and sets <out> to their paths.
function(_corvane_write_batches target prefix size files out)
  list(LENGTH files count)
  set(written "")
  set(index 0)
  foreach(first RANGE 0 ${count} ${size})
    if(first EQUAL count)
      break()
    endif()
    list(SUBLIST files ${first} ${size} members)
    set(text "")
    foreach(f ${members})
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${f})
      string(APPEND text "#include \"${rel}\"\n")
    endforeach()
    set(batch ${CMAKE_CURRENT_BINARY_DIR}/${target}_batches/${prefix}_${index}.cpp)
    file(CONFIGURE OUTPUT ${batch} CONTENT "${text}" @ONLY)
    list(APPEND written ${batch})
    math(EXPR index "${index} + 1")
  endforeach()
  set(${out} ${written} PARENT_SCOPE)
endfunction()
