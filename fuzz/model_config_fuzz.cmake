# The sentence model's config.json reader: never crashes, never sizes an
# allocation from what it reads.
tolvane_fuzz_target(model_config_fuzz
  ../native/src/semantic/bert_config.cpp ../native/src/semantic/model_json.cpp
  ../native/src/platform/strict_json.cpp ../native/src/platform/json_values.cpp)
add_test(NAME model_config_fuzz
         COMMAND sh -c "exec \"$0\" -max_total_time=\${FUZZ_SECONDS:-60} -timeout=10 -max_len=4096 \"$1\" \"$2\""
                 $<TARGET_FILE:model_config_fuzz>
                 ${CMAKE_CURRENT_BINARY_DIR}/model_config_corpus
                 ${CMAKE_CURRENT_BINARY_DIR}/model_config_seeds)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/model_config_corpus)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/model_config_seeds)
file(COPY ${CMAKE_SOURCE_DIR}/tests/fixtures/semantic/config.json
     DESTINATION ${CMAKE_CURRENT_BINARY_DIR}/model_config_seeds)
set_tests_properties(model_config_fuzz PROPERTIES LABELS fuzz)
