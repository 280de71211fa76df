# Page logic of the window in headless Chromium (playwright-core from
# tests/page/node_modules, installed by scripts/setup.sh).
find_program(TOLVANE_NODE node)
file(GLOB TOLVANE_PAGE_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.test.js)
if(TOLVANE_NODE AND TOLVANE_PAGE_TESTS)
  add_test(NAME page_tests
    COMMAND ${TOLVANE_NODE} --test ${TOLVANE_PAGE_TESTS}
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(page_tests PROPERTIES LABELS page TIMEOUT 900)
else()
  message(STATUS "node not found: page tests are not registered")
endif()
