# cmake -DREPORT=<file> -P CheckTestCosts.cmake: fails with the report that
# brix_check_test_costs wrote when it is not empty.
file(READ "${REPORT}" problems)
if(NOT problems STREQUAL "")
  message(FATAL_ERROR "${problems}Add the test's seconds from a run of ./scripts/test (ctest prints them).")
endif()
