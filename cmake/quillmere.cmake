# Target helpers: one static library per source folder, one test executable per test folder,
# one benchmark executable per component.

# quillmere_library(<name> SOURCES <files> [PUBLIC_DEPS <targets>] [PRIVATE_DEPS <targets>])
# makes the static library quillmere_<name>; headers are included by path from src/.
function(quillmere_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(quillmere_${name} STATIC ${ARG_SOURCES})
  target_include_directories(quillmere_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(quillmere_${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# quillmere_test(<name> SOURCES <files> DEPS <targets>) makes the GoogleTest executable
# <name>_test and registers its cases with CTest.
function(quillmere_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_test ${ARG_SOURCES})
  target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# quillmere_bench(<name> SOURCES <files> DEPS <targets>) makes the benchmark <name>_bench.
function(quillmere_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_bench ${ARG_SOURCES})
  target_link_libraries(${name}_bench PRIVATE ${ARG_DEPS} benchmark::benchmark_main)
endfunction()
