# The meaning side: the sentence encoder (tokenizer, weights, BERT forward
# pass), the model download, the watchlist matcher's state and its commands.
tolvane_module(tolvane_semantic FOLDER semantic)
# oneDNN for the encoder's matrix products. Debian's build is the OpenMP
# one; the encoder sets the OpenMP thread count of each thread that runs a
# product (semantic/products.cpp), so libgomp is linked directly too. The
# library's CMake package is not used: it asks for OpenCL, which the
# products (CPU only) never touch.
find_path(DNNL_INCLUDE_DIR dnnl.hpp REQUIRED)
find_library(DNNL_LIBRARY dnnl REQUIRED)
find_library(GOMP_LIBRARY NAMES gomp libgomp.so.1 REQUIRED)
target_include_directories(tolvane_semantic SYSTEM PRIVATE ${DNNL_INCLUDE_DIR})
target_link_libraries(tolvane_semantic
  PUBLIC tolvane_platform tolvane_database tolvane_app
  PRIVATE ${DNNL_LIBRARY} ${GOMP_LIBRARY} ICU::uc ICU::i18n ICU::data)
target_link_libraries(tolvane_lib PUBLIC tolvane_semantic)
# The forward pass's own loops (softmax, norms) are worth -O3.
# Neither flag changes a result: no errno from math calls, no traps on
# comparisons, so the loops can be vectorised. -fopenmp-simd lets the sums
# marked `omp simd` run in several lanes; it brings no OpenMP run time.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/semantic/bert.cpp PROPERTIES
  COMPILE_OPTIONS "-O3;-fno-math-errno;-fno-trapping-math;-fopenmp-simd")
