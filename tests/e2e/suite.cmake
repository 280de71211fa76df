# End-to-end tests of the real program under Xvfb, driven through WebKitGTK's
# WebDriver (node's test runner, one ctest entry per file). Run inside
# scripts/test-session.sh, which provides the private session bus.
find_program(TOLVANE_NODE node)
find_program(TOLVANE_WEBDRIVER WebKitWebDriver)
find_program(TOLVANE_XVFB Xvfb)
file(GLOB TOLVANE_E2E_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.test.mjs)
if(TARGET tolvane AND TOLVANE_NODE AND TOLVANE_WEBDRIVER AND TOLVANE_XVFB)
  foreach(test_file ${TOLVANE_E2E_TESTS})
    get_filename_component(test_name ${test_file} NAME_WE)
    add_test(NAME e2e_${test_name}
      COMMAND ${TOLVANE_NODE} --test --test-concurrency=1 ${test_file}
      WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
    set_tests_properties(e2e_${test_name} PROPERTIES
      LABELS e2e
      TIMEOUT 600
      ENVIRONMENT "TOLVANE_BIN=$<TARGET_FILE:tolvane>;TOLVANE_E2E_SHOTS=${CMAKE_BINARY_DIR}/e2e-screenshots;TOLVANE_TEST_ENDPOINTS=$<BOOL:${TOLVANE_TEST_ENDPOINTS}>;TOLVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endforeach()
else()
  message(STATUS "the program, node, WebKitWebDriver or Xvfb is missing: end-to-end tests are not registered")
endif()
