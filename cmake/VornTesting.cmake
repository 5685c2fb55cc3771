# vorn_add_gtest(NAME lib...): a GoogleTest program NAME.cpp linked with the
# given libraries, each of its tests registered with ctest.
function(vorn_add_gtest name)
  add_executable(${name} ${name}.cpp)
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30)
endfunction()
