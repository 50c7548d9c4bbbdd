/*
 * Gives an error the same JSON shape in two ways, streamed through a Writer or built as a JSON
 * value, so a change of keys has to be made in both.
 */
#include "domain/json/error_json.h"

namespace vl::json {

void write_domain_error(Writer& w, const DomainError& error) {
  w.begin_object();
  w.member("code", error_kind_code(error.kind));
  w.member("detail", error.message);
  if (!error.context.empty()) {
    w.key("context");
    w.begin_array();
    for (const auto& c : error.context) {
      w.begin_object();
      w.member("operation", c.operation);
      w.member("path", c.path);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
}

nlohmann::json domain_error_value(const DomainError& error) {
  nlohmann::json value{{"code", std::string(error_kind_code(error.kind))}, {"detail", error.message}};
  if (!error.context.empty()) {
    nlohmann::json context = nlohmann::json::array();
    // Each inner list is a pair that starts with a string, which makes nlohmann::json build an
    // object here instead of nested arrays.
    for (const auto& c : error.context) context.push_back({{"operation", c.operation}, {"path", c.path}});
    value["context"] = std::move(context);
  }
  return value;
}

void write_engine_failure(Writer& w, const std::vector<EngineFailure>& failures) {
  w.key("engine_failures");
  w.begin_array();
  for (const auto& [engine, error] : failures) {
    w.begin_array();
    w.string(engine);
    write_domain_error(w, error);
    w.end_array();
  }
  w.end_array();
}

}  // namespace vl::json
