# The taste model: the cached embedding of texts, the material read from the
# store, the per-post scores and the report of how well the scores fit.
tolvane_module(tolvane_taste FOLDER taste)
if(NOT TARGET tolvane_semantic)
  # Until the sentence encoder's library is part of the tree, only its
  # interface header is exposed, which is all this library compiles against.
  set(semantic_root ${TOLVANE_INC}/tolvane_semantic)
  file(REMOVE_RECURSE ${semantic_root})
  file(MAKE_DIRECTORY ${semantic_root}/semantic)
  file(CREATE_LINK ${CMAKE_CURRENT_LIST_DIR}/../semantic/embedder.hpp ${semantic_root}/semantic/embedder.hpp SYMBOLIC)
  add_library(tolvane_semantic INTERFACE)
  target_include_directories(tolvane_semantic INTERFACE ${semantic_root})
endif()
target_link_libraries(tolvane_taste PUBLIC tolvane_database tolvane_app tolvane_platform tolvane_semantic)
target_link_libraries(tolvane_lib PUBLIC tolvane_taste)
