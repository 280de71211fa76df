# Database files and encrypted sync: the file family and its swaps, the
# clean-up, the sealed archive and the sync client with its commands.
tolvane_module(tolvane_storage FOLDER storage)
target_link_libraries(tolvane_storage
  PUBLIC tolvane_database tolvane_app tolvane_platform
  PRIVATE PkgConfig::SODIUM PkgConfig::ARCHIVE ZLIB::ZLIB)
target_link_libraries(tolvane_lib PUBLIC tolvane_storage)

# The sync service's base URL: https, no trailing slash. Test builds
# (TOLVANE_TEST_ENDPOINTS) take TOLVANE_TEST_SYNC_URL from the environment
# instead when it is set, which may also be plain http to loopback.
set(TOLVANE_SYNC_BASE_URL "https://vexa.tolvane.app" CACHE STRING "Base URL of the Vexa sync service")
if(NOT TOLVANE_SYNC_BASE_URL MATCHES "^https://[^/]+(/.*[^/])?$")
  message(FATAL_ERROR "TOLVANE_SYNC_BASE_URL must be an https address without a trailing slash")
endif()
if(TOLVANE_TEST_ENDPOINTS)
  target_compile_definitions(tolvane_storage PRIVATE TOLVANE_TEST_ENDPOINTS=1)
endif()
target_compile_definitions(tolvane_storage PRIVATE TOLVANE_SYNC_BASE_URL="${TOLVANE_SYNC_BASE_URL}")
