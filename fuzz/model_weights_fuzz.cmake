# The safetensors weights reader over bytes in memory: header length, dtypes,
# shapes and byte ranges are checked before any tensor is read.
tolvane_fuzz_target(model_weights_fuzz
  ../native/src/semantic/safetensors.cpp ../native/src/semantic/model_json.cpp
  ../native/src/platform/strict_json.cpp ../native/src/platform/json_values.cpp)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/model_weights_corpus)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/model_weights_seeds)
file(COPY ${CMAKE_SOURCE_DIR}/tests/fixtures/semantic/model.fp16.safetensors
     DESTINATION ${CMAKE_CURRENT_BINARY_DIR}/model_weights_seeds)
add_test(NAME model_weights_fuzz
         COMMAND sh -c "exec \"$0\" -max_total_time=\${FUZZ_SECONDS:-60} -timeout=10 -rss_limit_mb=2048 -max_len=70000 \"$1\" \"$2\""
                 $<TARGET_FILE:model_weights_fuzz>
                 ${CMAKE_CURRENT_BINARY_DIR}/model_weights_corpus
                 ${CMAKE_CURRENT_BINARY_DIR}/model_weights_seeds)
set_tests_properties(model_weights_fuzz PROPERTIES LABELS fuzz)
