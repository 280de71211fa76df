#pragma once
// What the taste model learns from, read from the store: the links the user
// rated (merged per link, with other people's posts about them in front of
// the user's own texts) and a pool of recent everyday posts by others about
// links the user has not rated. Every function that takes the connection
// runs while the caller holds the DbState connection lock.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/graph.hpp"
#include "platform/result.hpp"

namespace tolvane::taste {

struct RatedLink {
  std::string url;
  // Others' posts first (`posts` of them, at most 20), then the user's own
  // texts, one per own rating that had any.
  std::vector<std::string> texts;
  std::size_t posts = 0;
  float rating = 0;  // mean enjoyment of the user's own ratings
  bool own_text = false;
};

struct PoolPost {
  std::string url;
  std::string handle;
  std::string text;  // links stripped
};

inline constexpr std::size_t kPostsPerLink = 20;
inline constexpr std::size_t kPoolRows = 1000;
inline constexpr std::size_t kPoolSize = 200;
inline constexpr std::size_t kMinWords = 5;

// "Tolvane", then the connected account's DID when there is one.
Result<std::vector<std::string>> own_identifiers(GraphConnection& conn);
Result<std::vector<RatedLink>> load_rated_links(GraphConnection& conn, const std::vector<std::string>& own);
Result<std::vector<PoolPost>> load_pool(GraphConnection& conn, const std::vector<std::string>& own,
                                        const std::vector<std::string>& rated_urls);
Result<GraphRows> query(GraphConnection& conn, std::string_view statement, const GraphParams& params);

// A STRING[] parameter.
GraphValue strings(const std::vector<std::string>& texts);
// The display text, with "", "NULL" and two double quotes all read as "".
std::string text_of(const GraphValue& value);
// The text without its link words when at least 5 words are left.
std::optional<std::string> usable(std::string_view text);
// Words split at runs of Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view text);
// The first `count` Unicode scalar values of a UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count);

// Which of n posts (newest first) the pool keeps: an even thinning down to
// at most 200, as indices in ascending order.
std::vector<std::size_t> thinned_indices(std::size_t n);

}  // namespace tolvane::taste
