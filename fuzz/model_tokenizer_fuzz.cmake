# The sentence model's tokenizer: tokenizer.json definitions (inputs that
# start with "{") and texts to tokenize with the test model's tokenizer
# (everything else).
tolvane_fuzz_target(model_tokenizer_fuzz
  ../native/src/semantic/tokenizer.cpp ../native/src/semantic/model_json.cpp
  ../native/src/platform/strict_json.cpp ../native/src/platform/json_values.cpp)
target_link_libraries(model_tokenizer_fuzz PRIVATE ICU::uc ICU::i18n ICU::data)
target_compile_definitions(model_tokenizer_fuzz PRIVATE
  TOLVANE_TEST_TOKENIZER="${CMAKE_SOURCE_DIR}/tests/fixtures/semantic/tokenizer.json")
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/model_tokenizer_corpus)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/model_tokenizer_seeds)
file(COPY ${CMAKE_SOURCE_DIR}/tests/fixtures/semantic/tokenizer.json
          ${CMAKE_SOURCE_DIR}/tests/fixtures/semantic/tokenizer_bert_processing.json
     DESTINATION ${CMAKE_CURRENT_BINARY_DIR}/model_tokenizer_seeds)
add_test(NAME model_tokenizer_fuzz
         COMMAND sh -c "exec \"$0\" -max_total_time=\${FUZZ_SECONDS:-60} -timeout=10 -max_len=16384 \"$1\" \"$2\""
                 $<TARGET_FILE:model_tokenizer_fuzz>
                 ${CMAKE_CURRENT_BINARY_DIR}/model_tokenizer_corpus
                 ${CMAKE_CURRENT_BINARY_DIR}/model_tokenizer_seeds)
set_tests_properties(model_tokenizer_fuzz PROPERTIES LABELS fuzz)
