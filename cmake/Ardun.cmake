# ardun_package(<name> DEPS <targets...>)
#
# Declares package <name> from the folder it is called in: the static library
# ardun_<name> from every *.cpp that is not a test (*_test.cpp), fuzz target
# (*_fuzz.cpp) or helper program entry (*_main.cpp), and, when tests are on, the GoogleTest binary <name>_test from
# the *_test.cpp files, registered with CTest under the label <name>.
# TEST_DEPS adds libraries only the tests need (fakes, for example).
# One precompiled header for every package library and one for every test
# binary. Each target used to compile a copy of its own: seventy copies of the
# same headers cost a fifth of a build's compile time and 8 GB of disk.
# The lists hold what most files include; a header added here is parsed once
# per build instead of once per file.
set(ARDUN_PCH_HEADERS
  <nlohmann/json.hpp> <re2/re2.h>
  <algorithm> <array> <atomic> <charconv> <chrono> <condition_variable> <cstdint> <cstring>
  <deque> <filesystem> <fstream> <functional> <future> <map> <memory> <mutex> <optional>
  <set> <span> <sstream> <string> <string_view> <thread> <unordered_map> <utility> <vector>)
set(_ardun_pch_dir ${CMAKE_BINARY_DIR}/ardun_pch)
file(WRITE ${_ardun_pch_dir}/pch.cpp "// The shared precompiled header's owner.\n")
add_library(ardun_pch STATIC ${_ardun_pch_dir}/pch.cpp)
target_link_libraries(ardun_pch PUBLIC nlohmann_json::nlohmann_json PkgConfig::RE2 Threads::Threads)
target_precompile_headers(ardun_pch PRIVATE ${ARDUN_PCH_HEADERS})
if(ARDUN_TESTS)
  add_library(ardun_test_pch STATIC ${_ardun_pch_dir}/pch.cpp)
  target_link_libraries(ardun_test_pch PUBLIC nlohmann_json::nlohmann_json PkgConfig::RE2 Threads::Threads
                        GTest::gmock GTest::gtest)
  target_precompile_headers(ardun_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> ${ARDUN_PCH_HEADERS})
endif()

# ardun_use_pch(<target>): compiles <target> against the shared header of its
# kind (tests when <target> links GoogleTest).
function(ardun_use_pch target kind)
  if(kind STREQUAL "test")
    target_precompile_headers(${target} REUSE_FROM ardun_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM ardun_pch)
  endif()
endfunction()

function(ardun_package name)
  cmake_parse_arguments(A "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_srcs)
  set(test_srcs)
  foreach(src ${srcs})
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_srcs ${src})
    elseif(NOT src MATCHES "_(fuzz|main)\\.cpp$")
      list(APPEND lib_srcs ${src})
    endif()
  endforeach()
  add_library(ardun_${name} STATIC ${lib_srcs})
  target_include_directories(ardun_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(ardun_${name} PUBLIC ${A_DEPS})
  ardun_use_pch(ardun_${name} lib)
  if(ARDUN_TESTS AND test_srcs)
    add_executable(${name}_test ${test_srcs})
    target_link_libraries(${name}_test PRIVATE ardun_${name} ${A_TEST_DEPS} GTest::gmock GTest::gtest_main)
    ardun_use_pch(${name}_test test)
    gtest_discover_tests(${name}_test
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS ${name} TIMEOUT 120
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
endfunction()

# ardun_fuzz(<name> SOURCES <file> DEPS <targets...>): a libFuzzer binary, built
# only when ARDUN_FUZZ is on (clang).
function(ardun_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARDUN_FUZZ)
    return()
  endif()
  add_executable(${name}_fuzz ${A_SOURCES})
  target_compile_options(${name}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name}_fuzz PRIVATE ${A_DEPS})
endfunction()
