# ardun_package(<name> [RECURSE] DEPS <targets...>)
#
# Declares package <name> from the folder it is called in: the static library
# ardun_<name> from every *.cpp that is not a test (*_test.cpp), fuzz target
# (*_fuzz.cpp) or helper program entry (*_main.cpp), and, when tests are on, the GoogleTest binary <name>_test from
# the *_test.cpp files, registered with CTest under the label <name>.
# TEST_DEPS adds libraries only the tests need (fakes, for example). RECURSE
# takes the files of the subfolders too (a package whose parts sit in folders).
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
  cmake_parse_arguments(A "RECURSE" "" "DEPS;TEST_DEPS" ${ARGN})
  if(A_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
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
    # About four test files' worth of cases to a process.
    list(LENGTH test_srcs files)
    math(EXPR shards "(${files} + 3) / 4")
    ardun_add_gtest(${name}_test LABEL ${name} SHARDS ${shards})
  endif()
endfunction()

# ardun_add_gtest(<target> LABEL <label> [SHARDS <n>] [TIMEOUT <s>] [RESOURCE_LOCK <name>]
#                 [EACH_CASE])
#
# Registers the GoogleTest binary <target> with CTest under <label>. The binary
# runs whole, split into <n> processes by GoogleTest's own sharding (default 1):
# a sanitized test process takes longer to start and leak-check than most cases
# take to run, so one process per case spent a third of the test run on that.
# EACH_CASE runs every case in a process of its own instead, for binaries whose
# cases need a fresh process (each opens its own display).
function(ardun_add_gtest target)
  cmake_parse_arguments(A "EACH_CASE" "LABEL;SHARDS;TIMEOUT;RESOURCE_LOCK" "" ${ARGN})
  set(props LABELS ${A_LABEL})
  if(A_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endif()
  if(A_EACH_CASE)
    if(NOT A_TIMEOUT)
      set(A_TIMEOUT 180)
    endif()
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES ${props} TIMEOUT ${A_TIMEOUT}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    return()
  endif()
  if(NOT A_SHARDS OR A_SHARDS LESS 1)
    set(A_SHARDS 1)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 900)
  endif()
  math(EXPR last "${A_SHARDS} - 1")
  foreach(i RANGE ${last})
    if(A_SHARDS EQUAL 1)
      set(test ${target})
    else()
      set(test ${target}.${i})
    endif()
    add_test(NAME ${test} COMMAND ${target} --gtest_brief=1
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${test} PROPERTIES ${props} TIMEOUT ${A_TIMEOUT}
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${A_SHARDS};GTEST_SHARD_INDEX=${i}")
  endforeach()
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
