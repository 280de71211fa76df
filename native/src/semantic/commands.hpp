#pragma once
// The watchlist matcher's commands: status, enabling (download and load),
// disabling, deleting the model, the download link and the strictness.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "semantic/download.hpp"
#include "semantic/state.hpp"
#include "shell/app.hpp"

namespace tolvane::semantic {

struct SemanticStatus {
  bool enabled = false;
  bool downloaded = false;
  bool loaded = false;
  bool downloading = false;
  float threshold = 0;
  std::uint64_t terms = 0;
  std::string model_url;
  bool model_url_is_default = true;
};

// A 32-bit float as the page sees it: the shortest decimal that reads back
// as the same float (0.18, not 0.18000000715255737).
Json float_json(float value);
Json to_json(const SemanticStatus& status);
Json to_json(const std::vector<SemanticMatch>& matches);

// The download base a link given by the user stands for, or the empty
// text for the default; errors are the page's messages.
Result<std::string> normalize_model_url(std::string_view link);

SemanticStatus semantic_status(const SemanticState& state);
SemanticStatus semantic_disable(SemanticState& state);
SemanticStatus semantic_delete_model(SemanticState& state);
Result<SemanticStatus> semantic_set_model_url(SemanticState& state, std::string_view link);
float semantic_set_threshold(SemanticState& state, float threshold);
// Scores on the blocking pool; waits for them.
Result<std::vector<SemanticMatch>> semantic_test(const AppHandle& app, const std::shared_ptr<SemanticState>& state,
                                                 std::string text);
// Downloads what is missing, loads the model, embeds the watchlist, enables.
Result<SemanticStatus> semantic_enable(const AppHandle& app, const std::shared_ptr<SemanticState>& state,
                                       const DownloadOptions& options = {});

}  // namespace tolvane::semantic
