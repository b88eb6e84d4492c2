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

# quillmere_test(<name> SOURCES <files> DEPS <targets> [ENVIRONMENT <VAR=value>...]) makes the
# GoogleTest executable <name>_test and registers its cases with CTest, run with the environment
# given.
function(quillmere_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;ENVIRONMENT" ${ARGN})
  add_executable(${name}_test ${ARG_SOURCES})
  target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                       PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
endfunction()

# quillmere_bench(<name> SOURCES <files> DEPS <targets>) makes the benchmark <name>_bench.
function(quillmere_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_bench ${ARG_SOURCES})
  target_link_libraries(${name}_bench PRIVATE ${ARG_DEPS} benchmark::benchmark_main)
endfunction()

# quillmere_pytest(<name> DIRECTORY <dir> MODULES <targets>) registers the CTest test <name>: the
# pytest suite in <dir>, run by the interpreter the module is built for, with the extension
# modules <targets> on PYTHONPATH.
function(quillmere_pytest name)
  cmake_parse_arguments(ARG "" "DIRECTORY" "MODULES" ${ARGN})
  set(pythonPath "")
  foreach(module ${ARG_MODULES})
    list(APPEND pythonPath "$<TARGET_FILE_DIR:${module}>")
  endforeach()
  list(JOIN pythonPath ":" pythonPath)
  # No cache folder or bytecode in the source tree.
  set(environment "PYTHONPATH=${pythonPath}" "PYTHONDONTWRITEBYTECODE=1")
  # The interpreter is not instrumented: the sanitizer's runtime must be loaded before it, and
  # what the interpreter keeps until exit is not a leak of ours.
  if(QUILLMERE_SANITIZE STREQUAL "address")
    set(sanitizerRuntimeName libasan.so)
    list(APPEND environment "ASAN_OPTIONS=detect_leaks=0")
  elseif(QUILLMERE_SANITIZE STREQUAL "thread")
    set(sanitizerRuntimeName libtsan.so)
  endif()
  if(sanitizerRuntimeName)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${sanitizerRuntimeName}
                    OUTPUT_VARIABLE sanitizerRuntime OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND environment "LD_PRELOAD=${sanitizerRuntime}")
  endif()
  add_test(NAME ${name}
           COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider ${ARG_DIRECTORY})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${environment}")
endfunction()
