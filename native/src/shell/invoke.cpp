/*
 * Every way of ending a Responder claims it first and calls the sink only if the claim succeeds,
 * so the first answer counts and later ones are dropped.
 */
#include "shell/invoke.hpp"

namespace tolvane {

std::string to_json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Responder::~Responder() {
  if (claim()) sink_(false, to_json_text(Json("the command ended without an answer")));
}

void Responder::resolve(const Json& value) {
  if (claim()) sink_(true, to_json_text(value));
}

void Responder::reject(std::string_view text) {
  if (claim()) sink_(false, to_json_text(Json(std::string(text))));
}

}  // namespace tolvane
