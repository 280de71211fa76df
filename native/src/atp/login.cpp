#include "atp/login.hpp"

#include <cstdio>

namespace tolvane::oauth {

std::string link_received_line(std::string_view link) {
  std::string_view shown = link.substr(0, link.find('?'));
  bool redirect = link.substr(0, kCallbackPrefix.size()) == kCallbackPrefix;
  return "[oauth] link received: " + std::string(shown) +
         (redirect ? " (login redirect, finishing the login)" : " (not the login redirect, ignored)");
}

void handle_urls(const AppHandle& /*app*/, const std::vector<std::string>& links) {
  for (const auto& link : links) {
    std::string line = link_received_line(link) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  std::fflush(stdout);
}

}  // namespace tolvane::oauth
