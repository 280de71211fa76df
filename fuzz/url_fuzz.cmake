# URL parser: parse arbitrary bytes with and without a base, re-parse the
# serialisation. Needs ICU for domain to ASCII.
tolvane_fuzz_target(url_fuzz
  ${CMAKE_SOURCE_DIR}/native/src/platform/url.cpp
  ${CMAKE_SOURCE_DIR}/native/src/platform/url_host.cpp)
target_link_libraries(url_fuzz PRIVATE ICU::uc ICU::i18n ICU::data)
add_test(NAME url_fuzz
  COMMAND sh -c "exec \"$<TARGET_FILE:url_fuzz>\" -max_total_time=\${FUZZ_SECONDS:-60} -timeout=10 -rss_limit_mb=2048 -dict=\"${CMAKE_CURRENT_SOURCE_DIR}/url_fuzz.dict\"")
set_tests_properties(url_fuzz PROPERTIES LABELS fuzz)
