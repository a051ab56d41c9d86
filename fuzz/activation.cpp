// Reads arbitrary bytes as what reaches the desktop from outside at start:
// its command-line arguments (split at zero bytes), the links among them,
// private-object carrier paths, and the second instance's hand-off of its
// arguments. The link readers of the desktop and of the signing core agree
// on every broker request link, and the id read is the id of the plain link;
// a hand-off that reads, written again, reads as the same arguments, and any
// arguments written read back unchanged; a carrier path is accepted exactly
// when it names a carrier file. The arguments are also forwarded, as a
// second start forwards its command line, to a running shell that records
// what the window and the page are asked: the scheme link it sees is a
// quillmarsh URL, and the page is told of at most one activation; and, over
// a real pipe, by a second start to the one instance serving the name, where
// they arrive as they were sent. The
// arguments are also settled as the desktop's start settles them, by the
// command line's own rules, written here: the manual-update mode runs only
// for "--verify-manual-update" as the first argument with its four paths
// (the verifier asked once, with those paths in order), and its receipt or
// reason is its one line; any other command line with the switch is refused
// unasked; every other command line parks what the activation readers give,
// a broker request only from a broker link that is the one argument, or is
// refused with one line that names its phase.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/url/url.hpp"
#include "core/signing/broker_request.hpp"
#include "desktop/src/activation.hpp"
#include "desktop/src/activation_links.hpp"
#include "desktop/src/entry.hpp"
#include "desktop/src/single_instance.hpp"
#include "fuzz/command_line.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/scratch_folder.hpp"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::desktop;
using fuzz::check;

using fuzz::split_arguments;

void links(const std::vector<std::string>& args) {
  auto signin = parse_native_web_signin_link(args);
  if (signin && *signin) check(!(*signin)->empty());
  auto destination = parse_direct_destination(args);
  if (destination && *destination) check(**destination == "Keystead" || **destination == "Recovery");
  for (const std::string& link : collect_broker_request_links(args)) {
    auto id = parse_broker_request_link(link);
    auto core_id = signing::parse_broker_request_link(link);
    check(id.has_value() == core_id.has_value());
    if (id) {
      // The link is read as a URL, which drops leading and trailing controls
      // and spaces and any tab or newline; what is left is the plain link of
      // the same id.
      auto plain = parse_broker_request_link(std::string(kBrokerRequestLinkPrefix) + *id);
      check(*id == *core_id && plain && *plain == *id);
    } else {
      check(id.error().kind() == services::CoreErrorKind::BrokerActivationMalformed);
    }
  }
}

void hand_off(std::string_view text, const std::vector<std::string>& args) {
  if (auto forwarded = decode_forwarded_arguments(text)) {
    auto again = decode_forwarded_arguments(encode_forwarded_arguments(*forwarded));
    check(again && *again == *forwarded);
  }
  auto back = decode_forwarded_arguments(encode_forwarded_arguments(args));
  check(back && *back == args);
}

// Whether a path names a carrier, by the carrier's rule written here: its
// last name (trailing "/" dropped; not empty, "." or "..") has, after its last
// "." that is not its first character, exactly "quillmarsh-private-object".
bool names_carrier(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return false;
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "quillmarsh-private-object";
}

// The argument as the name of a file in a private folder: accepted exactly
// when it has the carrier extension and some content.
void carrier(const std::string& arg) {
  static fuzz::ScratchFolder folder;
  check(is_carrier_candidate(arg) == names_carrier(arg));
  if (arg.empty() || arg.size() > 200 || arg.find('/') != std::string::npos || arg == "." || arg == "..") return;
  folder.clear();
  const std::string path = folder.path(arg);
  check(!open_private_object_carrier_file(path));  // not there yet
  const std::uint8_t byte = 0;
  folder.write(arg, std::span(&byte, arg.size() % 2), std::filesystem::perms::owner_read);
  auto opened = open_private_object_carrier_file(path);
  const bool expected = names_carrier(path) && arg.size() % 2 == 1;
  check(opened.has_value() == expected);
  if (opened) check(*opened == path);
}

// The command line as the desktop's start settles it. The verifier answers
// a manifest path of even length with a receipt and any other with a
// reason, so both of the mode's outcomes are reached.
void settled(const std::vector<std::string>& args) {
  constexpr std::string_view kVerify = "--verify-manual-update";
  constexpr std::string_view kVerifyPrefix = "Quillmarsh manual update verification failed: ";
  constexpr std::string_view kPhasePrefixes[] = {
      "Quillmarsh native web sign-in activation failed: ", "Quillmarsh Keystead activation failed: ",
      "Quillmarsh direct navigation failed: ", "Quillmarsh private object activation failed: "};
  int asked = 0;
  ManualUpdatePaths seen;
  const ManualUpdateVerifier verify = [&](const ManualUpdatePaths& paths) -> Outcome<std::string> {
    ++asked;
    seen = paths;
    if (paths.manifest.size() % 2 == 0) return std::string(R"({"receipt":"fuzz"})");
    return fail("the manifest was not found");
  };
  const EntryDecision decision = settle_command_line(args, verify);
  const auto one_line = [](const std::string& text) { return !text.empty() && text.find('\n') == text.size() - 1; };
  if (std::count(args.begin(), args.end(), kVerify) > 0) {
    const bool mode = std::count(args.begin(), args.end(), kVerify) == 1 && args.size() == 6 && args[1] == kVerify;
    check(decision.exit_code.has_value() && asked == (mode ? 1 : 0));
    if (!mode) {
      check(*decision.exit_code == kExitCommandLineFailure && decision.standard_output.empty() &&
            decision.standard_error == std::string(kVerifyPrefix) +
                                           "Quillmarsh manual update verification arguments are invalid.\n");
      return;
    }
    check(seen.manifest == args[2] && seen.artifact == args[3] && seen.installed_record == args[4] &&
          seen.installed_executable == args[5]);
    if (args[2].size() % 2 == 0) {
      check(*decision.exit_code == 0 && decision.standard_output == "{\"receipt\":\"fuzz\"}\n" &&
            decision.standard_error.empty());
    } else {
      check(*decision.exit_code == kExitCommandLineFailure && decision.standard_output.empty() &&
            decision.standard_error == std::string(kVerifyPrefix) + "the manifest was not found\n");
    }
    return;
  }
  check(asked == 0);
  auto parked = parse_startup_activations(args);
  if (!parked) {
    check(decision.exit_code == kExitCommandLineFailure && decision.standard_output.empty() &&
          decision.standard_error == parked.error().message + "\n" && one_line(decision.standard_error));
    check(std::any_of(std::begin(kPhasePrefixes), std::end(kPhasePrefixes), [&](std::string_view prefix) {
      return parked.error().message.starts_with(prefix) && parked.error().message.size() > prefix.size();
    }));
    return;
  }
  check(!decision.exit_code && decision.standard_output.empty() && decision.standard_error.empty() &&
        decision.activations == *parked);
  if (parked->broker_request) {
    const auto links = collect_broker_request_links(args);
    check(args.size() == 2 && links.size() == 1);
    auto id = parse_broker_request_link(links.front());
    check(id && *id == *parked->broker_request);
  }
  if (parked->direct_destination) check(*parked->direct_destination == "Keystead" || *parked->direct_destination == "Recovery");
}

// The window and the page as a running desktop has them, every request
// granted and counted.
class QuietWindow final : public MainWindow {
 public:
  Outcome<void> show() override { return {}; }
  Outcome<void> unminimize() override { return {}; }
  Outcome<void> focus() override { return {}; }
  Outcome<std::optional<Monitor>> current_monitor() override { return Monitor{0, 0, 1920, 1080}; }
  Outcome<std::optional<Monitor>> primary_monitor() override { return std::nullopt; }
  Outcome<WindowSize> outer_size() override { return WindowSize{1000, 700}; }
  Outcome<void> move_to(WindowPosition) override { return {}; }
};

class RecordingShell final : public DesktopShell {
 public:
  ActivationStates& states() override { return states_; }
  MainWindow* main_window() override { return &window_; }
  Outcome<void> emit(std::string_view event, const json::Value& payload) override {
    check(event == kActivationEvent && payload.is_null());
    ++events;
    return {};
  }
  int events = 0;

 private:
  ActivationStates states_;
  QuietWindow window_;
};

void forwarded(const std::vector<std::string>& args) {
  if (auto link = scheme_link_of(args)) {
    auto url = Url::parse(*link);
    check(url && url->scheme() == "quillmarsh");
  }
  RecordingShell shell;
  receive_forwarded_command_line(shell, args);
  check(shell.events <= 1);
}

// The one instance of the program, serving the single-instance pipe in a
// runtime folder of the target's own, and what it was handed.
struct Instance {
  fuzz::ScratchFolder runtime;
  std::unique_ptr<SingleInstanceServer> server;
  std::mutex lock;
  std::condition_variable handed;
  std::vector<std::vector<std::string>> received;
  Instance() {
    std::filesystem::permissions(runtime.root(), std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.root().c_str(), 1);
    auto claim = claim_single_instance("com.tarnwick.desktop.fuzz", {"first"});
    check(claim.server != nullptr);
    server = std::move(claim.server);
    server->start([this](std::vector<std::string> args) {
      std::lock_guard hold(lock);
      received.push_back(std::move(args));
      handed.notify_all();
    });
  }
};

Instance& instance() {
  static Instance i;
  return i;
}

// A second start of the same user, as the program's start claims the
// instance: the name is served, so the command line goes over the pipe to
// the running instance (the pipe's server a process of this same user), and
// arrives there as it was sent; none is sent when there is none.
void second_start(const std::vector<std::string>& args) {
  if (args.empty() || encode_forwarded_arguments(args).size() > 60000) return;
  Instance& i = instance();
  auto claim = claim_single_instance("com.tarnwick.desktop.fuzz", args);
  check(claim.server == nullptr && !claim.unavailable && claim.forwarded && !claim.refused);
  std::unique_lock hold(i.lock);
  check(i.handed.wait_for(hold, std::chrono::seconds(30), [&] { return !i.received.empty(); }));
  check(i.received.front() == args);
  i.received.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> args = split_arguments(bytes);
  links(args);
  settled(args);
  hand_off(bytes, args);
  forwarded(args);
  second_start(args);
  for (const std::string& arg : args) {
    if (arg.find('\0') == std::string::npos) carrier(arg);
  }
  return 0;
}
