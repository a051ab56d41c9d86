#pragma once

// The page's road into the backend: a call names a command and carries one
// JSON object of arguments (or raw bytes); the table selects the command by
// its exact name, a launcher runs it on the calling thread (sync) or as a
// task on the command pool (async), and the call gets exactly one answer:
// the result as JSON text, or an error that is a JSON string.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/core/result.hpp"
#include "base/core/secret.hpp"
#include "base/core/worker_pool.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "desktop/src/activation_states.hpp"
#include "quillmarsh/platform/presence.hpp"

namespace quillmarsh::desktop {

struct DesktopServices;

// The one-shot answer channel of a call. The answer function is taken out
// when the answer is given, so a second answer is dropped.
class Resolver {
 public:
  // ok: resolve with the JSON text; otherwise reject with the JSON text of
  // the error value.
  using Answer = std::function<void(bool ok, std::string json_text)>;

  explicit Resolver(Answer answer) : answer_(std::move(answer)) {}

  void succeed(std::string json_text) { give(true, std::move(json_text)); }
  // Rejects with the sentence as a JSON string.
  void reject(std::string_view sentence);
  bool answered() const;

 private:
  void give(bool ok, std::string json_text);
  mutable std::mutex mutex_;
  std::optional<Answer> answer_;
};

using RawBytes = std::vector<std::uint8_t>;

struct Invocation {
  std::string command;
  std::variant<json::Value, RawBytes> arguments = json::Value(json::Value::Object{});
  std::string window_label;
  std::shared_ptr<Resolver> resolver;
};

// A result already written as JSON text (records keep their own key order).
struct JsonText {
  std::string text;
};
JsonText json_null();
JsonText json_string(std::string_view text);
JsonText json_tree(const json::Value& value);

// What the command bodies may reach besides their arguments.
struct CommandEnvironment {
  ActivationStates* states = nullptr;
  WorkerPool* command_pool = nullptr;
  // Asked before every use of a protected key by a command body.
  std::shared_ptr<platform::PresenceApprover> presence{};
  // The program's services; none leaves every service unavailable.
  std::shared_ptr<const DesktopServices> services{};
};

// The arguments of one call, read in the command's order; each read gives
// the whole "invalid args" text on failure.
class CommandCall {
 public:
  CommandCall(const Invocation& invocation, CommandEnvironment& environment)
      : invocation_(invocation), environment_(environment) {}

  const std::string& command() const { return invocation_.command; }
  const std::string& window_label() const { return invocation_.window_label; }
  ActivationStates& states() { return *environment_.states; }
  const DesktopServices& services() const;

  Outcome<std::string> text(std::string_view key) const;
  Outcome<std::optional<std::string>> optional_text(std::string_view key) const;
  Outcome<bool> flag(std::string_view key) const;
  Outcome<std::uint32_t> count(std::string_view key) const;
  Outcome<std::vector<std::string>> text_list(std::string_view key) const;
  // A secret text (a private key, a recovery phrase, a passphrase): read
  // into a buffer cleared when released, and the argument's own copy is
  // overwritten with zeros at once, so the call's arguments no longer hold it.
  Outcome<SecretString> secret_text(std::string_view key) const;
  // Overwrites with zeros the texts an argument holds (a text, or a list's
  // text elements), for secrets read as ordinary values.
  void wipe_argument(std::string_view key) const;

  // A named record, read from its value by the record's descriptor.
  template <class T>
  Outcome<T> record(std::string_view key, const json::RecordDesc<T>& desc) const {
    auto found = present(key);
    if (!found) return unexpected(found.error());
    auto read = json::read_value(desc, **found);
    if (!read) return fail(invalid_args(key, read.error().message));
    return std::move(*read);
  }

  // A JSON array of named records (carrier frames), each read by the
  // record's descriptor.
  template <class T>
  Outcome<std::vector<T>> record_list(std::string_view key, const json::RecordDesc<T>& desc) const {
    auto found = present(key);
    if (!found) return unexpected(found.error());
    auto read = json::read_list_value(desc, **found);
    if (!read) return fail(invalid_args(key, read.error().message));
    return std::move(*read);
  }

  // A named value read by a reader of its own (a request tagged by "action").
  template <class T>
  Outcome<T> read_with(std::string_view key, json::Read<T> (*reader)(const json::Value&)) const {
    auto found = present(key);
    if (!found) return unexpected(found.error());
    auto read = reader(**found);
    if (!read) return fail(invalid_args(key, read.error().message));
    return std::move(*read);
  }

 private:
  Outcome<const json::Value*> present(std::string_view key) const;
  const json::Value* lookup(std::string_view key, bool& raw) const;
  std::string invalid_args(std::string_view key, std::string_view message) const;

  const Invocation& invocation_;
  CommandEnvironment& environment_;
};

enum class CommandKind { sync, async };

// A command body: reads its arguments from the call, then works. Its
// failure is the sentence the page receives.
using CommandBody = std::function<Outcome<JsonText>(CommandCall&)>;

struct CommandEntry {
  std::string name;
  CommandKind kind = CommandKind::async;
  CommandBody body;
};

class CommandTable {
 public:
  explicit CommandTable(std::vector<CommandEntry> entries);

  // Handled: the launcher took the call (a sync call is answered before
  // this returns, an async one when its task ends). Not handled: the name is
  // in no entry, and the call was left unanswered for the caller.
  bool dispatch(Invocation invocation, CommandEnvironment& environment) const;

  const CommandEntry* find(std::string_view name) const;

 private:
  std::vector<CommandEntry> entries_;  // sorted by name
};

// "Command <name> not found".
std::string command_not_found(std::string_view name);

// The program's own commands whose bodies exist.
CommandTable backend_command_table();

}  // namespace quillmarsh::desktop
