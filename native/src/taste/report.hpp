#pragma once
// The taste report: how well the taste scores fit the user's own ratings
// (every rated link scored and its rating predicted leave-one-out from the
// others), how liked and disliked links compare with a pool of everyday
// posts, and the everyday posts the model likes most and least.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "taste/scores.hpp"

namespace tolvane::taste {

struct PoolResult {
  std::string url;
  std::string handle;
  float score;
  std::string text;  // the first 140 characters
  std::optional<Because> because;
};

struct LinkResult {
  std::string url;
  float rating;
  std::optional<float> score;
  std::optional<float> predicted;
  std::size_t posts;
  bool own_text;
  std::string sample;            // the first 100 characters of the first text
  std::vector<Because> nearest;  // at most 3
};

struct Report {
  std::size_t rated_links = 0;
  std::size_t with_posts = 0;
  std::size_t own_text_only = 0;
  std::size_t without_text = 0;
  std::array<std::uint64_t, 10> rating_counts{};
  std::size_t liked = 0;
  std::size_t disliked = 0;
  std::size_t pool = 0;
  std::optional<float> liked_above_everyday;
  std::optional<float> disliked_below_everyday;
  std::vector<PoolResult> top_posts;
  std::vector<PoolResult> bottom_posts;
  std::size_t evaluated = 0;
  std::optional<float> error_nearest;
  std::optional<float> error_average;
  std::optional<float> rank_correlation;
  std::optional<float> liked_above_disliked;
  std::vector<LinkResult> links;
};

inline constexpr float kLiked = 7;
inline constexpr float kDisliked = 4;
inline constexpr std::size_t kListedPosts = 10;

Report build_report(const std::vector<RatedLink>& links, const LinkVectors& vectors,
                    const std::vector<PoolPost>& pool, const std::vector<Vector>& pool_vectors);
// Average ranks from 1: equal values share the mean of their positions.
std::vector<float> ranks(const std::vector<float>& values);
// The "[taste]" summary lines, each ended by a line break.
std::string summary(const Report& report);
void print_summary(const Report& report);
Json to_json(const Report& report);

// The blocking part of the command: embeds (on the run time's blocking
// pool when one is given, as TasteState::embed does), prints the
// "[taste] embedded" line and builds the report.
Result<Report> diagnose(const TasteState& state, const Embedder& model, const std::vector<RatedLink>& links,
                        const std::vector<PoolPost>& pool, Runtime* runtime = nullptr);

// The command: reads the store, gets a model (its failure is the answer),
// builds the report on the blocking pool, prints the summary, returns it.
Result<Json> taste_diagnostics(Runtime& runtime, const TasteState& state, const ModelSource& model_source,
                               DbState& db);

}  // namespace tolvane::taste
