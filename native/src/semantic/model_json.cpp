#include "semantic/model_json.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <vector>

#include "platform/json_values.hpp"

namespace tolvane::semantic::model_json {
namespace {

struct Refusal {
  std::string text;
};

}  // namespace

Result<nlohmann::json> parse(std::string_view text, int max_depth) {
  // Keys seen so far in each object that is open, innermost last.
  std::vector<std::set<std::string>> open_objects;
  auto check = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        if (depth >= max_depth) throw Refusal{"nesting deeper than " + std::to_string(max_depth)};
        if (event == E::object_start) open_objects.emplace_back();
        break;
      case E::object_end:
        open_objects.pop_back();
        break;
      case E::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        if (!open_objects.back().insert(key).second) throw Refusal{"duplicate field `" + key + "`"};
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), check);
  } catch (const Refusal& refusal) {
    return fail(refusal.text);
  } catch (const nlohmann::json::exception& error) {
    return fail(error.what());
  }
}

Result<std::string> read_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::string(std::strerror(errno)) + ": " + path.string());
  std::string data;
  char buffer[65536];
  while (in) {
    in.read(buffer, sizeof buffer);
    data.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (data.size() > max_bytes) {
      return fail(path.filename().string() + " is larger than " + std::to_string(max_bytes) + " bytes");
    }
  }
  if (in.bad()) return fail("could not read " + path.string());
  return data;
}

std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
  return json_values::invalid_type(found, expected);
}

}  // namespace tolvane::semantic::model_json
