# The AT Protocol client: OAuth for a public native client and identity
# resolution. Knows no subsystem of the program.
set(TOLVANE_OAUTH_CLIENT_ID "https://tolvane.io/oauth-client-metadata.json" CACHE STRING
    "The client id: the https link of the published client metadata document")
set(TOLVANE_PLC_DIRECTORY_URL "https://plc.directory" CACHE STRING "The did:plc identity directory")
set(TOLVANE_DOH_URL "https://cloudflare-dns.com/dns-query" CACHE STRING
    "A DNS-over-HTTPS resolver answering application/dns-json, for handle look-ups")
# Test builds (TOLVANE_TEST_ENDPOINTS): the identity services come from
# TOLVANE_TEST_PLC_URL, TOLVANE_TEST_DOH_URL and TOLVANE_TEST_HANDLE_SITE.
tolvane_module(tolvane_oauth FOLDER oauth)
if(TOLVANE_TEST_ENDPOINTS)
  target_compile_definitions(tolvane_oauth PRIVATE TOLVANE_TEST_ENDPOINTS=1)
endif()
target_compile_definitions(tolvane_oauth PRIVATE
  TOLVANE_OAUTH_CLIENT_ID="${TOLVANE_OAUTH_CLIENT_ID}"
  TOLVANE_PLC_DIRECTORY_URL="${TOLVANE_PLC_DIRECTORY_URL}"
  TOLVANE_DOH_URL="${TOLVANE_DOH_URL}")
target_link_libraries(tolvane_oauth PUBLIC tolvane_app PRIVATE OpenSSL::Crypto)
target_link_libraries(tolvane_lib PUBLIC tolvane_oauth)
