#pragma once
// The encoder's matrix products on oneDNN. The weights of every dense layer
// are laid out once, at load, in the blocked layout the library picks for
// the processor it runs on; each product shape gets its primitive made once,
// shared by every layer of that shape, and kept for the life of the model;
// every call after that runs it.
//
// One product runs on one thread: the program embeds several batches at
// once on the blocking pool, and a library thread team per product would
// fight those threads for the same cores.
//
// Products is shared by every thread that embeds with the model; each of
// them brings its own Call (the library's stream and scratch memory).

#include <cstddef>
#include <memory>

#include "platform/result.hpp"

namespace tolvane::semantic {

// What a dense layer does with its result. (The activation is not fused in:
// the encoder's own vector loop for it is faster than the library's.)
enum class Epilogue {
  Store,  // y = x W^T + b
  Add,    // y += x W^T + b (the residual connection)
};

class Products {
 public:
  class Call;

  Products();
  ~Products();
  Products(Products&&) noexcept;
  Products& operator=(Products&&) noexcept;

  // A dense layer from its weight (out, in), row-major, and bias (out); the
  // weight is copied into the library's layout. Returns its number.
  Result<std::size_t> add_dense(const float* weight, const float* bias, std::size_t out, std::size_t in,
                                Epilogue epilogue);

  // Dense layer `id` over `rows` rows of x (rows x in, contiguous) into y
  // (rows x out, contiguous). x and y must have room for
  // padded_rows(rows) rows: the extra rows are computed and not used.
  void dense(Call& call, std::size_t id, const float* x, std::size_t rows, float* y) const;
  static std::size_t padded_rows(std::size_t rows);

  // Attention of one sequence of n tokens over all heads at once. q, k and
  // v point at head 0 of the first token; consecutive tokens are `stride`
  // floats apart, consecutive heads `head_dim` floats.
  // scores (heads x n x n) = scale * q k^T, per head.
  void attention_scores(Call& call, const float* q, const float* k, std::size_t stride, std::size_t heads,
                        std::size_t n, std::size_t head_dim, float scale, float* scores) const;
  // context (n rows, `context_stride` apart, heads side by side) = scores v.
  void attention_context(Call& call, const float* scores, const float* v, std::size_t stride, std::size_t heads,
                         std::size_t n, std::size_t head_dim, float* context, std::size_t context_stride) const;

  // How many primitives have been made so far: one per shape met, however
  // many layers and threads share it.
  std::size_t primitives_made() const;

 private:
  struct Inner;
  std::unique_ptr<Inner> inner_;
};

// One thread's use of the products: the library's stream and a scratch area
// it grows as needed. Makes the library run on this thread alone.
class Products::Call {
 public:
  explicit Call(const Products& products);
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

 private:
  friend class Products;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tolvane::semantic
