# plexmoor_package(NAME SOURCES ... DEPS ... LIBS ...)
#   A static library for one package. Its folder is reachable as <NAME>/... only to
#   targets that link it, so including a package not listed in DEPS fails the build.
function(plexmoor_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  set(inc ${CMAKE_BINARY_DIR}/include/${name})
  file(MAKE_DIRECTORY ${inc})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${inc}/${name} SYMBOLIC)
  add_library(${name} STATIC ${P_SOURCES})
  target_include_directories(${name} PUBLIC ${inc})
  target_link_libraries(${name} PUBLIC ${P_DEPS} ${P_LIBS})
endfunction()

# plexmoor_test(NAME SOURCES ... DEPS ...)
#   A GoogleTest binary registered with CTest; it runs in its own source folder so
#   that testdata/ is found by relative path.
function(plexmoor_test name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # GoogleTest's headers are parsed once per test binary instead of once per file.
  target_precompile_headers(${name} PRIVATE <gtest/gtest.h>)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()

# plexmoor_bench(NAME SOURCES ... DEPS ...): a Google Benchmark binary, not run by CTest.
function(plexmoor_bench name)
  if(NOT PLEXMOOR_BENCH)
    return()
  endif()
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# plexmoor_glob_package(NAME DEPS ... LIBS ... TEST_DEPS ...)
#   The package in the current folder: every .cc file is library code except
#   *_test.cc (one GoogleTest binary NAME_test), *_bench.cc (one benchmark binary
#   NAME_bench) and *_fuzz.cc (one libFuzzer binary each, with PLEXMOOR_FUZZ, and
#   one bounded replay test each, <target>_replay, always).
function(plexmoor_glob_package name)
  cmake_parse_arguments(P "" "" "DEPS;LIBS;TEST_DEPS" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(lib_srcs)
  set(test_srcs)
  set(bench_srcs)
  set(fuzz_srcs)
  foreach(f ${all})
    if(f MATCHES "_test\\.cc$")
      list(APPEND test_srcs ${f})
    elseif(f MATCHES "_bench\\.cc$")
      list(APPEND bench_srcs ${f})
    elseif(f MATCHES "_fuzz\\.cc$")
      list(APPEND fuzz_srcs ${f})
    else()
      list(APPEND lib_srcs ${f})
    endif()
  endforeach()
  if(NOT lib_srcs)
    return()  # a package with no code yet
  endif()
  plexmoor_package(${name} SOURCES ${lib_srcs} DEPS ${P_DEPS} LIBS ${P_LIBS})
  if(test_srcs)
    plexmoor_test(${name}_test SOURCES ${test_srcs} DEPS ${name} ${P_TEST_DEPS})
  endif()
  if(bench_srcs)
    plexmoor_bench(${name}_bench SOURCES ${bench_srcs} DEPS ${name} ${P_TEST_DEPS})
  endif()
  # Each fuzz target also runs under CTest, built with the normal compiler: its
  # seeds (testdata/<target>/, else testdata/) and a bounded number of mutations
  # through the same entry point.
  foreach(f ${fuzz_srcs})
    get_filename_component(fname ${f} NAME_WE)
    add_executable(${fname}_replay ${f} ${PROJECT_SOURCE_DIR}/tests/fuzz_replay_main.cc)
    target_link_libraries(${fname}_replay PRIVATE ${name} Threads::Threads)
    set(seeds)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/testdata/${fname})
      set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/testdata/${fname})
    elseif(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/testdata)
      set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/testdata)
    endif()
    add_test(NAME ${fname}_replay COMMAND ${fname}_replay --runs=20000 --seconds=5 ${seeds})
    set_tests_properties(${fname}_replay PROPERTIES TIMEOUT 120)
  endforeach()
  if(PLEXMOOR_FUZZ)
    foreach(f ${fuzz_srcs})
      get_filename_component(fname ${f} NAME_WE)
      add_executable(${fname} ${f})
      # Undefined behaviour (a misaligned reference, an overflow) stops the run as
      # a crash does, as in the sanitizer build.
      target_compile_options(${fname} PRIVATE -fsanitize=fuzzer,address,undefined
                                              -fno-sanitize-recover=undefined)
      target_link_options(${fname} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_libraries(${fname} PRIVATE ${name})
    endforeach()
  endif()
endfunction()
