# Strict JSON reader, checked against nlohmann's parser.
tolvane_fuzz_target(strict_json_fuzz ../native/src/platform/strict_json.cpp)
set(STRICT_JSON_CORPUS ${CMAKE_CURRENT_BINARY_DIR}/strict_json_corpus)
file(MAKE_DIRECTORY ${STRICT_JSON_CORPUS})
add_test(NAME strict_json_fuzz
         COMMAND sh -c "exec \"$0\" -max_total_time=\${FUZZ_SECONDS:-60} -timeout=10 -max_len=65536 -dict=\"$1\" \"$2\" \"$3\""
                 $<TARGET_FILE:strict_json_fuzz>
                 ${CMAKE_CURRENT_SOURCE_DIR}/strict_json_fuzz.dict
                 ${STRICT_JSON_CORPUS}
                 ${CMAKE_CURRENT_SOURCE_DIR}/rating_input_seeds)
set_tests_properties(strict_json_fuzz PROPERTIES LABELS fuzz)
