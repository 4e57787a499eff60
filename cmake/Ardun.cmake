# ardun_package(<name> DEPS <targets...>)
#
# Declares package <name> from the folder it is called in: the static library
# ardun_<name> from every *.cpp that is not a test (*_test.cpp), fuzz target
# (*_fuzz.cpp) or helper program entry (*_main.cpp), and, when tests are on, the GoogleTest binary <name>_test from
# the *_test.cpp files, registered with CTest under the label <name>.
# TEST_DEPS adds libraries only the tests need (fakes, for example).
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
  target_precompile_headers(ardun_${name} PRIVATE <nlohmann/json.hpp> <string> <vector> <memory> <functional>)
  if(ARDUN_TESTS AND test_srcs)
    add_executable(${name}_test ${test_srcs})
    target_link_libraries(${name}_test PRIVATE ardun_${name} ${A_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_precompile_headers(${name}_test PRIVATE <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <string> <vector>)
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
