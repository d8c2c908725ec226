# Test registration.
#
# brix_add_test(NAME name
#               [SOURCES src...]        build a GoogleTest binary called <name>
#               [COMMAND cmd args...]   or run this command (a script, a probe)
#               [ARGS arg...]           arguments for the binary built from SOURCES
#               [LINKS target...]       libraries for the binary
#               LABELS unit|integration|e2e [user]  (user: the outcome depends
#                                       on who runs it; scripts/test run by
#                                       root runs these as an ordinary user too)
#               [NEEDS softhsm|pcsc|x11|chromium ...]
#               [TIMEOUT seconds]
#               [ENV VAR=value ...]
#               [WRAPPER cmd args...])  run the binary or command under this
#                                       (e.g. tests/tools/pcsc/with-pcscd)
#
# Every test, the fixtures and test_costs too, runs through
# tests/tools/run-test, which gives it a fresh run folder under
# build/testruns/<name>/, points every BRIX_* folder override
# there, sets the sanitizer options, fails the test when a sanitizer log
# appears and removes the folder when the test passes.
if(BRIX_TESTS)
  find_package(GTest REQUIRED)
endif()

set(BRIX_TEST_RUNNER ${CMAKE_SOURCE_DIR}/tests/tools/run-test)
set(BRIX_TEST_RUN_ROOT ${CMAKE_BINARY_DIR}/testruns)

function(brix_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;COMMAND;LINKS;LABELS;NEEDS;ENV;DEPENDS;ARGS;WRAPPER" ${ARGN})
  if(NOT T_NAME)
    message(FATAL_ERROR "brix_add_test: NAME is required")
  endif()
  if(T_SOURCES)
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LINKS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
    set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    set(cmd $<TARGET_FILE:${T_NAME}> ${T_ARGS})
  elseif(T_COMMAND)
    set(cmd ${T_COMMAND})
  else()
    message(FATAL_ERROR "brix_add_test(${T_NAME}): SOURCES or COMMAND is required")
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  # The limits only tell a hung test from a slow one: a loaded machine can
  # take several times the quiet run time of the peer-heavy suites. run-test
  # enforces them, multiplied by BRIX_TEST_TIME_FACTOR (scripts/test sets it
  # from the machine's load), so ctest itself keeps no limit of its own.
  if(NOT T_TIMEOUT)
    if("e2e" IN_LIST T_LABELS)
      set(T_TIMEOUT 900)
    elseif("integration" IN_LIST T_LABELS)
      set(T_TIMEOUT 600)
    else()
      set(T_TIMEOUT 120)
    endif()
  endif()
  add_test(NAME ${T_NAME}
           COMMAND ${BRIX_TEST_RUNNER} ${BRIX_TEST_RUN_ROOT}/${T_NAME} ${T_WRAPPER} ${cmd})
  set(env
    BRIX_TEST_TIME_LIMIT=${T_TIMEOUT}
    BRIX_SOURCE_DIR=${CMAKE_SOURCE_DIR}
    BRIX_BUILD_DIR=${CMAKE_BINARY_DIR}
    BRIX_PROGRAM_DIR=${BRIX_PROGRAM_DIR}
    BRIX_TEST_TOOLS=${CMAKE_BINARY_DIR}/tests/tools
    ${T_ENV})
  set(fixtures "")
  foreach(need IN LISTS T_NEEDS)
    list(APPEND fixtures ${need})
  endforeach()
  set_tests_properties(${T_NAME} PROPERTIES
    LABELS "${T_LABELS}"
    TIMEOUT 0
    SKIP_RETURN_CODE 77
    ENVIRONMENT "${env}")
  if(fixtures)
    set_tests_properties(${T_NAME} PROPERTIES FIXTURES_REQUIRED "${fixtures}")
  endif()
  # Its measured seconds from tests/TestCosts.cmake; brix_check_test_costs
  # names the tests that have no entry there.
  set_property(GLOBAL APPEND PROPERTY BRIX_TEST_NAMES ${T_NAME})
  list(FIND brix_test_costs ${T_NAME} at)
  if(at GREATER -1)
    math(EXPR at "${at} + 1")
    list(GET brix_test_costs ${at} cost)
    set_tests_properties(${T_NAME} PROPERTIES COST ${cost})
  endif()
endfunction()

# After every test is registered: the test test_costs fails, naming them,
# while a test has no entry in tests/TestCosts.cmake or an entry names no
# test; configuring says the same as a warning.
function(brix_check_test_costs)
  get_property(names GLOBAL PROPERTY BRIX_TEST_NAMES)
  set(listed "")
  set(missing "")
  set(unknown "")
  list(LENGTH brix_test_costs n)
  if(n GREATER 0)
    math(EXPR last "${n} - 1")
    foreach(i RANGE 0 ${last} 2)
      list(GET brix_test_costs ${i} name)
      list(APPEND listed ${name})
      if(NOT name IN_LIST names)
        list(APPEND unknown ${name})
      endif()
    endforeach()
  endif()
  foreach(name IN LISTS names)
    if(NOT name IN_LIST listed)
      list(APPEND missing ${name})
    endif()
  endforeach()
  set(problems "")
  if(missing)
    list(JOIN missing " " text)
    string(APPEND problems "tests without an entry in tests/TestCosts.cmake: ${text}\n")
  endif()
  if(unknown)
    list(JOIN unknown " " text)
    string(APPEND problems "entries of tests/TestCosts.cmake that name no test: ${text}\n")
  endif()
  if(problems)
    message(WARNING "${problems}")
  endif()
  set(report ${CMAKE_BINARY_DIR}/tests/test-costs.txt)
  file(WRITE ${report} "${problems}")
  # Registered after the check, so it needs no entry of its own.
  brix_add_test(NAME test_costs LABELS unit TIMEOUT 60
    COMMAND ${CMAKE_COMMAND} -DREPORT=${report} -P ${CMAKE_SOURCE_DIR}/cmake/CheckTestCosts.cmake)
endfunction()
