/*
 * Turns the text of a page call into a message and builds the scripts that carry answers and
 * events back. JSON going to the page is encoded twice, once as JSON and again as a script string
 * literal, so its quotes cannot end the literal early. Listeners live in a map from id to event
 * name, which listen, unlisten and deliveries share.
 */
#include "desktop/src/page_message.hpp"

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace quillmarsh::desktop {

std::optional<PageMessage> read_page_message(std::string_view text) {
  auto parsed = json::parse(text);
  const json::Value* name = parsed ? parsed->find("cmd") : nullptr;
  if (name == nullptr || !name->is_string() || !parsed->is_object()) return std::nullopt;
  PageMessage message{"", name->as_string(), json::Value(json::Value::Object{})};
  if (const json::Value* id = parsed->find("id"); id != nullptr && id->is_string()) message.id = id->as_string();
  auto& members = parsed->as_object();
  // Moving needs the mutable members of the parsed tree; a call without "args" keeps the empty
  // object set above.
  if (auto args = members.find("args"); args != members.end()) message.arguments = std::move(args->second);
  return message;
}

// The json_text goes in unescaped, so it must already be valid JSON. For id "7", ok and null, the
// page's function receives "7" and the text {"ok":true,"value":null}.
std::string answer_script(std::string_view id, bool ok, std::string_view json_text) {
  std::string answer(ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)");
  answer += json_text;
  answer += "}";
  std::string script = "window.__quillmarshAnswer && window.__quillmarshAnswer(";
  json::write_string(script, id);
  script += ", ";
  json::write_string(script, answer);
  script += ");";
  return script;
}

namespace {

std::optional<std::string> event_name(const json::Value& args) {
  const json::Value* value = args.is_object() ? args.find("event") : nullptr;
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

}  // namespace

Outcome<JsonText> PageEvents::listen(const json::Value& args) {
  auto event = event_name(args);
  if (!event) return fail("event name is invalid");
  const std::uint64_t id = next_listener_++;
  listeners_.emplace(id, std::move(*event));
  return json_tree(json::Value(id));
}

JsonText PageEvents::unlisten(const json::Value& args) {
  const json::Value* id = args.is_object() ? args.find("eventId") : nullptr;
  // An id of another kind, such as the string "3", is ignored and still answered with null.
  if (id != nullptr && id->kind() == json::Kind::unsigned_integer) listeners_.erase(id->as_unsigned());
  return json_null();
}

Outcome<std::vector<std::string>> PageEvents::emit(const json::Value& args) const {
  auto event = event_name(args);
  if (!event) return fail("event name is invalid");
  const json::Value* payload = args.is_object() ? args.find("payload") : nullptr;
  // A missing payload is delivered as null.
  return deliveries(*event, payload != nullptr ? *payload : json::Value(nullptr));
}

std::vector<std::string> PageEvents::deliveries(std::string_view event, const json::Value& payload) const {
  std::vector<std::string> scripts;
  std::string payload_literal;
  json::write_string(payload_literal, json::write_compact(payload));
  // Ids only grow and the map iterates by id, which gives registration order.
  for (const auto& [id, name] : listeners_) {
    if (name != event) continue;
    scripts.push_back("window.__quillmarshDeliver && window.__quillmarshDeliver(" + std::to_string(id) + ", " +
                      payload_literal + ");");
  }
  return scripts;
}

}  // namespace quillmarsh::desktop
