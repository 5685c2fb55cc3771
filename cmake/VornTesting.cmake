# vorn::testing: the fixtures in testing/, included as "testing/x.hpp".
set(_vorn_testing_root ${PROJECT_BINARY_DIR}/include/testing)
file(MAKE_DIRECTORY ${_vorn_testing_root})
file(CREATE_LINK ${PROJECT_SOURCE_DIR}/testing ${_vorn_testing_root}/testing SYMBOLIC)
add_library(vorn_testing INTERFACE)
add_library(vorn::testing ALIAS vorn_testing)
target_include_directories(vorn_testing INTERFACE ${_vorn_testing_root})

# vorn_add_gtest(NAME lib...): a GoogleTest program NAME.cpp linked with the
# given libraries, each of its tests registered with ctest.
function(vorn_add_gtest name)
  add_executable(${name} ${name}.cpp)
  target_link_libraries(${name} PRIVATE ${ARGN} vorn::testing GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30)
endfunction()
