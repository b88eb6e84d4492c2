# Target helpers: one static library per source folder, one test executable per test folder,
# one benchmark executable per component.

include(GNUInstallDirs)

# Installed headers keep their paths from src/ (or from the root for folders outside src/), so
# that installed code includes them as the build does: "api/vio.hpp", "codegen/parameters.hpp".
set(QUILLMERE_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/quillmere)
set(QUILLMERE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quillmere)
set(QUILLMERE_SOURCES_DIR ${PROJECT_SOURCE_DIR}/src)
set(QUILLMERE_TESTS_DIR ${PROJECT_SOURCE_DIR}/tests)

# quillmere_library(<name> SOURCES <files> [PUBLIC_DEPS <targets>] [PRIVATE_DEPS <targets>]
# [HEADER_ROOT <folder>]) makes the static library quillmere_<name>; headers are included by path
# from src/, or from HEADER_ROOT for a folder whose headers keep the paths of another layer (the
# public records are "api/types.hpp" from src/records).
#
# A library outside tests/ is installed with the headers of its folder and exported as
# Quillmere::<name> (see cmake/QuillmereConfig.cmake.in): include directories it adds itself must be
# wrapped in $<BUILD_INTERFACE:...>, and a package its targets link against needs a
# find_dependency line in the package file. Libraries under tests/ serve the tests only.
function(quillmere_library name)
  cmake_parse_arguments(ARG "" "HEADER_ROOT" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(quillmere_${name} STATIC ${ARG_SOURCES})
  target_include_directories(quillmere_${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>)
  if(ARG_HEADER_ROOT)
    target_include_directories(quillmere_${name} PUBLIC $<BUILD_INTERFACE:${ARG_HEADER_ROOT}>)
  endif()
  target_link_libraries(quillmere_${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  target_compile_features(quillmere_${name} PUBLIC cxx_std_17)

  cmake_path(IS_PREFIX QUILLMERE_TESTS_DIR "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE inTests)
  if(inTests)
    return()
  endif()
  cmake_path(IS_PREFIX QUILLMERE_SOURCES_DIR "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE inSources)
  if(ARG_HEADER_ROOT)
    cmake_path(RELATIVE_PATH CMAKE_CURRENT_SOURCE_DIR BASE_DIRECTORY ${ARG_HEADER_ROOT}
               OUTPUT_VARIABLE headerDir)
  elseif(inSources)
    cmake_path(RELATIVE_PATH CMAKE_CURRENT_SOURCE_DIR BASE_DIRECTORY ${QUILLMERE_SOURCES_DIR}
               OUTPUT_VARIABLE headerDir)
  else()
    cmake_path(RELATIVE_PATH CMAKE_CURRENT_SOURCE_DIR BASE_DIRECTORY ${PROJECT_SOURCE_DIR}
               OUTPUT_VARIABLE headerDir)
  endif()
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp)
  install(FILES ${headers} DESTINATION ${QUILLMERE_INSTALL_INCLUDEDIR}/${headerDir})
  set_target_properties(quillmere_${name} PROPERTIES EXPORT_NAME ${name})
  install(TARGETS quillmere_${name}
          EXPORT QuillmereTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          INCLUDES DESTINATION ${QUILLMERE_INSTALL_INCLUDEDIR})
endfunction()

# quillmere_test(<name> SOURCES <files> DEPS <targets> [ENVIRONMENT <VAR=value>...]
# [TIMEOUT <seconds>]) makes the GoogleTest executable <name>_test and registers its cases with
# CTest, run with the environment given; a case still running after TIMEOUT seconds (CTest's
# default otherwise) fails, for cases whose fault would be a hang.
function(quillmere_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;ENVIRONMENT" ${ARGN})
  add_executable(${name}_test ${ARG_SOURCES})
  target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # Under ThreadSanitizer OpenCV runs serially (see tests/support/serial_opencv.cpp), and the
  # programs run ten times slower or more (a SLAM end-to-end case takes over half an hour on a
  # loaded machine): the limits, CTest's default too, grow with them and still end a hang.
  if(QUILLMERE_SANITIZE STREQUAL "thread")
    target_link_libraries(${name}_test PRIVATE quillmere_serial_opencv)
    if(NOT ARG_TIMEOUT)
      set(ARG_TIMEOUT ${DART_TESTING_TIMEOUT})
    endif()
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 10")
  endif()
  set(timeout "")
  if(ARG_TIMEOUT)
    set(timeout TIMEOUT ${ARG_TIMEOUT})
  endif()
  gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                       PROPERTIES ${timeout} ENVIRONMENT "${ARG_ENVIRONMENT}")
endfunction()

# quillmere_bench(<name> SOURCES <files> DEPS <targets>) makes the benchmark <name>_bench.
function(quillmere_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_bench ${ARG_SOURCES})
  target_link_libraries(${name}_bench PRIVATE ${ARG_DEPS} benchmark::benchmark_main)
endfunction()

# quillmere_pytest(<name> DIRECTORY <dir> MODULES <targets> [EACH_FILE]) registers the CTest test
# <name>: the pytest suite in <dir>, run by the interpreter the module is built for, with the
# extension modules <targets> on PYTHONPATH. With EACH_FILE every test_*.py file of <dir> is a test
# of its own, <name>.<file stem>, so that CTest runs the files side by side.
function(quillmere_pytest name)
  cmake_parse_arguments(ARG "EACH_FILE" "DIRECTORY" "MODULES" ${ARGN})
  set(pythonPath "")
  foreach(module ${ARG_MODULES})
    list(APPEND pythonPath "$<TARGET_FILE_DIR:${module}>")
  endforeach()
  list(JOIN pythonPath ":" pythonPath)
  # No cache folder or bytecode in the source tree.
  set(environment "PYTHONPATH=${pythonPath}" "PYTHONDONTWRITEBYTECODE=1")
  # The interpreter is not instrumented: the sanitizer's runtime must be loaded before it, and
  # what the interpreter keeps until exit is not a leak of ours. The C++ runtime is loaded with it:
  # the interpreter itself does not link it, and the sanitizer finds the real __cxa_throw only in a
  # library loaded at start, so the first exception thrown through a module would otherwise fail
  # the sanitizer's check and end the interpreter.
  if(QUILLMERE_SANITIZE STREQUAL "address")
    set(sanitizerRuntimeName libasan.so)
    list(APPEND environment "ASAN_OPTIONS=detect_leaks=0")
  elseif(QUILLMERE_SANITIZE STREQUAL "thread")
    set(sanitizerRuntimeName libtsan.so)
  endif()
  if(sanitizerRuntimeName)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${sanitizerRuntimeName}
                    OUTPUT_VARIABLE sanitizerRuntime OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so
                    OUTPUT_VARIABLE cxxRuntime OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND environment "LD_PRELOAD=${sanitizerRuntime}:${cxxRuntime}")
  endif()
  set(tests ${name})
  set(paths ${ARG_DIRECTORY})
  if(ARG_EACH_FILE)
    file(GLOB paths CONFIGURE_DEPENDS ${ARG_DIRECTORY}/test_*.py)
    list(TRANSFORM paths REPLACE ".*/test_(.*)\\.py$" "${name}.\\1" OUTPUT_VARIABLE tests)
  endif()
  foreach(test path IN ZIP_LISTS tests paths)
    add_test(NAME ${test}
             COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider ${path})
    set_tests_properties(${test} PROPERTIES ENVIRONMENT "${environment}")
  endforeach()
endfunction()
