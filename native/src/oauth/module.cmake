# The AT Protocol client: OAuth for a public native client and identity
# resolution. Knows no subsystem of the program.
tolvane_module(tolvane_oauth FOLDER oauth)
target_link_libraries(tolvane_oauth PUBLIC tolvane_app)
target_link_libraries(tolvane_lib PUBLIC tolvane_oauth)
