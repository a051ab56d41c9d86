/*
 * Carries a page's call from its command name to its one answer. The table finds the entry by
 * binary search over names sorted at construction, and a launcher runs the body at once or on the
 * command pool. The body reads its arguments through the call object, which turns a bad argument
 * into a complete error sentence. Whatever the body returns or throws ends in the shared resolver,
 * whose mutex lets just the first answer out. A queued task keeps a pointer to its entry and a
 * reference to the environment, so both must outlive it.
 */
#include "desktop/src/command_dispatch.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "desktop/src/desktop_services.hpp"
#include "desktop/src/own_program.hpp"

namespace quillmarsh::desktop {

void Resolver::reject(std::string_view sentence) {
  std::string text;
  json::write_string(text, sentence);
  give(false, std::move(text));
}

// True as soon as an answer has been claimed, which may be slightly before the answer function has
// finished running.
bool Resolver::answered() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return !answer_.has_value();
}

void Resolver::give(bool ok, std::string json_text) {
  // The swap under the lock empties the member, so of two racing callers one gets the function and
  // the other gets nothing.
  std::optional<Answer> answer;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    answer.swap(answer_);
  }
  // Called after the lock is released, so the answer function may itself ask answered() without
  // deadlocking. The second test skips an empty function, which would throw.
  if (answer && *answer) (*answer)(ok, std::move(json_text));
}

JsonText json_null() { return JsonText{"null"}; }

JsonText json_string(std::string_view text) {
  JsonText out;
  json::write_string(out.text, text);
  return out;
}

JsonText json_tree(const json::Value& value) { return JsonText{json::write_compact(value)}; }

const DesktopServices& CommandCall::services() const {
  // A function-local static, so the returned reference stays valid when the environment has no
  // services.
  static const DesktopServices kNone{};
  return environment_.services ? *environment_.services : kNone;
}

// ---- arguments -------------------------------------------------------------

std::string CommandCall::invalid_args(std::string_view key, std::string_view message) const {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += invocation_.command;
  text += "`: ";
  text += message;
  return text;
}

// `raw` tells the two null results apart: true means a bytes payload, which has no keys; false
// means the key is absent or the arguments are not an object.
const json::Value* CommandCall::lookup(std::string_view key, bool& raw) const {
  raw = std::holds_alternative<RawBytes>(invocation_.arguments);
  if (raw) return nullptr;
  const auto& value = std::get<json::Value>(invocation_.arguments);
  return value.is_object() ? value.find(key) : nullptr;
}

// For a command `save` without the key `name` the error reads: invalid args `name` for command
// `save`: command save missing required key name.
Outcome<const json::Value*> CommandCall::present(std::string_view key) const {
  bool raw = false;
  const json::Value* value = lookup(key, raw);
  if (raw) {
    return fail(invalid_args(key, "command " + invocation_.command + " expected a value for key " + std::string(key) +
                                      " but the IPC call used a bytes payload"));
  }
  if (value == nullptr) {
    return fail(invalid_args(key, "command " + invocation_.command + " missing required key " + std::string(key)));
  }
  return value;
}

Outcome<std::string> CommandCall::text(std::string_view key) const {
  auto found = present(key);
  if (!found) return unexpected(found.error());
  if (!(*found)->is_string()) return fail(invalid_args(key, json::invalid_type(json::describe(**found), "a string").message));
  return (*found)->as_string();
}

namespace {

// Goes one level deep: a text, or the texts directly inside a list. Objects and nested lists are
// left as they are.
void wipe_text_value(json::Value& value) {
  if (value.is_string()) {
    value.as_string().wipe();
  } else if (value.is_array()) {
    for (auto& element : value.as_array()) {
      if (element.is_string()) wipe_text_value(element);
    }
  }
}

}  // namespace

Outcome<SecretString> CommandCall::secret_text(std::string_view key) const {
  auto found = present(key);
  if (!found) return unexpected(found.error());
  if (!(*found)->is_string()) return fail(invalid_args(key, json::invalid_type(json::describe(**found), "a string").message));
  // The copy must be taken before the wipe. A later read of the same key no longer finds the
  // secret, so a body reads it once.
  SecretString secret((*found)->as_string());
  wipe_argument(key);
  return secret;
}

void CommandCall::wipe_argument(std::string_view key) const {
  bool raw = false;
  const json::Value* value = lookup(key, raw);
  if (value == nullptr) return;
  // The arguments belong to this call alone (the dispatcher hands each body
  // its own invocation), so clearing them in place touches nobody else's.
  wipe_text_value(const_cast<json::Value&>(*value));
}

Outcome<std::optional<std::string>> CommandCall::optional_text(std::string_view key) const {
  bool raw = false;
  const json::Value* value = lookup(key, raw);
  // The payload is already known to be bytes here; present() is called again just to build its
  // error text.
  if (raw) return unexpected(present(key).error());
  // A missing key and an explicit null both give an empty optional; a value of another type is
  // still an error.
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return fail(invalid_args(key, json::invalid_type(json::describe(*value), "a string").message));
  return std::optional<std::string>(value->as_string());
}

Outcome<bool> CommandCall::flag(std::string_view key) const {
  auto found = present(key);
  if (!found) return unexpected(found.error());
  if (!(*found)->is_bool()) return fail(invalid_args(key, json::invalid_type(json::describe(**found), "a boolean").message));
  return (*found)->as_bool();
}

Outcome<std::uint32_t> CommandCall::count(std::string_view key) const {
  auto found = present(key);
  if (!found) return unexpected(found.error());
  const json::Value& value = **found;
  const std::string found_word = json::describe(value);
  if (value.kind() == json::Kind::negative_integer) {
    return fail(invalid_args(key, json::invalid_value(found_word, "u32").message));
  }
  if (value.kind() != json::Kind::unsigned_integer) {
    return fail(invalid_args(key, json::invalid_type(found_word, "u32").message));
  }
  // Checked on the wide value before the cast, which would otherwise turn 4294967296 into 0.
  if (value.as_unsigned() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(invalid_args(key, json::invalid_value(found_word, "u32").message));
  }
  return static_cast<std::uint32_t>(value.as_unsigned());
}

Outcome<std::vector<std::string>> CommandCall::text_list(std::string_view key) const {
  auto found = present(key);
  if (!found) return unexpected(found.error());
  if (!(*found)->is_array()) return fail(invalid_args(key, json::invalid_type(json::describe(**found), "a sequence").message));
  std::vector<std::string> items;
  // The first element that is not a text fails the whole read, so no partial list is returned. An
  // empty array gives an empty list.
  for (const json::Value& item : (*found)->as_array()) {
    if (!item.is_string()) return fail(invalid_args(key, json::invalid_type(json::describe(item), "a string").message));
    items.push_back(item.as_string());
  }
  return items;
}

// ---- table and launchers ---------------------------------------------------

std::string command_not_found(std::string_view name) {
  std::string text = "Command ";
  text += name;
  text += " not found";
  return text;
}

CommandTable::CommandTable(std::vector<CommandEntry> entries) : entries_(std::move(entries)) {
  // find() relies on this order. Entries with equal names are all kept, in no particular order
  // among themselves.
  std::sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const CommandEntry& entry, std::string_view key) { return entry.name < key; });
  // lower_bound gives the first name not less than the key, so the equality test is what rejects a
  // near miss.
  return it != entries_.end() && it->name == name ? &*it : nullptr;
}

namespace {

// Runs the body and gives the one answer. A body that ends by an exception
// has no sentence of its own: its call is rejected with a fixed text rather
// than left without an answer.
void run_and_answer(const CommandEntry& entry, const Invocation& invocation, CommandEnvironment& environment) {
  CommandCall call(invocation, environment);
  // A placeholder that lets the result outlive the try block; the body's result replaces it.
  Outcome<JsonText> result = fail("");
  try {
    result = entry.body(call);
  } catch (...) {
    invocation.resolver->reject("Command " + entry.name + " failed unexpectedly");
    return;
  }
  if (result) {
    // Asked just after a failure, so a body that succeeds keeps its result even when the program
    // file was replaced meanwhile.
    invocation.resolver->succeed(std::move(result->text));
  } else if (own_program_file_replaced()) {
    // After an upgrade the new services and helpers no longer take this
    // program as the installation's: whatever failed, trying again cannot
    // help, and the person is told what does.
    invocation.resolver->reject(kProgramUpgraded);
  } else {
    invocation.resolver->reject(result.error().message);
  }
}

}  // namespace

bool CommandTable::dispatch(Invocation invocation, CommandEnvironment& environment) const {
  const CommandEntry* entry = find(invocation.command);
  if (entry == nullptr) return false;
  // Without a pool an async command also runs here, on the calling thread, and is answered before
  // the return.
  if (entry->kind == CommandKind::sync || environment.command_pool == nullptr) {
    run_and_answer(*entry, invocation, environment);
    return true;
  }
  // Detached: nothing waits for the task; its answer goes through the
  // resolver. The entry outlives the task because the table lives as long as
  // the application.
  auto task = [entry, call = std::move(invocation), &environment]() mutable {
    run_and_answer(*entry, call, environment);
  };
  (void)environment.command_pool->submit(std::move(task));
  return true;
}

}  // namespace quillmarsh::desktop
