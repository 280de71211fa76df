# The OAuth client's readers of outside text: the session file (and that
# what it writes back holds no secret and reads as itself) and DID documents.
tolvane_fuzz_target(oauth_files_fuzz
  ../native/src/oauth/store.cpp
  ../native/src/oauth/identity.cpp
  ../native/src/platform/strict_json.cpp
  ../native/src/platform/url.cpp
  ../native/src/platform/url_host.cpp)
target_compile_definitions(oauth_files_fuzz PRIVATE
  TOLVANE_PLC_DIRECTORY_URL="https://plc.invalid" TOLVANE_DOH_URL="https://doh.invalid/dns-query")
target_link_libraries(oauth_files_fuzz PRIVATE ICU::uc ICU::i18n ICU::data)
add_test(NAME oauth_files_fuzz
  COMMAND sh -c "exec \"$0\" -max_total_time=\${FUZZ_SECONDS:-60} -timeout=10 -max_len=16384 -dict=\"$1\""
          $<TARGET_FILE:oauth_files_fuzz> ${CMAKE_CURRENT_SOURCE_DIR}/oauth_files_fuzz.dict)
set_tests_properties(oauth_files_fuzz PROPERTIES LABELS fuzz)
