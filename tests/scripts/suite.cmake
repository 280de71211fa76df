# The two commands' scripts, run in a scratch copy of the tree whose set-up
# and build steps are stand-ins: what they are asked to do and what the
# user is told when a step fails.
add_test(NAME scripts_run COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/run_test.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(scripts_run PROPERTIES LABELS unit TIMEOUT 60)
