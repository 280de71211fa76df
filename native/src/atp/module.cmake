tolvane_module(tolvane_atp FOLDER atp)
target_link_libraries(tolvane_atp PUBLIC tolvane_database tolvane_oauth tolvane_app PRIVATE tolvane_links)
target_link_libraries(tolvane_lib PUBLIC tolvane_atp)
set(TOLVANE_DEFAULT_PDS_HOST "bsky.social" CACHE STRING
    "The default hosting provider's data server, for app-password logins that name no account")
target_compile_definitions(tolvane_atp PRIVATE TOLVANE_DEFAULT_PDS_HOST="${TOLVANE_DEFAULT_PDS_HOST}")
