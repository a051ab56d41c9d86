// Reads arbitrary bytes as the authentication service's two answers to a
// device-native sign-in, taken off a real loopback HTTP connection by the
// desktop's own start: the challenge answer, then (after the first zero
// byte; without one, the same bytes) the session bootstrap answer. Where the
// bytes say "@binding-digest@", the digest of this app instance's binding
// goes (the target's gateway key, in an in-memory credential store, and the
// signed-in identity with the signer "quillmarsh-test-signer"), which only
// the running target knows.
//
// What must hold: a start that fails says why and leaves every entry of the
// store as it was but, where its bootstrap named one, the source-absent
// credential id (the start writes that id before its last checks of the
// token and its route, and the installed session only after them); one that
// succeeds stores the installed session it returns. And what the start
// takes is judged by its rules, written here: a challenge of the family
// "userauth-device-native-challenge", version "1", a challenge id of three
// parts ("dnct1", 32 to 3,900 URL-safe base64 characters, then exactly 43),
// a nonce of exactly 32
// bytes in canonical unpadded URL-safe base64, a POST to the memberships
// path, this binding's digest as the body's, expiring after now and no more
// than 125 s past it; a bootstrap of the family
// "userauth-device-native-session-bootstrap", version "1", this gateway's
// app instance and application, this identity's platform and signer, the
// unattested desktop's assurance, no Keystead authority, exactly the
// runtime families asked for and a revision above zero; and a session that
// is the bootstrap's principal, account space, registration, device, app
// instance and application, linked device-natively.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/secret.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "core/admission/source_absent_target.hpp"
#include "core/custody/stored_credentials.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/session/device_native_records.hpp"
#include "core/session/device_native_start.hpp"
#include "fuzz/loopback_answers.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/signed_in.hpp"

namespace {

using namespace quillmarsh;
using fuzz::check;

constexpr std::string_view kDigestWord = "@binding-digest@";
const std::vector<std::string> kFamilies{"home"};

struct Start {
  std::shared_ptr<custody::StoredCredentialMap> map = std::make_shared<custody::StoredCredentialMap>();
  custody::CredentialStore store = custody::CredentialStore::in_memory(map);
  ManualClock clock{*parse_rfc3339("2026-03-01T10:00:00Z")};
  fuzz::LoopbackAnswers answers;
  std::unique_ptr<gateway::GatewayClient> gateway;
  // The signed-in identity's, with a signer the start's input rule takes
  // (the tests' signer is a distinguished name).
  services::VerifiedApplicationIdentity identity{fuzz::kSignedInIdentity.platform,
                                                 fuzz::kSignedInIdentity.applicationId, "quillmarsh-test-signer"};
  session::DeviceNativeStartEnvironment environment;
  std::string binding_digest;
  std::map<std::pair<std::string, std::string>, std::string> pristine;

  Start() {
    gateway = std::make_unique<gateway::GatewayClient>(*gateway::open_gateway_client(
        store, fuzz::kSignedInIdentity.applicationId, fuzz::kSignedInIdentity.appInstanceId));
    environment.clock = &clock;
    // The stand-in service does not check the work, so none is searched.
    environment.solve_work = [](const admission::AdmissionWorkIdentity&, const Clock&, const crypto::FillRandom&) {
      return Result<admission::AdmissionWork, services::CoreError>(admission::AdmissionWork{});
    };
    binding_digest = session::device_native_binding_digest(session::DeviceNativeApplicationBinding{
        identity.platform, identity.applicationId, identity.signerIdentity, gateway->app_instance_id(),
        gateway->public_key_text()});
    pristine = stored();
  }

  // The store's entries: the gateway key alone until a start keeps more.
  using Entries = std::map<std::pair<std::string, std::string>, std::string>;
  Entries stored() const {
    Entries out;
    auto held = map->lock();
    check(held.has_value());
    for (const auto& [key, bytes] : **held) {
      out.emplace(key, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    return out;
  }
  // Every input starts from the store as it was.
  void restore() const {
    auto held = map->lock();
    check(held.has_value());
    (*held)->clear();
    for (const auto& [key, bytes] : pristine) {
      (**held)[key] = SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }
  }
};

Start& start() {
  static Start s;
  return s;
}

std::string filled(std::string_view input, const std::string& digest) {
  std::string text(input);
  for (std::size_t at = text.find(kDigestWord); at != std::string::npos; at = text.find(kDigestWord, at + digest.size())) {
    text.replace(at, kDigestWord.size(), digest);
  }
  return text;
}

bool is_url_safe_run(std::string_view text, std::size_t least, std::size_t most) {
  return text.size() >= least && text.size() <= most &&
         text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
             std::string_view::npos;
}

bool is_challenge_id(std::string_view id) {
  if (!id.starts_with("dnct1.")) return false;
  const std::string_view rest = id.substr(6);
  const std::size_t dot = rest.find('.');
  return dot != std::string_view::npos && is_url_safe_run(rest.substr(0, dot), 32, 3900) &&
         is_url_safe_run(rest.substr(dot + 1), 43, 43);
}

bool challenge_holds(std::string_view body, const Start& s) {
  auto c = session::parse_device_native_challenge(body);
  if (!c) return false;
  const auto expires = parse_rfc3339(c->expiresAt);
  auto nonce = base64url_decode(c->nonce);
  const UtcTime now = s.clock.now();
  return c->contractFamily == "userauth-device-native-challenge" && c->contractVersion == "1" &&
         is_challenge_id(c->challengeId) && nonce &&
         nonce->size() == 32 && base64url_encode(std::span<const std::uint8_t>(*nonce)) == c->nonce &&
         c->requestMethod == "POST" && c->requestPath == "/actor/device-native-memberships" &&
         c->requestBodySha256 == s.binding_digest && expires && now < *expires &&
         *expires <= now + std::chrono::seconds(125);
}

bool bootstrap_holds(std::string_view body, const Start& s, const session::DesktopLinkedSession& linked) {
  auto b = session::parse_device_native_session_bootstrap(body);
  if (!b) return false;
  return b->contractFamily == "userauth-device-native-session-bootstrap" && b->contractVersion == "1" &&
         b->appInstanceId == s.gateway->app_instance_id() && b->applicationId == s.gateway->application_id() &&
         b->platform == s.identity.platform && b->signerIdentity == s.identity.signerIdentity &&
         b->assuranceClass == "device_key_unattested_desktop" && !b->keysteadAuthorityGranted &&
         b->runtimeFamilies == kFamilies && b->accountSpaceRevision > 0 && linked.principalId == b->principalId &&
         linked.accountSpaceId == b->accountSpaceId && linked.actorRegistrationId == b->actorRegistrationId &&
         linked.deviceId == b->deviceId && linked.appInstanceId == b->appInstanceId &&
         linked.applicationId == b->applicationId && linked.authProvider == "device_native";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 2 * session::kDeviceNativeAnswerMaxBytes) return 0;
  Start& s = start();
  const std::string input = filled(std::string_view(reinterpret_cast<const char*>(data), size), s.binding_digest);
  const std::size_t cut = input.find('\0');
  const std::string challenge = input.substr(0, cut);
  const std::string bootstrap = cut == std::string::npos ? input : input.substr(cut + 1);
  s.answers.answer_route("POST", std::string(session::kDeviceNativeChallengePath), 200, challenge);
  s.answers.answer_route("POST", std::string(session::kDeviceNativeSessionBootstrapPath), 200, bootstrap);

  const Url base = *Url::parse(s.answers.base_url() + "/");
  auto linked = session::start_device_native_session(*s.gateway, base, *Url::parse("https://actor.quillmarsh.example/"),
                                                     s.identity, kFamilies, s.environment);
  if (!linked) {
    check(!linked.error().sentence().empty());
    // The one entry a refused start may have written: the credential id its
    // bootstrap named.
    auto read = session::parse_device_native_session_bootstrap(bootstrap);
    const std::string id_account =
        std::string(admission::kSourceAbsentCredentialIdEntryPrefix) + s.gateway->app_instance_id();
    auto now = s.stored();
    auto before = s.pristine;
    if (auto written = now.find({s.gateway->application_id(), id_account}); written != now.end()) {
      check(read && read->deviceCredentialId && written->second == *read->deviceCredentialId);
      now.erase(written);
      before.erase({s.gateway->application_id(), id_account});
    }
    check(now == before);
    s.restore();
    return 0;
  }
  check(challenge_holds(challenge, s) && bootstrap_holds(bootstrap, s, *linked) && s.stored() != s.pristine);
  s.restore();
  return 0;
}
