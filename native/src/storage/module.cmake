# Database files and encrypted sync: the file family and its swaps, the
# clean-up, the sealed archive and the sync client with its commands.
tolvane_module(tolvane_storage FOLDER storage)
target_link_libraries(tolvane_storage
  PUBLIC tolvane_database tolvane_app tolvane_platform
  PRIVATE PkgConfig::SODIUM PkgConfig::ARCHIVE ZLIB::ZLIB)
target_link_libraries(tolvane_lib PUBLIC tolvane_storage)

# The sync service's base URL: https, no trailing slash.
set(TOLVANE_SYNC_BASE_URL "https://vexa.tolvane.app" CACHE STRING "Base URL of the Vexa sync service")
target_compile_definitions(tolvane_storage PRIVATE TOLVANE_SYNC_BASE_URL="${TOLVANE_SYNC_BASE_URL}")
