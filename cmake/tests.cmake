find_package(GTest CONFIG REQUIRED)
include(GoogleTest)

# Test code does little work of its own: in the sanitised build it is not
# optimised, and only the address checks are compiled into it (the checks of
# undefined behaviour cost a third of its build time on two cores). The code
# under test keeps its own flags, both sanitizers included.
function(tavro_test_build_options target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Asan>:-O0 -fno-sanitize=undefined>)
endfunction()

# One test program per test folder: tavro_add_test_dir(<name> <folder> <libs...>)
function(tavro_add_test_dir name folder)
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARGN} tavro_test_support GTest::gtest GTest::gtest_main GTest::gmock)
  tavro_test_build_options(${name})
  tavro_unity(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "TAVRO_TEST=1")
endfunction()
