#pragma once
// The taste score of a post: a nearest-neighbour vote of the links the user
// rated. Each rated link is one vector (the normalised sum of the vectors of
// its texts); a post is compared with the five most similar rated links,
// whose ratings, mapped to -1..1, are averaged with weights that grow with
// the square of the similarity and are shrunk towards 0 when the neighbours
// are weak.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"
#include "shell/invoke.hpp"
#include "taste/cache.hpp"
#include "taste/data.hpp"

namespace tolvane::taste {

inline constexpr std::size_t kNeighbours = 5;

using LinkVectors = std::vector<std::optional<Vector>>;

// A rated link (by its index) and its similarity to a query vector.
struct Neighbour {
  std::size_t index;
  float similarity;
};

// The rated link that weighed most in a score.
struct Because {
  std::string url;
  float rating;
  float similarity;
};

struct Taste {
  float score;
  std::optional<Because> because;
};

// The direction of a mean rating: 10 gives 1, 1 gives -1, 5.5 gives 0.
float direction(float rating);
std::vector<float> directions(const std::vector<RatedLink>& links);

// One vector per rated link (none for a link without texts), all texts of
// all links embedded in one call (on the pool's threads when one is given,
// as TasteState::embed does).
Result<LinkVectors> link_vectors(const TasteState& state, const Embedder& model, const std::vector<RatedLink>& links,
                                 Runtime* pool = nullptr);
// The five rated links most similar to the query, most similar first; equal
// similarities keep ascending link order.
std::vector<Neighbour> nearest(const LinkVectors& links, const Vector& query,
                               std::optional<std::size_t> leave_out = std::nullopt);
// sum(w * y) / (sum(w) + 0.5) with w = max(similarity, 0)^2; 0 for none.
float neighbour_score(const std::vector<Neighbour>& neighbours, const std::vector<float>& y);
// The neighbour of largest |y| * max(similarity, 0)^2; the last of equals.
std::optional<Because> strongest(const std::vector<RatedLink>& links, const std::vector<float>& y,
                                 const std::vector<Neighbour>& neighbours);

// The blocking part of the command: one optional Taste per post, and the
// "[taste] scored" line on standard output once anything was scored.
Result<std::vector<std::optional<Taste>>> score_posts(const TasteState& state, const Embedder& model,
                                                      const std::vector<RatedLink>& links,
                                                      const std::vector<std::string>& posts,
                                                      Runtime* pool = nullptr);

// A 32-bit float as the shortest decimal that reads back as the same float;
// null when it is not finite.
Json float_json(float value);
Json to_json(const std::optional<Because>& because);
Json to_json(const std::vector<std::optional<Taste>>& tastes);

// Reads the command's `posts`: a list of objects each with a string "text".
Result<std::vector<std::string>> read_posts(const nlohmann::json& value);

// The command: null when no model can be had (the store is then not read);
// otherwise one Taste or null per post.
Result<Json> taste_scores(Runtime& runtime, const TasteState& state, const ModelSource& model_source, DbState& db,
                          std::vector<std::string> posts);

// The total order of floats (-NaN lowest, -0.0 below +0.0, +NaN highest).
bool total_less(float a, float b);
// Seconds since start, whole seconds plus nanoseconds, as a 32-bit float.
float seconds_since(std::chrono::steady_clock::time_point start);

// Formatting shared with the report's lines: Rust-style fixed decimals.
std::string fixed(float value, int decimals, bool sign = false);

}  // namespace tolvane::taste
