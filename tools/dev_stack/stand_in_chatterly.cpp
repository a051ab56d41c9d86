// quillmarsh-stand-in-chatterly: the sibling application of the development
// installation, for a developer (or a real-window test) to play Chatterly on
// this computer. The stack installs it beside the desktop and names it in the
// installation's executable identities as the sibling application; the
// account service then admits it exactly as it admits any caller (same user,
// the running image's digest), so what it asks is asked by a
// verified sibling, never by a program that only says it is one.
//
// One operation a start, its answer as one JSON line on standard output:
//   describe                 the caller as the account service verified it
//   accounts                 the device accounts the service holds
//   request-bootstrap        asks to join the selected, aligned account: a
//                            bootstrap request for the desktop (its source) to
//                            decide, bound to a fresh key of this start
//   pending                  the bootstrap requests waiting for this app
//                            instance, as the source of another application's
//                            ask (the desktop's)
//   collect                  collects the grant the source recorded for
//                            this app instance (its identifiers and state
//                            are shown, the grant is not)
//   synchronize FILE         hands the service the actor's signed record of a
//                            device account (the sibling's own account, as
//                            the actor service gives it to its app)
// Failures: one line on standard error, exit code 1; a wrong command line:
// exit code 2. Test builds only; no shipped program carries it.

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "base/crypto/random.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "core/account_service/client_discovery.hpp"
#include "tests/support/bootstrap_fixture.hpp"

namespace {

namespace as = quillmarsh::account_service;
namespace json = quillmarsh::json;

constexpr const char* kUsage =
    "usage: quillmarsh-stand-in-chatterly describe | accounts | request-bootstrap | pending | collect | synchronize FILE";
// The sibling's runtime family, the only one the service lets it ask for.
constexpr const char* kRuntimeFamily = "chatterly";
// How long its bootstrap request stays open: the service's longest.
constexpr auto kRequestLifetime = std::chrono::seconds(300);

int failed(const std::string& what) {
  std::fprintf(stderr, "quillmarsh-stand-in-chatterly: %s\n", what.c_str());
  return 1;
}

int answered(const std::string& line) {
  std::printf("%s\n", line.c_str());
  return 0;
}

std::string now_text() { return quillmarsh::format_rfc3339_seconds(quillmarsh::system_clock().now()); }

int request_bootstrap(const as::AccountServiceClient& client) {
  auto accounts = client.list_accounts();
  if (!accounts) return failed(accounts.error().sentence());
  const as::desktop::DeviceAccountSummary* chosen = nullptr;
  for (const auto& account : *accounts) {
    if (account.selected && account.alignmentState == "aligned") chosen = &account;
  }
  if (chosen == nullptr) return failed("no selected, aligned device account to join");
  // A key of this start only: the request is what is being shown, and the
  // grant it leads to is collected by `collect`, never used.
  const auto key = quillmarsh::crypto::P256PrivateKey::generate();
  std::array<std::uint8_t, 32> challenge{};
  quillmarsh::crypto::system_random(challenge);
  const std::string challenge_hash =
      quillmarsh::lower_hex_encode(quillmarsh::crypto::sha256(std::span<const std::uint8_t>(challenge)));
  const auto now = quillmarsh::system_clock().now();
  auto request = client.begin_bootstrap(chosen->deviceAccountId, quillmarsh::crypto::p256_public_key_text(key.public_key()),
                                        challenge_hash, {kRuntimeFamily}, quillmarsh::format_rfc3339_seconds(now),
                                        quillmarsh::format_rfc3339_seconds(now + kRequestLifetime));
  if (!request) return failed(request.error().sentence());
  return answered(json::write_text(as::kLocalBootstrapRequest, *request));
}

int synchronize(const as::AccountServiceClient& client, const std::string& file) {
  std::string text;
  try {
    text = quillmarsh::testing::read_file_text(file);
  } catch (const std::exception&) {
    return failed("cannot read " + file);
  }
  auto assertion = json::read_text(as::desktop::kActorAccountSyncAssertion, text);
  if (!assertion) return failed("the account record is not an actor assertion: " + assertion.error().sentence());
  if (auto stored = client.synchronize_actor_account(*assertion); !stored) return failed(stored.error().sentence());
  return answered(R"({"result":"updated"})");
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool plain = args.size() == 1 && (args[0] == "describe" || args[0] == "accounts" ||
                                          args[0] == "request-bootstrap" || args[0] == "pending" ||
                                          args[0] == "collect");
  if (!plain && !(args.size() == 2 && args[0] == "synchronize")) {
    std::fprintf(stderr, "%s\n", kUsage);
    return 2;
  }
  auto location = as::discover_account_service();
  if (!location) return failed(location.error().sentence());
  auto client = as::account_service_client_for(*location);
  if (!client) return failed(client.error().sentence());
  if (auto negotiated = client->negotiate(); !negotiated) return failed(negotiated.error().sentence());

  const std::string& command = args[0];
  if (command == "describe") {
    auto caller = client->describe_caller();
    if (!caller) return failed(caller.error().sentence());
    return answered(json::write_text(as::kLocalApplicationIdentity, *caller));
  }
  if (command == "accounts") {
    auto accounts = client->list_accounts();
    if (!accounts) return failed(accounts.error().sentence());
    std::string line = "[";
    for (const auto& account : *accounts) {
      if (line.size() > 1) line += ",";
      line += json::write_text(as::desktop::kDeviceAccountSummary, account);
    }
    return answered(line + "]");
  }
  if (command == "request-bootstrap") return request_bootstrap(*client);
  if (command == "pending") {
    auto answer = as::send_account_service_request(*client, as::ListPendingBootstraps{now_text()});
    if (!answer) return failed(answer.error().sentence());
    const auto* requests = std::get_if<std::vector<as::LocalBootstrapRequest>>(&*answer);
    if (requests == nullptr) return failed("the account service answered with another kind");
    std::string line = "[";
    for (const auto& request : *requests) {
      if (line.size() > 1) line += ",";
      line += json::write_text(as::kLocalBootstrapRequest, request);
    }
    return answered(line + "]");
  }
  if (command == "collect") {
    auto delivery = client->deliver_ready_bootstrap(now_text());
    if (!delivery) return failed(delivery.error().sentence());
    // What shows that the grant reached this app instance; the grant itself
    // stays out of the output.
    const json::Value shown(json::Value::Object{{"localRequestId", json::Value(delivery->localRequestId)},
                                                {"grantId", json::Value(delivery->grantId)},
                                                {"deviceAccountId", json::Value(delivery->deviceAccountId)},
                                                {"state", json::Value(delivery->state)}});
    return answered(json::write_compact(shown));
  }
  return synchronize(*client, args[1]);
}
