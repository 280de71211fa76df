# The taste model: the cached embedding of texts, the material read from the
# store, the per-post scores and the report of how well the scores fit.
tolvane_module(tolvane_taste FOLDER taste)
target_link_libraries(tolvane_taste PUBLIC tolvane_database tolvane_app tolvane_platform tolvane_semantic)
target_link_libraries(tolvane_lib PUBLIC tolvane_taste)
