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
// quillmarsh URL, and the page is told of at most one activation.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/url/url.hpp"
#include "core/signing/broker_request.hpp"
#include "desktop/src/activation.hpp"
#include "desktop/src/activation_links.hpp"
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

// The argument as the name of a file in a private folder: accepted exactly
// when it has the carrier extension and some content.
void carrier(const std::string& arg) {
  static fuzz::ScratchFolder folder;
  check(is_carrier_candidate(arg) == (path_extension(arg) == kCarrierExtension));
  if (arg.empty() || arg.size() > 200 || arg.find('/') != std::string::npos || arg == "." || arg == "..") return;
  folder.clear();
  const std::string path = folder.path(arg);
  check(!open_private_object_carrier_file(path));  // not there yet
  const std::uint8_t byte = 0;
  folder.write(arg, std::span(&byte, arg.size() % 2), std::filesystem::perms::owner_read);
  auto opened = open_private_object_carrier_file(path);
  const bool expected = is_carrier_candidate(path) && arg.size() % 2 == 1;
  check(opened.has_value() == expected);
  if (opened) check(*opened == path);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> args = split_arguments(bytes);
  links(args);
  hand_off(bytes, args);
  forwarded(args);
  for (const std::string& arg : args) {
    if (arg.find('\0') == std::string::npos) carrier(arg);
  }
  return 0;
}
