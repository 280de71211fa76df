tolvane_fuzz_target(rating_input_fuzz ../native/src/links/links.cpp ../native/src/database/rating_data.cpp ../native/src/platform/json_values.cpp)
# New inputs go to the build folder's corpus; the seeds in the source tree
# are only read. The run time is read when the test runs, not when it is
# configured.
set(RATING_INPUT_CORPUS ${CMAKE_CURRENT_BINARY_DIR}/rating_input_corpus)
file(MAKE_DIRECTORY ${RATING_INPUT_CORPUS})
add_test(NAME rating_input_fuzz
         COMMAND sh -c "exec \"$0\" -max_total_time=\${FUZZ_SECONDS:-60} -timeout=10 -max_len=65536 -dict=\"$1\" \"$2\" \"$3\""
                 $<TARGET_FILE:rating_input_fuzz>
                 ${CMAKE_CURRENT_SOURCE_DIR}/rating_input_fuzz.dict
                 ${RATING_INPUT_CORPUS}
                 ${CMAKE_CURRENT_SOURCE_DIR}/rating_input_seeds)
set_tests_properties(rating_input_fuzz PROPERTIES LABELS fuzz)
