#include "semantic/products.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <compare>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <dnnl.hpp>

namespace tolvane::semantic {
namespace {

using dnnl::memory;
using dims = memory::dims;
using dt = memory::data_type;
using tag = memory::format_tag;

memory::dim dim(std::size_t n) { return static_cast<memory::dim>(n); }

// The library sizes its thread team from the calling thread's OpenMP
// setting; one thread here means each product runs on the thread that
// asked for it. The setting belongs to the thread, so every thread that
// uses the products makes it once.
void one_library_thread() {
  thread_local bool done = false;
  if (done) return;
  omp_set_num_threads(1);
  done = true;
}

// A primitive and the scratch memory its runs need.
struct Prepared {
  dnnl::matmul primitive;
  std::size_t scratch_bytes = 0;
};

Prepared prepare(const dnnl::matmul::desc& desc, const dnnl::primitive_attr& attr, const dnnl::engine& engine) {
  dnnl::matmul::primitive_desc pd(desc, attr, engine);
  return Prepared{dnnl::matmul(pd), pd.scratchpad_desc().get_size()};
}

// The scratch memory is ours, not the library's: a primitive shared by
// several threads then has no shared state of its own to contend for.
dnnl::primitive_attr base_attr() {
  dnnl::primitive_attr attr;
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  return attr;
}

struct Dense {
  memory weights;  // in the layout the library chose
  memory::desc weights_desc;
  memory bias;
  std::vector<float> bias_values;  // what `bias` points at
  std::size_t in = 0, out = 0;
  Epilogue epilogue = Epilogue::Store;
};

dnnl::primitive_attr dense_attr(Epilogue epilogue) {
  dnnl::primitive_attr attr = base_attr();
  dnnl::post_ops ops;
  switch (epilogue) {
    case Epilogue::Store:
      break;
    case Epilogue::Add:
      ops.append_sum(1.0f);
      break;
  }
  attr.set_post_ops(ops);
  return attr;
}

dnnl::matmul::desc dense_desc(const Dense& d, const memory::desc& weights, std::size_t rows) {
  return dnnl::matmul::desc(memory::desc({dim(rows), dim(d.in)}, dt::f32, tag::ab), weights,
                            memory::desc({1, dim(d.out)}, dt::f32, tag::ab),
                            memory::desc({dim(rows), dim(d.out)}, dt::f32, tag::ab));
}

// The attention's operands are copied out of the rows into one dense
// block per head (and back for the result): with the rows read in place,
// strided, the library falls back to kernels several times slower, and the
// copies cost a small part of what they save.
// rows (n of them, `stride` floats apart, the heads side by side) to
// (heads, n, head_dim), dense.
void gather_heads(const float* rows, std::size_t stride, std::size_t heads, std::size_t n, std::size_t head_dim,
                  std::vector<float>& out) {
  out.resize(heads * n * head_dim);
  for (std::size_t t = 0; t < n; ++t) {
    for (std::size_t hh = 0; hh < heads; ++hh) {
      std::copy_n(rows + t * stride + hh * head_dim, head_dim, out.data() + (hh * n + t) * head_dim);
    }
  }
}
// The reverse: (heads, n, head_dim) into rows.
void scatter_heads(const float* dense, std::size_t heads, std::size_t n, std::size_t head_dim, float* rows,
                   std::size_t stride) {
  for (std::size_t t = 0; t < n; ++t) {
    for (std::size_t hh = 0; hh < heads; ++hh) {
      std::copy_n(dense + (hh * n + t) * head_dim, head_dim, rows + t * stride + hh * head_dim);
    }
  }
}

// The rows the weights' layout is chosen for: a batch's worth, where the
// products cost most.
constexpr std::size_t kLayoutRows = 512;

}  // namespace

struct Products::Call::State {
  dnnl::stream stream;
  std::vector<std::uint8_t> scratch;
  // One sequence's attention operands, head after head: its queries, keys,
  // values and context.
  std::vector<float> queries, keys, values, context;

  memory scratch_memory(const dnnl::engine& engine, std::size_t bytes) {
    if (scratch.size() < bytes) scratch.resize(bytes);
    return memory(memory::desc({dim(bytes)}, dt::u8, tag::a), engine, scratch.data());
  }
};

// What a primitive is made for. Two products with equal keys have the same
// descriptors, so one primitive serves both: the dense layers of every layer
// of the encoder that have the same widths share theirs.
struct Key {
  enum class Kind { Dense, Scores, Context } kind;
  std::size_t rows;    // dense: the padded rows; attention: the tokens
  std::size_t a, b;    // dense: in and out; attention: heads and head width
  std::uint32_t more;  // dense: the epilogue; scores: the scale's bits
  auto operator<=>(const Key&) const = default;
};

struct Products::Inner {
  dnnl::engine engine{dnnl::engine::kind::cpu, 0};
  std::vector<Dense> dense;

  // Primitives by key, each made once, on first use, and kept. A thread
  // that asks for one another thread is making waits for it rather than
  // making a second (a primitive is tens of kilobytes of generated code,
  // and making one takes longer than the small products it runs).
  struct Entry {
    std::mutex making;
    std::atomic<const Prepared*> ready{nullptr};
    std::optional<Prepared> prepared;
  };
  mutable std::shared_mutex mutex;
  mutable std::map<Key, Entry> prepared;
  mutable std::atomic<std::size_t> made{0};

  template <class Make>
  const Prepared& get(const Key& key, Make&& make) const {
    Entry* entry = nullptr;
    {
      std::shared_lock lock(mutex);
      if (auto found = prepared.find(key); found != prepared.end()) entry = &found->second;
    }
    if (entry == nullptr) {
      std::unique_lock lock(mutex);
      entry = &prepared.try_emplace(key).first->second;  // map entries stay where they are
    }
    if (const Prepared* p = entry->ready.load(std::memory_order_acquire)) return *p;
    std::lock_guard making(entry->making);
    if (!entry->prepared) {
      entry->prepared.emplace(make());  // a failure leaves it to the next caller
      ++made;
      entry->ready.store(&*entry->prepared, std::memory_order_release);
    }
    return *entry->prepared;
  }

  void run(Call& call, const Prepared& p, std::unordered_map<int, memory> args) const {
    args.emplace(DNNL_ARG_SCRATCHPAD, call.state_->scratch_memory(engine, p.scratch_bytes));
    p.primitive.execute(call.state_->stream, args);
  }
};

// The library's own cache of primitives is switched off: every primitive
// is kept here, by shape, for the model's life, so that cache would only
// hold a second reference to each (and keep them after the model goes).
// Its look-ups also hand entries between threads through futures inside
// the library, which ThreadSanitizer cannot follow and reports as races.
Products::Products() : inner_(std::make_unique<Inner>()) {
  static std::once_flag once;
  std::call_once(once, [] { dnnl::set_primitive_cache_capacity(0); });
}
Products::~Products() = default;
Products::Products(Products&&) noexcept = default;
Products& Products::operator=(Products&&) noexcept = default;

Products::Call::Call(const Products& products) : state_(std::make_unique<State>()) {
  one_library_thread();
  state_->stream = dnnl::stream(products.inner_->engine);
}
Products::Call::~Call() = default;

std::size_t Products::padded_rows(std::size_t rows) {
  // Every row count a product meets gets a primitive of its own. Up to 64
  // rows (one text) they are exact; above, they are rounded up to eight
  // steps per doubling, so that a run makes a few dozen shapes at most and
  // computes at most an eighth more rows than it needs.
  if (rows <= 64) return rows;
  const std::size_t step = std::bit_floor(rows) / 8;
  return (rows + step - 1) / step * step;
}

Result<std::size_t> Products::add_dense(const float* weight, const float* bias, std::size_t out, std::size_t in,
                                        Epilogue epilogue) {
  one_library_thread();
  try {
    Inner& s = *inner_;
    Dense d;
    d.in = in;
    d.out = out;
    d.epilogue = epilogue;
    const memory::desc any({dim(in), dim(out)}, dt::f32, tag::any);
    dnnl::matmul::primitive_desc pd(dense_desc(d, any, kLayoutRows), dense_attr(epilogue), s.engine);
    d.weights_desc = pd.weights_desc();
    // (out, in) row-major is the (in, out) product operand stored by columns.
    memory plain(memory::desc({dim(in), dim(out)}, dt::f32, tag::ba), s.engine, const_cast<float*>(weight));
    d.weights = memory(d.weights_desc, s.engine);
    dnnl::stream stream(s.engine);
    dnnl::reorder(plain, d.weights).execute(stream, plain, d.weights);
    stream.wait();
    d.bias_values.assign(bias, bias + out);
    d.bias = memory(memory::desc({1, dim(out)}, dt::f32, tag::ab), s.engine, d.bias_values.data());
    s.dense.push_back(std::move(d));
    return s.dense.size() - 1;
  } catch (const dnnl::error& e) {
    return fail(std::string("matrix product library: ") + e.what());
  }
}

void Products::dense(Call& call, std::size_t id, const float* x, std::size_t rows, float* y) const {
  const Inner& s = *inner_;
  const Dense& d = s.dense[id];
  const std::size_t padded = padded_rows(rows);
  const Key key{Key::Kind::Dense, padded, d.in, d.out, static_cast<std::uint32_t>(d.epilogue)};
  const Prepared& p = s.get(key, [&] {
    return prepare(dense_desc(d, d.weights_desc, padded), dense_attr(d.epilogue), s.engine);
  });
  memory src(memory::desc({dim(padded), dim(d.in)}, dt::f32, tag::ab), s.engine, const_cast<float*>(x));
  memory dst(memory::desc({dim(padded), dim(d.out)}, dt::f32, tag::ab), s.engine, y);
  s.run(call, p, {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, d.weights}, {DNNL_ARG_BIAS, d.bias}, {DNNL_ARG_DST, dst}});
}

void Products::attention_scores(Call& call, const float* q, const float* k, std::size_t stride, std::size_t heads,
                                std::size_t n, std::size_t head_dim, float scale, float* scores) const {
  const Inner& s = *inner_;
  std::vector<float>& qd = call.state_->queries;
  gather_heads(q, stride, heads, n, head_dim, qd);
  const memory::desc q_desc({dim(heads), dim(n), dim(head_dim)}, dt::f32, tag::abc);
  // k^T per head, (head_dim, n): the keys gathered like the queries and
  // read by column.
  std::vector<float>& kt = call.state_->keys;
  gather_heads(k, stride, heads, n, head_dim, kt);
  const memory::desc k_desc({dim(heads), dim(head_dim), dim(n)}, dt::f32, tag::acb);
  const memory::desc s_desc({dim(heads), dim(n), dim(n)}, dt::f32, tag::abc);
  const Prepared& p = s.get({Key::Kind::Scores, n, heads, head_dim, std::bit_cast<std::uint32_t>(scale)}, [&] {
    dnnl::primitive_attr attr = base_attr();
    attr.set_output_scales(0, {scale});
    return prepare(dnnl::matmul::desc(q_desc, k_desc, s_desc), attr, s.engine);
  });
  memory qm(q_desc, s.engine, qd.data());
  memory km(k_desc, s.engine, kt.data());
  memory sm(s_desc, s.engine, scores);
  s.run(call, p, {{DNNL_ARG_SRC, qm}, {DNNL_ARG_WEIGHTS, km}, {DNNL_ARG_DST, sm}});
}

void Products::attention_context(Call& call, const float* scores, const float* v, std::size_t stride,
                                 std::size_t heads, std::size_t n, std::size_t head_dim, float* context,
                                 std::size_t context_stride) const {
  const Inner& s = *inner_;
  const memory::desc s_desc({dim(heads), dim(n), dim(n)}, dt::f32, tag::abc);
  const memory::desc v_desc({dim(heads), dim(n), dim(head_dim)}, dt::f32, tag::abc);
  std::vector<float>& vd = call.state_->values;
  std::vector<float>& cd = call.state_->context;
  gather_heads(v, stride, heads, n, head_dim, vd);
  cd.resize(heads * n * head_dim);
  const Prepared& p = s.get({Key::Kind::Context, n, heads, head_dim, 0}, [&] {
    return prepare(dnnl::matmul::desc(s_desc, v_desc, v_desc), base_attr(), s.engine);
  });
  memory sm(s_desc, s.engine, const_cast<float*>(scores));
  memory vm(v_desc, s.engine, vd.data());
  memory cm(v_desc, s.engine, cd.data());
  s.run(call, p, {{DNNL_ARG_SRC, sm}, {DNNL_ARG_WEIGHTS, vm}, {DNNL_ARG_DST, cm}});
  scatter_heads(cd.data(), heads, n, head_dim, context, context_stride);
}

std::size_t Products::primitives_made() const { return inner_->made.load(); }

}  // namespace tolvane::semantic
