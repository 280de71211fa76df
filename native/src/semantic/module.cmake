# The meaning side: the sentence encoder (tokenizer, weights, BERT forward
# pass), the model download, the watchlist matcher's state and its commands.
tolvane_module(tolvane_semantic FOLDER semantic)
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
target_link_libraries(tolvane_semantic
  PUBLIC tolvane_platform tolvane_database tolvane_app
  PRIVATE PkgConfig::OPENBLAS ICU::uc ICU::i18n ICU::data)
target_link_libraries(tolvane_lib PUBLIC tolvane_semantic)
# The forward pass's own loops (activation, softmax, norms) are worth -O3.
# Neither flag changes a result: no errno from math calls, no traps on
# comparisons, so the loops can be vectorised. -fopenmp-simd lets the sums
# marked `omp simd` run in several lanes; it brings no OpenMP run time.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/semantic/bert.cpp PROPERTIES
  COMPILE_OPTIONS "-O3;-fno-math-errno;-fno-trapping-math;-fopenmp-simd")
