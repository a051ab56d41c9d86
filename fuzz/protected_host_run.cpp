// Reads arbitrary bytes as what reaches this computer's protected Keystead
// host from outside while it is brought to "ready". The first byte picks:
// 0, the protected helper's answer when the host key is opened (a stand-in
// helper from fuzz/programs/ writes the rest of the input, "@key-scope@" in
// it become the scope it was started for; the host key is opened to be
// described, then to be made); 1, the actor service's answer to the first
// activation's challenge request; 2, its answer to an activation an earlier
// run saved and this run sends again; 3, the binding journal an earlier run
// left in the credential store, inspected and then resumed. For 1 and 2 the
// second byte gives the status (below 0x80 a 200, otherwise a status from
// the byte) and the rest is the body; the actor service answers 404 for the
// host state (a computer it does not know yet) and 410 for anything else a
// run asks. What must hold: an opened key is described by its helper under
// the host's own scope and its public key parses; no run here ends ready
// (the host key cannot sign), and each failure has a sentence; an activation
// that was never signed leaves nothing saved; a saved activation is
// discarded only after a receipt that holds the receipt's rules, written in
// fuzz/host_receipt.hpp, or a refusal for good; a journal is cleared only when
// it holds the journal's rules written here (journal_holds): its contract, a
// host state awaiting its binding for this host key (its key reference, where
// it names one, this key's), an approved signing result of the signing-result
// contract for the journal's intent, its digest, this key and key reference,
// decided no later than 30 s past now, and a DER signature over the intent's
// signed text's SHA-256 that OpenSSL verifies under the host key.
//
// 4: the host key, its helper the stand-in that signs with the fuzz key
// what it is asked, asked to sign. The second byte's low bit picks: 0, the
// rest is a signing intent, attested anew by the trusted attestation key,
// and signed as an intent, as a contact-point change and as a protected
// enrollment's consent; 1, the rest is an identifier, a zero byte and an
// authorization's text, signed as a replacement writer's installation and
// as its preparation. Each by the signing's rules, written here
// (intent_signing, text_signing): the helper is asked only when they hold
// and, asked, it is shown exactly the text whose SHA-256 it signs (the
// intent's canonical text, the consent line and the consent's JSON, the
// authorization's text); a signing it answers gives back the result of the
// result's contract, approved, for this intent and its hash, this key and
// its key reference (its own digest's first 24 hex digits), decided now,
// with a DER signature OpenSSL verifies under the host key. An intent is
// signed only pending (as an intent) or in no state yet (the other two),
// neither consumed nor cancelled, for this key's reference, a contact
// change or enrollment only of its kind, with its binding, for the realm
// the key was made for, and an enrollment only for a controller that is
// this key; an authorization only under an identifier of 1 to 128 letters,
// digits, "-", ".", ":" and "_", beginning with its own first line and at
// most 32,768 bytes.

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <optional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto/hash.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"
#include "base/text/digest_text.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "core/custody/stored_credentials.hpp"
#include "core/host/first_native_host.hpp"
#include "core/keystead/actor_calls.hpp"
#include "core/keystead/binding_journal.hpp"
#include "core/keystead/host_activation.hpp"
#include "core/keystead/pending_host_entries.hpp"
#include "base/encoding/base64.hpp"
#include "core/signing/signing_intent.hpp"
#include "fuzz/few_threads.hpp"
#include "fuzz/host_receipt.hpp"
#include "fuzz/p256_key_text.hpp"
#include "fuzz/loopback_answers.hpp"
#include "fuzz/protected_host.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/scratch_folder.hpp"
#include "fuzz/signed_in.hpp"
#include "fuzz/text_rules.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/process.hpp"
#include "tests/support/fake_http_service.hpp"

namespace {

using namespace quillmarsh;
using fuzz::check;
namespace ph = fuzz::protected_host;
using ph::kIdentity;

struct Host {
  fuzz::ScratchFolder folder;
  // The stand-in helper, named with its digest.
  keystead::ProtectedPresenceHelper helper;
  // The host key of the runs: its helper is not there, so it never signs.
  keystead::ProtectedHostKey key;
  test_support::FakeHttpService actor{test_support::ServiceTls::None, 0, fuzz::kServingThreads};
  std::mutex lock;
  test_support::ScriptedAnswer answer;
  std::shared_ptr<custody::StoredCredentialMap> map = std::make_shared<custody::StoredCredentialMap>();
  custody::CredentialStore store = custody::CredentialStore::in_memory(map);
  ManualClock clock{*parse_rfc3339(ph::kNow)};
  ManualMonotonicClock monotonic;
  std::string activation_entry;
  std::string journal_entry;

  Host() {
    std::filesystem::permissions(folder.root(), std::filesystem::perms::owner_all);
    // The stand-in is built beside the fuzz targets, in fuzz-tools/.
    const std::filesystem::path self(*platform::current_executable_path());
    const std::string path = folder.path("quillmarsh-linux-protected-p256-helper");
    std::filesystem::copy_file(self.parent_path().parent_path() / "fuzz-tools" / "answering_protected_helper", path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    auto digest = platform::file_sha256(path, std::size_t{1} << 30, platform::Links::refuse);
    check(digest.has_value());
    helper = {path, lower_hex_encode(*digest), std::string(keystead::kKeysteadHostPurpose), "linux", ""};
    auto scope = keystead::keystead_host_key_scope(ph::kRealm, kIdentity.principalId, kIdentity.appInstanceId);
    check(scope.has_value());
    key = {{folder.path("absent-helper"), std::string(64, 'e'), std::string(keystead::kKeysteadHostPurpose), "linux",
            *scope},
           ph::host_descriptor()};
    // The actor answers the whole run: it keeps no record of the requests.
    actor.keep_no_requests();
    actor.answer("GET", std::string(keystead::kHostStatePath), test_support::ScriptedAnswer::json(404, "{}"));
    actor.answer_all([this](const test_support::ReceivedRequest&) {
      std::lock_guard hold(lock);
      return answer;
    });
    const services::ActorClient client = this->client();
    activation_entry = host::first_native_host_pending_entry(client);
    journal_entry = host::native_binding_pending_entry(client);
  }

  services::ActorClient client() const {
    return services::new_actor_client(*Url::parse(actor.base_url() + "/"), kIdentity,
                                      std::make_shared<fuzz::FixedGatewayProof>());
  }

  void answer_with(int status, std::string_view body) {
    std::lock_guard hold(lock);
    answer = test_support::ScriptedAnswer::json(status, std::string(body));
  }

  keystead::ProtectedHostEnvironment environment() {
    keystead::ProtectedHostEnvironment env(client(), store);
    env.clock = &clock;
    env.monotonic = &monotonic;
    env.host_key = [this](bool) -> Outcome<keystead::ProtectedHostKey> { return key; };
    env.endpoint_configuration = []() -> Outcome<signing::TrustedAttestationKeys> { return ph::trusted_keys(); };
    env.actor_realm = []() -> Outcome<std::string> { return std::string(ph::kRealm); };
    env.prove_presence = [](std::string_view, const account_service::FirstNativeKeysteadHostKey& host_key, UtcTime)
        -> Result<host::FirstNativeHostPresence, services::CoreError> {
      host::FirstNativeHostPresence presence;
      presence.request = {std::string(host::kFirstNativeHostActivationIntent),
                          std::string(host::kFirstNativeHostChallengeRequestContract), host_key,
                          host::testdata::evidence()};
      presence.request_json = host::write_first_native_host_challenge_request(presence.request);
      presence.gateway_proof = "fuzz-gateway-proof";
      return presence;
    };
    env.device_id = "dev-0001";
    return env;
  }

  // The host key as it signs: its helper the stand-in, under the host's
  // scope, answering each signing with the fuzz key's signature.
  keystead::ProtectedHostKey signing_key() {
    keystead::ProtectedHostKey signing{helper, key.descriptor};
    signing.helper.keyScope = key.helper.keyScope;
    const std::string line =
        R"({"contract":"quillmarsh.desktop.protected-p256-helper-response.v2",)"
        R"("custodyMechanism":"linux_tpm2_p256_non_exportable","keyScope":"@key-scope@","publicKey":")" +
        key.descriptor.publicKey +
        R"(","purpose":"keystead_host","signature":"@signature@","state":"signed",)"
        R"("userPresenceMechanism":"linux_polkit_pam_one_use"})"
        "\n";
    folder.write("quillmarsh-linux-protected-p256-helper.answer",
                 std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()),
                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return signing;
  }
  // What the stand-in was shown since it was last asked, if it was asked.
  std::optional<std::string> take_shown() {
    const std::string path = folder.path("quillmarsh-linux-protected-p256-helper.shown");
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string shown((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    std::filesystem::remove(path);
    return shown;
  }

  std::optional<std::string> stored(const std::string& entry) const {
    const auto read = custody::read_stored_credential(store, kIdentity.applicationId, entry);
    if (!read.found()) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(read.bytes().data()), read.bytes().size());
  }
  // Neither entry is kept, as on a computer no run has touched.
  void forget_both() const {
    for (const auto* entry : {&activation_entry, &journal_entry}) {
      check(custody::delete_stored_credential(store, kIdentity.applicationId, *entry).has_value());
    }
  }
  void keep(const std::string& entry, std::string_view text) const {
    check(custody::write_stored_credential(
              store, kIdentity.applicationId, entry,
              SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())))
              .has_value());
  }
};

Host& host_of_runs() {
  static Host h;
  return h;
}

bool definitive_refusal(int status) {
  return status >= 400 && status < 500 && status != 401 && status != 403 && status != 408 && status != 429;
}

void not_ready(const Outcome<keystead::FirstNativeKeysteadHostActivationView>& run) {
  check(!run && !run.error().message.empty());
}

void helper_answer(Host& h, std::span<const std::uint8_t> bytes) {
  h.folder.write("quillmarsh-linux-protected-p256-helper.answer", bytes,
                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string& scope = h.key.helper.keyScope;
  for (const bool allow_create : {false, true}) {
    auto opened = keystead::open_protected_host_key(h.helper, ph::kRealm, kIdentity, allow_create);
    if (!opened) {
      check(!opened.error().message.empty());
      continue;
    }
    check(opened->helper.keyScope == scope && opened->helper.purpose == keystead::kKeysteadHostPurpose);
    check(opened->descriptor.custodyMechanism == "linux_tpm2_p256_non_exportable" &&
          opened->descriptor.userPresenceMechanism == "linux_polkit_pam_one_use");
    check(keystead::parse_protected_public_key(opened->descriptor.publicKey).has_value());
  }
}

void challenge_answer(Host& h, int status, std::string_view body) {
  h.forget_both();
  h.answer_with(status, body);
  not_ready(keystead::ensure_protected_host_ready(h.environment()));
  check(!h.stored(h.activation_entry) && !h.stored(h.journal_entry));
}

void activation_answer(Host& h, int status, std::string_view body) {
  h.forget_both();
  const std::string saved = ph::saved_activation();
  h.keep(h.activation_entry, saved);
  h.answer_with(status, body);
  not_ready(keystead::ensure_protected_host_ready(h.environment()));
  const auto left = h.stored(h.activation_entry);
  if (left) {
    check(*left == saved);
    return;
  }
  if (status >= 200 && status <= 299) {
    // Read as the actor client reads an answer: its JSON value (a repeated
    // member's last value standing), then the record.
    auto value = json::parse(body);
    check(value.has_value());
    auto receipt = json::read_value(host::kFirstNativeKeysteadHostActivationReceipt, std::move(*value));
    check(receipt && fuzz::receipt_holds(*receipt, kIdentity.appInstanceId, h.clock.now()));
  } else {
    check(definitive_refusal(status));
  }
}

bool journal_holds(const keystead::NativeBindingJournal& j, std::string_view host_key, std::string_view key_ref,
                   UtcTime now) {
  const auto decided = parse_rfc3339(j.result.decidedAt);
  auto der = base64_decode(j.result.signature);
  const auto digest = crypto::sha256(signing::signing_intent_canonical_text(j.intent));
  return j.contract == "quillmarsh.keystead.native-binding-journal.v1" && j.host.state == "binding_required" &&
         j.host.publicKey == host_key && (!j.host.keyRef || *j.host.keyRef == key_ref) &&
         j.result.contract == "quillmarsh.keystead.signing-result.v1" && j.result.outcome == "approved" &&
         j.result.intentId == j.intent.intentId && j.result.intentHash == signing::signing_intent_hash(j.intent) &&
         j.result.publicKey == host_key && j.result.keyRef == key_ref && decided &&
         *decided <= now + std::chrono::seconds(30) && der && fuzz::p256_verifies_der(host_key, digest, *der);
}

void binding_journal(Host& h, std::string_view text) {
  h.forget_both();
  h.keep(h.journal_entry, text);
  h.answer_with(410, "{}");
  const auto env = h.environment();
  auto entries = keystead::inspect_pending_host_entries(env);
  check(entries.has_value());
  const auto& binding = entries->binding;
  check(binding.standing == "unusable" || binding.standing == "undecided" || binding.standing == "usable");
  check(binding.digest == sha256_prefixed_hex(text));
  check(h.stored(h.journal_entry) == std::string(text));  // looking changes nothing

  not_ready(keystead::ensure_protected_host_ready(env));
  if (h.stored(h.journal_entry)) return;
  auto journal = keystead::parse_native_binding_journal(text);
  check(journal.has_value());
  const auto key_ref = keystead::desktop_key_ref(h.key.descriptor.publicKey);
  check(journal_holds(*journal, h.key.descriptor.publicKey, key_ref, h.clock.now()));
}

// A key's reference by its rule: "pk_desktop_" and the first 24 lowercase
// hex digits of its public key text's SHA-256.
std::string key_ref_rule(std::string_view public_key) {
  return "pk_desktop_" + lower_hex_encode(crypto::sha256(public_key)).substr(0, 24);
}

// A DER signature in standard base64 that OpenSSL verifies under the key
// over the text's SHA-256.
bool signs_text(std::string_view public_key, std::string_view signature, std::string_view text) {
  auto der = base64_decode(signature);
  const auto digest = crypto::sha256(text);
  return der && fuzz::p256_verifies_der(public_key, digest, *der);
}

template <class Signed>
bool result_holds(const Signed& r, std::string_view contract, const signing::KeysteadSigningIntent& intent,
                  std::string_view canonical, std::string_view public_key, std::string_view signature,
                  std::string_view shown, UtcTime now) {
  return r.contract == contract && r.outcome == "approved" && r.intentId == intent.intentId &&
         r.intentHash == lower_hex_encode(crypto::sha256(canonical)) && r.keyRef == key_ref_rule(public_key) &&
         r.publicKey == public_key && signs_text(public_key, signature, shown) &&
         parse_rfc3339(r.decidedAt) == now;
}

// A signing that its rules let through asks the helper, is shown what it
// signs and answers; one they refuse never asks it. Where the rules are the
// whole of the signing's (`whole`), one they let through is signed.
template <class Signed>
void judge(Host& h, const Signed& signed_or_not, bool holds, bool whole, std::string_view shown_text,
           const std::function<bool(const typename Signed::value_type&, std::string_view)>& result_ok) {
  const auto shown = h.take_shown();
  if (!signed_or_not) {
    check(!shown && !(holds && whole));
    check(signed_or_not.error().kind() != services::CoreErrorKind::FirstNativeHostUserPresenceUnavailable);
    return;
  }
  check(holds && shown && *shown == shown_text && result_ok(*signed_or_not, *shown));
}

void intent_signing(Host& h, std::string_view text) {
  auto read = json::read_text(signing::kKeysteadSigningIntent, text);
  if (!read) return;
  const auto intent = ph::attested(std::move(*read));
  const std::string canonical = signing::signing_intent_canonical_text(intent);
  const auto key = h.signing_key();
  const std::string& public_key = key.descriptor.publicKey;
  const auto keys = ph::trusted_keys();
  // An enrollment's binding is the protected-profile readers' to judge;
  // here it stands as it came.
  const keystead::HostSigningInputs inputs{
      kIdentity, keys, h.clock,
      [](const signing::ProtectedProfileEnrollmentIntentBinding&, const signing::KeysteadSigningIntent&,
         const services::ActorRequestIdentity&) { return true; }};
  const UtcTime now = h.clock.now();
  const bool unused = intent.consumedAt.empty() && intent.cancelledAt.empty() &&
                      intent.requestedKeyRef == key_ref_rule(public_key);
  const bool fresh = unused && intent.state.empty() && intent.actorHubId == ph::kRealm;
  const auto intent_result = [&](const keystead::KeysteadSigningResult& r, std::string_view shown) {
    return result_holds(r, "quillmarsh.keystead.signing-result.v1", intent, canonical, public_key, r.signature, shown,
                        now);
  };
  judge(h, keystead::host_sign_signing_intent(key, intent, inputs), unused && intent.state == "pending", false, canonical,
        std::function(intent_result));
  judge(h, keystead::host_sign_contact_point_mutation(key, intent, inputs),
        fresh && intent.operationKind == "contact_point_mutation" && intent.contactPointMutation.has_value(),
        false, canonical, std::function(intent_result));
  const auto& enrollment = intent.protectedProfileEnrollment;
  const std::string consent =
      "quillmarsh.protected-domain-enrollment-consent.controller.v1\n" + (enrollment ? enrollment->consentJson : "");
  judge(h, keystead::host_sign_domain_enrollment_consent(key, intent, inputs),
        fresh && intent.operationKind == "protected_profile_enrollment" && enrollment &&
            enrollment->controllerPublicKey == public_key,
        false, consent,
        std::function([&](const keystead::ProtectedProfileEnrollmentSigningResult& r, std::string_view shown) {
          return result_holds(r, "quillmarsh.keystead.protected-profile-enrollment-signing-result.v1", intent,
                              canonical, public_key, r.controllerSignature, shown, now);
        }));
}

void text_signing(Host& h, std::string_view rest) {
  const auto zero = rest.find('\0');
  if (zero == std::string_view::npos) return;
  const auto id = rest.substr(0, zero);
  const auto text = rest.substr(zero + 1);
  const auto key = h.signing_key();
  const std::string& public_key = key.descriptor.publicKey;
  using Sign = Result<std::vector<std::uint8_t>, services::CoreError> (*)(const keystead::ProtectedHostKey&,
                                                                         std::string_view, std::string_view);
  const std::pair<std::string_view, Sign> signings[] = {
      {"quillmarsh.protected-recovery-promotion-authorization.v1\n",
       &keystead::host_sign_recovery_promotion_authorization},
      {"quillmarsh.protected-recovery-promotion-preparation-authorization.v1\n",
       &keystead::host_sign_recovery_promotion_preparation_authorization},
  };
  for (const auto& [first_line, sign] : signings) {
    const bool holds = fuzz::is_word_text(id, 128) && text.starts_with(first_line) && text.size() <= 32'768;
    judge(h, sign(key, id, text), holds, true, text,
          std::function([&](const std::vector<std::uint8_t>& der, std::string_view shown) {
            return fuzz::p256_verifies_der(public_key, crypto::sha256(shown), der);
          }));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 70'000) return 0;
  Host& h = host_of_runs();
  const int status = fuzz::LoopbackAnswers::status_of(data[1]);
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      if (size <= 16'385) helper_answer(h, std::span(data + 1, size - 1));
      break;
    case 1:
      challenge_answer(h, status, body);
      break;
    case 2:
      activation_answer(h, status, body);
      break;
    case 3:
      binding_journal(h, rest);
      break;
    default:
      if (data[1] % 2 == 0) {
        intent_signing(h, body);
      } else {
        text_signing(h, body);
      }
      break;
  }
  return 0;
}
