#include "semantic/products.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::semantic {
namespace {

std::vector<float> random_values(std::size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

double worst_difference(const std::vector<float>& a, const std::vector<double>& b, std::size_t count) {
  double worst = 0;
  for (std::size_t i = 0; i < count; ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

// y = x W^T + b (plus what y held, for Epilogue::Add), in doubles.
std::vector<double> plain_dense(const std::vector<float>& x, const std::vector<float>& weight,
                                const std::vector<float>& bias, const std::vector<float>& before, std::size_t rows,
                                std::size_t in, std::size_t out, Epilogue epilogue) {
  std::vector<double> want(rows * out);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t o = 0; o < out; ++o) {
      double v = bias[o];
      for (std::size_t i = 0; i < in; ++i) v += double(x[r * in + i]) * weight[o * in + i];
      if (epilogue == Epilogue::Add) v += before[r * out + o];
      want[r * out + o] = v;
    }
  }
  return want;
}

// Both epilogues at row counts around the exact/padded boundary and past
// it (the rows beyond the real ones are computed into the padding and must
// not disturb the real ones), against the products computed plainly.
TEST(Products, DenseLayersMatchAPlainProduct) {
  std::mt19937 rng(7);
  const std::size_t in = 48, out = 80;
  const auto weight = random_values(out * in, rng);
  const auto bias = random_values(out, rng);
  Products products;
  const std::vector<Epilogue> epilogues = {Epilogue::Store, Epilogue::Add};
  std::vector<std::size_t> ids;
  for (Epilogue e : epilogues) {
    auto id = products.add_dense(weight.data(), bias.data(), out, in, e);
    ASSERT_TRUE(id.ok()) << id.error();
    ids.push_back(*id);
  }
  for (std::size_t rows : {1u, 7u, 64u, 65u, 200u, 1000u}) {
    const std::size_t padded = Products::padded_rows(rows);
    ASSERT_GE(padded, rows);
    ASSERT_LE(padded, rows + rows / 8 + 1);
    auto x = random_values(padded * in, rng);
    const auto before = random_values(padded * out, rng);
    Products::Call call(products);
    for (std::size_t e = 0; e < epilogues.size(); ++e) {
      std::vector<float> y = before;
      products.dense(call, ids[e], x.data(), rows, y.data());
      const auto want = plain_dense(x, weight, bias, before, rows, in, out, epilogues[e]);
      EXPECT_LT(worst_difference(y, want, rows * out), 1e-4) << "epilogue " << e << ", " << rows << " rows";
    }
  }
}

// A primitive is made per shape, not per layer: layers of equal widths and
// epilogue share one, each still with its own weights, and threads that
// meet a new shape at once make it once between them.
TEST(Products, EachShapeIsMadeOnceForEveryLayerAndThread) {
  std::mt19937 rng(3);
  const std::size_t in = 16, out = 24, rows = 5;
  struct Layer {
    std::vector<float> weight, bias;
    std::size_t id;
  };
  Products products;
  std::vector<Layer> layers;
  for (int i = 0; i < 2; ++i) {
    Layer layer{random_values(out * in, rng), random_values(out, rng), 0};
    auto id = products.add_dense(layer.weight.data(), layer.bias.data(), out, in, Epilogue::Store);
    ASSERT_TRUE(id.ok()) << id.error();
    layer.id = *id;
    layers.push_back(std::move(layer));
  }
  const auto x = random_values(rows * in, rng);
  constexpr int kThreads = 8;
  std::vector<std::vector<float>> y(kThreads, std::vector<float>(rows * out));
  {
    std::latch start(kThreads);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Products::Call call(products);
        start.arrive_and_wait();
        products.dense(call, layers[t % 2].id, x.data(), rows, y[t].data());
      });
    }
  }
  EXPECT_EQ(products.primitives_made(), 1u);
  for (int t = 0; t < kThreads; ++t) {
    const Layer& layer = layers[t % 2];
    const auto want = plain_dense(x, layer.weight, layer.bias, {}, rows, in, out, Epilogue::Store);
    EXPECT_LT(worst_difference(y[t], want, rows * out), 1e-4) << "thread " << t;
  }

  // Another row count, another width or another epilogue is another shape.
  auto other_epilogue = products.add_dense(layers[0].weight.data(), layers[0].bias.data(), out, in, Epilogue::Add);
  auto narrower = products.add_dense(layers[0].weight.data(), layers[0].bias.data(), out - 8, in, Epilogue::Store);
  ASSERT_TRUE(other_epilogue.ok() && narrower.ok());
  Products::Call call(products);
  std::vector<float> scratch((rows + 1) * out);
  products.dense(call, layers[0].id, x.data(), rows - 1, scratch.data());
  products.dense(call, *other_epilogue, x.data(), rows, scratch.data());
  products.dense(call, *narrower, x.data(), rows, scratch.data());
  EXPECT_EQ(products.primitives_made(), 4u);
}

// The attention of one sequence read out of rows laid out as the encoder
// keeps them (query, key and value side by side in a row of 3 hidden), its
// context written into rows of another stride, untouched around it.
TEST(Products, AttentionMatchesAPlainComputation) {
  std::mt19937 rng(11);
  const std::size_t heads = 3, d = 8, h = heads * d, stride = 3 * h, context_stride = h + 5;
  Products products;
  Products::Call call(products);
  for (std::size_t n : {1u, 5u, 33u}) {
    const auto qkv = random_values(n * stride, rng);
    const float scale = 1.0f / std::sqrt(float(d));
    std::vector<float> scores(heads * n * n);
    products.attention_scores(call, qkv.data(), qkv.data() + h, stride, heads, n, d, scale, scores.data());
    std::vector<double> want_scores(heads * n * n);
    for (std::size_t hh = 0; hh < heads; ++hh) {
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
          double v = 0;
          for (std::size_t c = 0; c < d; ++c) {
            v += double(qkv[i * stride + hh * d + c]) * qkv[j * stride + h + hh * d + c];
          }
          want_scores[(hh * n + i) * n + j] = v * scale;
        }
      }
    }
    EXPECT_LT(worst_difference(scores, want_scores, scores.size()), 1e-5) << n << " tokens";

    std::vector<float> context(n * context_stride, 42.0f);
    products.attention_context(call, scores.data(), qkv.data() + 2 * h, stride, heads, n, d, context.data(),
                               context_stride);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t hh = 0; hh < heads; ++hh) {
        for (std::size_t c = 0; c < d; ++c) {
          double v = 0;
          for (std::size_t j = 0; j < n; ++j) {
            v += double(scores[(hh * n + i) * n + j]) * qkv[j * stride + 2 * h + hh * d + c];
          }
          EXPECT_NEAR(context[i * context_stride + hh * d + c], v, 1e-4) << n << " tokens";
        }
      }
      for (std::size_t c = h; c < context_stride; ++c) EXPECT_EQ(context[i * context_stride + c], 42.0f);
    }
  }
}

}  // namespace
}  // namespace tolvane::semantic
