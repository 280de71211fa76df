# Pulled archives: gunzip and tar extraction into a private folder.
tolvane_fuzz_target(archive_fuzz
  ${CMAKE_SOURCE_DIR}/native/src/storage/archive.cpp
  ${CMAKE_SOURCE_DIR}/native/src/storage/big_buffer.cpp
  ${CMAKE_SOURCE_DIR}/native/src/platform/huge_pages.cpp
  ${CMAKE_SOURCE_DIR}/native/src/storage/family.cpp)
find_package(PkgConfig REQUIRED)
pkg_check_modules(FUZZ_ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
find_package(ZLIB REQUIRED)
target_link_libraries(archive_fuzz PRIVATE PkgConfig::FUZZ_ARCHIVE ZLIB::ZLIB)
set(ARCHIVE_CORPUS ${CMAKE_CURRENT_BINARY_DIR}/archive_corpus)
file(MAKE_DIRECTORY ${ARCHIVE_CORPUS})
add_test(NAME archive_fuzz
         COMMAND sh -c "exec \"$0\" -max_total_time=\${FUZZ_SECONDS:-60} -timeout=10 -max_len=65536 \"$1\" \"$2\""
                 $<TARGET_FILE:archive_fuzz>
                 ${ARCHIVE_CORPUS}
                 ${CMAKE_CURRENT_SOURCE_DIR}/archive_seeds)
set_tests_properties(archive_fuzz PROPERTIES LABELS fuzz)
