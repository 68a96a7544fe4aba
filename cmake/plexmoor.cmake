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
