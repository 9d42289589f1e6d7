# Precompiled headers: two, each built once per build tree by a target of its
# own and reused by every library (common.h) and test binary (test.h), so the
# heavy third-party headers are parsed twice per build instead of once per
# source file. Reuse needs the same compile flags everywhere, which holds
# because every target links corvane_base (and so the same definitions) and
# the build's options are global; -Winvalid-pch reports a header that GCC
# had to refuse.
#
# Off by default: measured on the sanitizer build, a source file costs about
# the same CPU time with them as without (its time goes to instantiating and
# compiling templates, not to parsing), plus 3 to 4 s of system time to map
# the 200 MB header, and building the two headers costs a minute.
option(CORVANE_PCH "Precompile the heavy third-party headers" OFF)

if(CORVANE_PCH)
  add_library(corvane_pch_common STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/empty.cpp)
  target_link_libraries(corvane_pch_common PRIVATE corvane_asio fmt::fmt spdlog::spdlog nlohmann_json::nlohmann_json)
  target_precompile_headers(corvane_pch_common PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/common.h)
  target_compile_options(corvane_pch_common PRIVATE -Winvalid-pch)
  if(CORVANE_TESTS)
    add_library(corvane_pch_test STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/empty.cpp)
    target_link_libraries(corvane_pch_test PRIVATE corvane_asio fmt::fmt spdlog::spdlog
                          nlohmann_json::nlohmann_json GTest::gmock GTest::gtest)
    target_precompile_headers(corvane_pch_test PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/test.h)
    target_compile_options(corvane_pch_test PRIVATE ${CORVANE_TEST_COMPILE_OPTIONS})
  endif()
endif()

# corvane_use_pch(<target> COMMON|TEST)
function(corvane_use_pch target kind)
  if(NOT CORVANE_PCH)
    return()
  endif()
  if(kind STREQUAL "TEST")
    target_precompile_headers(${target} REUSE_FROM corvane_pch_test)
  else()
    target_precompile_headers(${target} REUSE_FROM corvane_pch_common)
  endif()
  target_compile_options(${target} PRIVATE -Winvalid-pch)
endfunction()
