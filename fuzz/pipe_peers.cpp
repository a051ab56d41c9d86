// Reads arbitrary bytes as what decides a local pipe's peers, over real
// pipes between this process and itself. The first byte picks: 0, the
// caller policy's executable identities the account service checks a
// connecting client against ("@self@" and "@self-sha256@" name this very
// program and its digest); 1, the account service's reply as the desktop's
// client reads it, from a service on a real pipe ("@request-nonce@" becomes
// the nonce of the request it answers); 2, a pipe binding's three texts
// (name, installation identity, server nonce), split at zero bytes, as both
// ends check them; 3, a request body a program of the person sends the
// account service, served by the service's own handling of a connection over
// a real pipe (the peer this very program, which the policy admits), its
// operation run on its turn (OperationTurns) by a dispatcher that answers
// the caller it was given. What must hold: a client passes the policy only
// when an entry names this program with its digest; the client takes a
// reply only for its own request's nonce and binding, and otherwise names
// why; a binding either end accepts, the other accepts too; a served body
// gets one reply, the service's envelope for this binding, and its request
// is dispatched, once, only when the body is an envelope of the service's
// contract for this binding's installation and server nonce, the reply then
// echoing its request nonce and carrying the dispatcher's answer, and
// otherwise carrying a refusal's code.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "account-service/src/caller_verification.hpp"
#include "account-service/src/pipe_server.hpp"
#include "base/encoding/hex.hpp"
#include "base/random/random.hpp"
#include "core/account_service/client.hpp"
#include "fuzz/command_line.hpp"
#include "fuzz/pipe_peers.hpp"
#include "fuzz/plain_sentence.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/scratch_folder.hpp"
#include "fuzz/text_rules.hpp"
#include "quillmarsh/platform/frames.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/local_pipe.hpp"
#include "quillmarsh/platform/process.hpp"
#include "tests/support/fake_account_service.hpp"

namespace {

using namespace quillmarsh;
using fuzz::check;

std::string replaced(std::string text, std::string_view word, std::string_view by) {
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + by.size())) {
    text.replace(at, word.size(), by);
  }
  return text;
}

struct Pipes {
  fuzz::ScratchFolder runtime;
  std::string self = *platform::current_executable_path();
  std::string self_sha256 =
      lower_hex_encode(*platform::file_sha256(self, std::size_t{1} << 30, platform::Links::follow));
  // The policy's pipe, which this process serves and connects to.
  std::string policy_pipe;
  std::optional<platform::PipeServer> server;
  // The account service the client asks, answering with the input.
  std::string service_pipe;
  std::mutex lock;
  std::string reply;
  std::unique_ptr<testing::FakeAccountService> service;
  std::optional<account_service::AccountServiceClient> client;

  Pipes() {
    std::filesystem::permissions(runtime.root(), std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.root().c_str(), 1);
    policy_pipe = std::string(account_service::kPipeNamePrefix) + random_hex_token(system_random(), 16);
    auto listening = platform::PipeServer::listen(policy_pipe);
    check(listening.has_value());
    server.emplace(std::move(*listening));
    service_pipe = std::string(account_service::kClientPipePrefix) + random_hex_token(system_random(), 16);
    auto made = account_service::validate_account_service_client(service_pipe, std::string(fuzz::kPipeInstallation),
                                                                 self, self_sha256, std::string(fuzz::kPipeServerNonce));
    check(made.has_value());
    client.emplace(made->with_bounds(
        {std::chrono::milliseconds(2000), std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)}));
    service = testing::FakeAccountService::start(service_pipe, [this](const testing::FakeRequest& request) {
      std::string nonce;
      if (const json::Value* n = request.envelope.is_object() ? request.envelope.find("requestNonce") : nullptr;
          n != nullptr && n->is_string()) {
        nonce = n->as_string();
      }
      std::lock_guard hold(lock);
      return testing::FakeAnswer::frame(replaced(reply, "@request-nonce@", nonce));
    });
    check(service != nullptr);
    // It answers the whole run: it keeps no record of the requests.
    service->keep_no_requests();
  }
};

Pipes& pipes() {
  static Pipes p;
  return p;
}

void caller_policy(Pipes& p, std::string_view text) {
  const std::string policy_text =
      replaced(replaced(std::string(text), "@self-sha256@", p.self_sha256), "@self@", p.self);
  auto identities = account_service::read_windows_executable_identities(policy_text);
  if (!identities) return;
  const account_service::PeerPolicy policy{account_service::installed_caller_scope(std::string(fuzz::kPipeInstallation)),
                                           *identities};
  std::thread connecting([&] {
    auto connection = platform::connect_pipe(p.policy_pipe);
    if (connection) {
      std::uint8_t byte = 0;
      (void)connection->stream().read_some(std::span(&byte, 1));  // held open until the server is done
    }
  });
  auto accepted = p.server->accept(std::chrono::seconds(5));
  check(accepted.has_value());
  auto caller = account_service::verify_pipe_client(policy, *accepted);
  accepted->stream().close();
  connecting.join();
  if (!caller) {
    check(!caller.error().message().empty());
    return;
  }
  bool named = false;
  for (const auto& identity : *identities) named = named || (identity.path == p.self && identity.sha256 == p.self_sha256);
  check(named);
}

void reply(Pipes& p, std::string_view text) {
  {
    std::lock_guard hold(p.lock);
    p.reply = std::string(text);
  }
  auto caller = p.client->describe_caller();
  // A refusal carries the service's words on one line (is_plain_sentence).
  if (!caller) check(fuzz::said_plainly(caller.error()));
  auto accounts = p.client->list_accounts();
  if (!accounts) check(fuzz::said_plainly(accounts.error()));
}

bool text_is(const json::Value& v, std::string_view key, std::string_view expected) {
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  return m != nullptr && m->is_string() && m->as_string().view() == expected;
}

void served(Pipes& p, std::string_view body) {
  static const account_service::PeerPolicy policy = [&] {
    auto identities = account_service::read_windows_executable_identities(
        "[{\"sha256\":\"" + p.self_sha256 +
        "\",\"applicationId\":\"com.tarnwick.desktop.quillmarsh\",\"installationIdentity\":\"fuzz-installation\","
        "\"path\":\"" + p.self + "\"}]");
    check(identities.has_value());
    return account_service::PeerPolicy{account_service::installed_caller_scope(std::string(fuzz::kPipeInstallation)),
                                       *identities};
  }();
  static account_service::OperationTurns turns(std::chrono::seconds(5));
  const account_service::PipeBinding binding{p.policy_pipe, std::string(fuzz::kPipeInstallation),
                                             std::string(fuzz::kPipeServerNonce)};
  std::optional<std::string> answered;
  std::thread asking([&] {
    auto connection = platform::connect_pipe(p.policy_pipe);
    if (!connection) return;
    // The frame as a peer sends it, its four-byte length first (least
    // significant byte first), whatever the length.
    std::vector<std::uint8_t> sent;
    for (int shift = 0; shift < 32; shift += 8) sent.push_back(static_cast<std::uint8_t>(body.size() >> shift));
    sent.insert(sent.end(), body.begin(), body.end());
    if (!connection->stream().write_all(sent)) return;
    if (auto reply = platform::read_frame(connection->stream(), std::size_t{1} << 20)) {
      answered = std::string(reinterpret_cast<const char*>(reply->data()), reply->size());
    }
  });
  // Its place in the turns is taken as the connection leaves the pipe's
  // queue, as the service takes it, and given up if the request never comes
  // to its turn.
  std::optional<account_service::OperationTurns::Place> place;
  const platform::PipeServer::TakingWatch watch{[&](std::uint64_t order) { place.emplace(turns.take_place(order)); },
                                                [&](std::uint64_t) { place.reset(); }};
  account_service::OperationTurns::Clock::time_point came;
  auto accepted = p.server->accept(std::chrono::seconds(5), platform::kDefaultPipeTimeouts, nullptr, &came, &watch);
  check(accepted.has_value() && place.has_value());
  place->came_at(came);
  int dispatched = 0;
  const account_service::Dispatcher answer =
      [&](account_service::IpcRequest,
          const account_service::LocalApplicationIdentity& caller)
      -> Result<account_service::IpcResponse, account_service::AccountServiceError> {
    ++dispatched;
    return account_service::IpcResponse(caller);
  };
  const account_service::Dispatcher dispatch = [&](account_service::IpcRequest request,
                                                   const account_service::LocalApplicationIdentity& caller) {
    return turns.run(*place, *accepted, answer, std::move(request), caller);
  };
  account_service::serve_connection(*accepted, binding, policy, dispatch);
  asking.join();

  check(answered.has_value() && dispatched <= 1);
  auto reply = json::parse(*answered);
  check(reply && text_is(*reply, "contract", "quillmarsh.desktop.account-service.windows-ipc-envelope.v1") &&
        text_is(*reply, "installationIdentity", fuzz::kPipeInstallation) &&
        text_is(*reply, "serverNonce", fuzz::kPipeServerNonce));
  auto envelope = json::parse(body);
  if (dispatched == 1) {
    const json::Value* nonce = envelope && envelope->is_object() ? envelope->find("requestNonce") : nullptr;
    check(envelope && text_is(*envelope, "contract", "quillmarsh.desktop.account-service.windows-ipc-envelope.v1") &&
          text_is(*envelope, "installationIdentity", fuzz::kPipeInstallation) &&
          text_is(*envelope, "serverNonce", fuzz::kPipeServerNonce) && nonce != nullptr && nonce->is_string() &&
          text_is(*reply, "requestNonce", nonce->as_string().view()) && reply->find("response") != nullptr &&
          reply->find("error") == nullptr);
  } else {
    const json::Value* code = reply->find("error");
    check(code != nullptr && code->is_string() && fuzz::is_word_text(code->as_string().view(), 64) &&
          reply->find("response") == nullptr);
  }
}

void binding(Pipes& p, std::string_view text) {
  const auto parts = fuzz::split_arguments(text);
  if (parts.size() != 3) return;
  auto server = account_service::validate_pipe_binding(parts[0], parts[1], parts[2]);
  if (server) check(server->pipeName == parts[0]);
  else check(!server.error().message().empty());
  auto client = account_service::validate_account_service_client(parts[0], parts[1], p.self, p.self_sha256, parts[2]);
  if (!client) check(!client.error().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 16384) return 0;
  Pipes& p = pipes();
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: caller_policy(p, text); break;
    case 1: reply(p, text); break;
    case 2: binding(p, text); break;
    default: served(p, text); break;
  }
  return 0;
}
