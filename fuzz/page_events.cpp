// Reads arbitrary bytes as the page's calls, one a line, the way the window
// reads each (the page's message reader), and answers the event calls among
// them with the window's listener table; an empty line is a new page load.
// Each call reads exactly when its text is an object naming "cmd" with a
// string, and its arguments are the "args" member as sent. The listener
// table matches a plain model: listen hands out the next id, unlisten drops
// one, and an emitted event reaches every listener of its name, in order,
// as a script whose string literal holds the payload's JSON text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "base/json/reader.hpp"
#include "desktop/src/page_gate.hpp"
#include "desktop/src/page_message.hpp"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::desktop;

void check(bool ok) {
  if (!ok) std::abort();
}

// The call as the reader should see it, from a second, independent parse.
void check_read(std::string_view line, const std::optional<PageMessage>& call) {
  auto parsed = json::parse(line);
  const json::Value* name = parsed && parsed->is_object() ? parsed->find("cmd") : nullptr;
  if (name == nullptr || !name->is_string()) {
    check(!call);
    return;
  }
  check(call.has_value());
  check(call->command == name->as_string());
  const json::Value* args = parsed->find("args");
  check(call->arguments == (args != nullptr ? *args : json::Value(json::Value::Object{})));
}

const json::String* text_member(const json::Value& args, std::string_view key) {
  const json::Value* value = args.is_object() ? args.find(key) : nullptr;
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

struct Model {
  std::map<std::uint64_t, std::string> listeners;
  std::uint64_t next = 1;
};

void check_emit(const PageEvents& events, const Model& model, const json::Value& args) {
  auto scripts = events.emit(args);
  const auto* event = text_member(args, "event");
  if (event == nullptr) {
    check(!scripts && scripts.error().message == "event name is invalid");
    return;
  }
  check(scripts.has_value());
  const json::Value* sent = args.find("payload");
  const json::Value payload = sent != nullptr ? *sent : json::Value(nullptr);
  auto script = scripts->begin();
  for (const auto& [id, name] : model.listeners) {
    if (name != *event) continue;
    check(script != scripts->end());
    const std::string head = "window.__quillmarshDeliver && window.__quillmarshDeliver(" + std::to_string(id) + ", ";
    check(script->starts_with(head) && script->ends_with(");"));
    // The literal is one JSON string; the page parses its text back to the payload.
    auto literal = json::parse(std::string_view(*script).substr(head.size(), script->size() - head.size() - 2));
    check(literal && literal->is_string());
    auto delivered = json::parse(literal->as_string());
    check(delivered && *delivered == payload);
    ++script;
  }
  check(script == scripts->end());
  check(*scripts == events.deliveries(*event, payload));
}

// The page's call id goes back into a script run in the page: whatever the
// id holds, the script's two arguments read back, as one JSON array, as the
// id and the answer, so no id can end its literal and run code of its own.
void check_answer(const PageMessage& call) {
  const std::string script = answer_script(call.id, !call.command.empty(), "null");
  const std::string head = "window.__quillmarshAnswer && window.__quillmarshAnswer(";
  check(script.starts_with(head) && script.ends_with(");"));
  const std::string arguments = "[" + script.substr(head.size(), script.size() - head.size() - 2) + "]";
  auto read = json::parse(arguments);
  check(read && read->is_array() && read->as_array().size() == 2);
  const auto& both = read->as_array();
  check(both[0].is_string() && both[0].as_string() == call.id && both[1].is_string());
  auto answer = json::parse(both[1].as_string());
  check(answer && answer->is_object());
  const json::Value* ok = answer->find("ok");
  check(ok != nullptr && ok->is_bool() && ok->as_bool() == !call.command.empty());
  const json::Value* value = answer->find(call.command.empty() ? "error" : "value");
  check(value != nullptr && value->is_null());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  PageEvents events;
  Model model;
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    start = end + 1;
    if (line.empty()) {
      events.clear();
      model.listeners.clear();
      continue;
    }
    auto call = read_page_message(line);
    check_read(line, call);
    if (call) check_answer(*call);
    if (!call || admit_page_call(call->command, "main", true) != PageCallRoute::framework) continue;
    const json::Value& args = call->arguments;
    if (call->command == "plugin:event|listen") {
      auto answer = events.listen(args);
      const auto* event = text_member(args, "event");
      if (event == nullptr) {
        check(!answer && answer.error().message == "event name is invalid");
        continue;
      }
      check(answer && answer->text == std::to_string(model.next));
      model.listeners.emplace(model.next++, *event);
    } else if (call->command == "plugin:event|unlisten") {
      check(events.unlisten(args).text == "null");
      const json::Value* id = args.is_object() ? args.find("eventId") : nullptr;
      if (id != nullptr && id->kind() == json::Kind::unsigned_integer) model.listeners.erase(id->as_unsigned());
    } else if (call->command == "plugin:event|emit" || call->command == "plugin:event|emit_to") {
      check_emit(events, model, args);
    }
  }
  return 0;
}
