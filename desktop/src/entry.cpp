/*
 * Turns the argument list into one EntryDecision. settle_command_line looks for the manual-update
 * switch first; if it is present, the run ends with the verifier's receipt or an error line.
 * Otherwise parse_startup_activations tries web sign-in, broker request, direct destination and
 * carrier in that order, and a failure drops what was already found. An exit_code left unset is
 * what lets the application run.
 */
#include "desktop/src/entry.hpp"

#include <algorithm>

namespace quillmarsh::desktop {
namespace {

constexpr std::string_view kVerifySwitch = "--verify-manual-update";
constexpr std::string_view kVerifyPrefix = "Quillmarsh manual update verification failed: ";
constexpr std::string_view kVerifyArgumentsInvalid = "Quillmarsh manual update verification arguments are invalid.";

constexpr std::string_view kWebSigninPrefix = "Quillmarsh native web sign-in activation failed: ";
constexpr std::string_view kBrokerPrefix = "Quillmarsh Keystead activation failed: ";
constexpr std::string_view kBrokerInvalid = "Quillmarsh broker activation is invalid.";
constexpr std::string_view kBrokerArgumentsInvalid = "Quillmarsh broker activation arguments are invalid.";
constexpr std::string_view kDirectPrefix = "Quillmarsh direct navigation failed: ";
constexpr std::string_view kCarrierPrefix = "Quillmarsh private object activation failed: ";
constexpr std::string_view kSeveralCarriers = "Several private-object carriers were supplied";

// Adds no separator, because the prefixes end in ": " themselves. parse_startup_activations
// returns the Failure as it is; settle_command_line takes its message and adds the newline.
Failure line(std::string_view prefix, std::string_view reason) {
  std::string text(prefix);
  text += reason;
  return Failure{std::move(text)};
}

EntryDecision stop(int code, std::string out, std::string err) {
  EntryDecision decision;
  decision.exit_code = code;
  decision.standard_output = std::move(out);
  decision.standard_error = std::move(err);
  return decision;
}

}  // namespace

Outcome<StartupActivations> parse_startup_activations(Arguments args) {
  StartupActivations found;

  auto web_signin = parse_native_web_signin_link(args);
  if (!web_signin) return unexpected(line(kWebSigninPrefix, web_signin.error().message));
  found.native_web_signin = std::move(*web_signin);

  auto broker_links = collect_broker_request_links(args);
  // args[0] is the program, so a size of 2 means the link is the sole argument. One link beside a
  // further argument (size 3), or two links, goes to the refusal below.
  if (broker_links.size() == 1 && args.size() == 2) {
    auto id = parse_broker_request_link(broker_links.front());
    if (!id) return unexpected(line(kBrokerPrefix, kBrokerInvalid));
    found.broker_request = std::move(*id);
  } else if (!broker_links.empty()) {
    return unexpected(line(kBrokerPrefix, kBrokerArgumentsInvalid));
  }

  auto destination = parse_direct_destination(args);
  if (!destination) return unexpected(line(kDirectPrefix, destination.error().message));
  found.direct_destination = std::move(*destination);

  for (const std::string& arg : args) {
    if (!is_carrier_candidate(arg)) continue;
    // Tested before the file is opened, so a second carrier is refused unread, even when it is the
    // same path again.
    if (found.private_object_carrier) return unexpected(line(kCarrierPrefix, kSeveralCarriers));
    auto canonical = open_private_object_carrier_file(arg);
    if (!canonical) return unexpected(line(kCarrierPrefix, canonical.error().message));
    found.private_object_carrier = std::move(*canonical);
  }
  return found;
}

EntryDecision settle_command_line(Arguments args, const ManualUpdateVerifier& verify) {
  const auto switches = std::count(args.begin(), args.end(), kVerifySwitch);
  if (switches > 0) {
    // Program, switch and four paths make 6, with the switch directly after the program. A switch
    // repeated in a path's place counts 2 and is refused, and a misplaced one ends here too
    // instead of falling through to a normal start.
    if (switches != 1 || args.size() != 6 || args[1] != kVerifySwitch) {
      return stop(kExitCommandLineFailure, {}, line(kVerifyPrefix, kVerifyArgumentsInvalid).message + "\n");
    }
    auto receipt = verify(ManualUpdatePaths{args[2], args[3], args[4], args[5]});
    if (!receipt) return stop(kExitCommandLineFailure, {}, line(kVerifyPrefix, receipt.error().message).message + "\n");
    return stop(0, *receipt + "\n", {});
  }

  auto activations = parse_startup_activations(args);
  if (!activations) return stop(kExitCommandLineFailure, {}, activations.error().message + "\n");
  EntryDecision decision;
  decision.activations = std::move(*activations);
  return decision;
}

}  // namespace quillmarsh::desktop
