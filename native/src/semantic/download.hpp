#pragma once
// Fetching the model's files from the model hub into the model folder, with
// progress events for the page ("semantic-download-progress").

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/result.hpp"
#include "shell/app.hpp"

namespace tolvane::semantic {

// The files fetched, in this order. The half-precision weights are never
// fetched; they are used only when already there.
inline constexpr const char* MODEL_FILES[] = {"config.json", "tokenizer.json", "model.safetensors"};

struct DownloadOptions {
  // Redirects may only lead to https links. Only tests against a local
  // plain-HTTP hub turn this off.
  bool https_redirects_only = true;
  // A body that moves no byte for this long is given up.
  std::chrono::milliseconds stall_timeout{60'000};
};

// Sizes of all files first (HEAD), then each missing file through its
// ".part" sibling, renamed into place once its body is complete.
Status download_model(const AppHandle& app, const std::filesystem::path& model_dir, const std::string& base_url,
                      const DownloadOptions& options = {});

}  // namespace tolvane::semantic
