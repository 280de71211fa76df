# End-to-end tests of the real program under Xvfb, driven through WebKitGTK's
# WebDriver (node's test runner, one ctest entry per file). Run inside
# scripts/test-session.sh, which provides the private session bus.
#
# Tests in endpoints/ point the program at local stand-ins for outside
# services, which only a test build allows (TOLVANE_TEST_ENDPOINTS=ON):
# they are registered there, with the label endpoints, and nowhere else.
find_program(TOLVANE_NODE node)
find_program(TOLVANE_WEBDRIVER WebKitWebDriver)
find_program(TOLVANE_XVFB Xvfb)
if(TOLVANE_TEST_ENDPOINTS)
  file(GLOB TOLVANE_E2E_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/endpoints/*.test.mjs)
  set(TOLVANE_E2E_LABEL endpoints)
else()
  file(GLOB TOLVANE_E2E_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.test.mjs)
  set(TOLVANE_E2E_LABEL e2e)
endif()
if(TARGET tolvane AND TOLVANE_NODE AND TOLVANE_WEBDRIVER AND TOLVANE_XVFB)
  foreach(test_file ${TOLVANE_E2E_TESTS})
    get_filename_component(test_name ${test_file} NAME_WE)
    get_filename_component(test_dir ${test_file} DIRECTORY)
    add_test(NAME ${TOLVANE_E2E_LABEL}_${test_name}
      COMMAND ${TOLVANE_NODE} --test --test-concurrency=1 ${test_file}
      WORKING_DIRECTORY ${test_dir})
    set_tests_properties(${TOLVANE_E2E_LABEL}_${test_name} PROPERTIES
      LABELS ${TOLVANE_E2E_LABEL}
      TIMEOUT 600
      ENVIRONMENT "TOLVANE_BIN=$<TARGET_FILE:tolvane>;TOLVANE_E2E_SHOTS=${CMAKE_BINARY_DIR}/e2e-screenshots;TOLVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endforeach()
else()
  message(STATUS "the program, node, WebKitWebDriver or Xvfb is missing: end-to-end tests are not registered")
endif()
