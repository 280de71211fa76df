# The Jetstream message reader: any bytes must read or fail without a crash,
# and whatever reads must be JSON that a general parser reads the same way.
tolvane_fuzz_target(jetstream_fuzz ../native/src/firehose/jetstream.cpp)
set(JETSTREAM_CORPUS ${CMAKE_CURRENT_BINARY_DIR}/jetstream_corpus)
file(MAKE_DIRECTORY ${JETSTREAM_CORPUS})
add_test(NAME jetstream_fuzz
         COMMAND sh -c "exec \"$0\" -max_total_time=\${FUZZ_SECONDS:-60} -timeout=10 -max_len=65536 -dict=\"$1\" \"$2\" \"$3\""
                 $<TARGET_FILE:jetstream_fuzz>
                 ${CMAKE_CURRENT_SOURCE_DIR}/jetstream_fuzz.dict
                 ${JETSTREAM_CORPUS}
                 ${CMAKE_CURRENT_SOURCE_DIR}/jetstream_fuzz_seeds)
set_tests_properties(jetstream_fuzz PROPERTIES LABELS fuzz)
