// Reads arbitrary bytes as a message of the page with the window's own
// reader (a JSON object naming "cmd" with its "args"), through the
// page gate and the program's command table, and through a table whose
// commands read every kind of argument. Every call the table takes is
// answered once, with JSON text: a result that parses, or a refusal that is
// a JSON string and a body's own (a body that ends by an exception is a
// finding); a call it does not take names no command of the table. The
// program's commands run with every service unavailable: no key is trusted,
// nothing is stored or pending and no session is installed, so nothing the
// page sends can carry a signature or a binding they would take, and a
// program command that succeeds answers only that it found nothing (null or
// an empty list).

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "base/json/reader.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/command_support.hpp"
#include "desktop/src/page_gate.hpp"
#include "desktop/src/page_message.hpp"
#include "fuzz/scratch_folder.hpp"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::desktop;

void check(bool ok) {
  if (!ok) std::abort();
}

// A blocking task that throws answers its command's "… task failed."
// sentence as a refusal would, hiding the fault: here it ends the run.
const bool kTaskFailuresStop = [] {
  blocking_task_failure_hook.store([](std::string_view task_failed) {
    std::fprintf(stderr, "a blocking task threw: %.*s\n", static_cast<int>(task_failed.size()), task_failed.data());
    std::abort();
  });
  return true;
}();

// Commands that read each kind of argument the command bodies use, a
// secret last.
CommandTable reading_table() {
  auto reads = [](CommandCall& call) -> Outcome<JsonText> {
    auto text = call.text("requestId");
    if (!text) return unexpected(text.error());
    auto optional = call.optional_text("refreshOperation");
    if (!optional) return unexpected(optional.error());
    auto flag = call.flag("includeSeed");
    if (!flag) return unexpected(flag.error());
    auto count = call.count("count");
    if (!count) return unexpected(count.error());
    auto list = call.text_list("keyRefs");
    if (!list) return unexpected(list.error());
    auto secret = call.secret_text("passphrase");
    if (!secret) return unexpected(secret.error());
    // A secret read is gone from the call's arguments.
    auto left = call.text("passphrase");
    check(left.has_value() && left->empty());
    return json_string(*text);
  };
  return CommandTable({{"reads_async", CommandKind::async, reads}, {"reads_sync", CommandKind::sync, reads}});
}

struct Host {
  // Whatever a command body keeps on disk stays in a private folder.
  fuzz::ScratchFolder home;
  ActivationStates states;
  WorkerPool pool{2};
  CommandEnvironment environment{&states, &pool};
  CommandTable program = backend_command_table();
  CommandTable readers = reading_table();
  Host() {
    ::setenv("HOME", home.root().c_str(), 1);
    ::setenv("XDG_DATA_HOME", home.path("data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home.path("config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", home.path("cache").c_str(), 1);
    ::setenv("LOCALAPPDATA", home.path("local").c_str(), 1);
  }
};

// What a program command answers when it succeeds: whether it succeeded and
// found something.
enum class Answered { refused, nothing, something };

Answered call(const CommandTable& table, CommandEnvironment& environment, const std::string& command,
              const json::Value& arguments) {
  auto answered = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto future = answered->get_future();
  auto resolver = std::make_shared<Resolver>(
      [answered](bool ok, std::string text) { answered->set_value({ok, std::move(text)}); });
  Invocation invocation{command, arguments, "main", resolver};
  if (!table.dispatch(std::move(invocation), environment)) {
    check(table.find(command) == nullptr && !resolver->answered());
    // The window answers such a call with the sentence naming it.
    check(command_not_found(command) == "Command " + command + " not found");
    return Answered::refused;
  }
  check(future.wait_for(std::chrono::minutes(1)) == std::future_status::ready);
  auto [ok, text] = future.get();
  auto parsed = json::parse(text);
  check(parsed.has_value());
  if (!ok) {
    check(parsed->is_string());
    // A body that threw: the dispatcher's fixed sentence stands in for a
    // refusal the body never gave, and hides what went wrong.
    check(parsed->as_string().view() != "Command " + command + " failed unexpectedly");
  }
  check(resolver->answered());
  if (!ok) return Answered::refused;
  const bool nothing = parsed->is_null() || (parsed->is_array() && parsed->as_array().empty());
  return nothing ? Answered::nothing : Answered::something;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Host host;
  // Read as the window reads the page's message.
  auto message = read_page_message(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message) return 0;
  const json::Value& arguments = message->arguments;
  const std::string& command = message->command;

  // A program command only from the own content; a framework command only
  // from the main window.
  const PageCallRoute route = admit_page_call(command, "main", true);
  check(admit_page_call(command, "main", false) == PageCallRoute::refused);
  if (route == PageCallRoute::backend) {
    // No service, no key and nothing stored: whatever succeeds found nothing.
    check(call(host.program, host.environment, command, arguments) != Answered::something);
  }
  if (route == PageCallRoute::framework) check(command.starts_with("plugin:"));
  (void)call(host.readers, host.environment, command, arguments);
  (void)call(host.readers, host.environment, "reads_sync", arguments);
  (void)call(host.readers, host.environment, "reads_async", arguments);
  return 0;
}
