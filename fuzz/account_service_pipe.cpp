// Reads arbitrary bytes as the body of a request that reached the account
// service's pipe from an admitted caller, and answers it as the service
// does: the envelope checked against the pipe's binding, the request run by
// the service's own dispatcher against a real vault in a private folder,
// with the service's presence key on a private software TPM (the person
// approving every prompt) and a receipt key of the authentication service,
// the reply written. Where the body says "@presence-key@" or
// "@presence-key-digest@", the run's presence key or its digest goes; a
// presence-enrollment commit is answered once as it came and once with its
// receipt signed by the receipt key, so the checks behind the signature run;
// an Actor account synchronization and a device account's removal are
// answered as they came, with their assertion or receipt signed by the
// Actor's trusted key over exactly its signed members, and signed over other
// bytes. Whatever the bytes: a refused request leaves the vault file as it
// was, but for the one refusal that stores: a synchronization naming
// another identity (registration, account space, endpoint or device family)
// for an account the vault holds, which marks that account
// "reconciliation_required", revokes its live bootstrap requests and
// deliveries and commits one audit entry saying so, and changes nothing
// else (reconciliation_holds); an answered one leaves a vault that opens; the
// reply always writes; and an assertion or receipt whose signature is not over
// its own members is refused. The vault the target serves holds a live
// bootstrap request and delivery of each of its two accounts, so a
// reconciliation has one of each to revoke and one of each to leave alone.

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "account-service/src/operations/service_state.hpp"
#include "account-service/src/pipe_server.hpp"
#include "account-service/src/presence/host_presence.hpp"
#include "account-service/src/vault/vault_checks.hpp"
#include "account-service/tests/vault_fixtures.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/writer.hpp"
#include "base/random/random.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "fuzz/account_presence.hpp"
#include "fuzz/vault_rules.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/scratch_folder.hpp"
#include "tests/support/scripted_presence.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::account_service;
using fuzz::check;
namespace td = account_service::testdata;

// The binding the seeds name ("i", "n"), so a seed's envelope is admitted
// and its request reaches the dispatcher.
const PipeBinding kBinding{std::string(kPipeNamePrefix) + "fuzz", "i", "n"};
const LocalApplicationIdentity kCaller{"windows", td::kDesktop, "desk-1", td::kSigner};

struct Service {
  fuzz::ScratchFolder tpm_folder;
  std::unique_ptr<testing::Swtpm> tpm = testing::Swtpm::start(tpm_folder.root() / "tpm");
  std::unique_ptr<platform::KeyStorage> storage;
  fuzz::ScratchFolder folder;
  ManualClock clock{td::at(std::string(fuzz::kPresenceNow))};
  DeterministicRandom random{1};
  std::shared_ptr<HostPresenceProvider> presence;
  std::string presence_key;
  TrustKeyMap receipt_keys;
  TrustKeyMap actor_keys;
  std::string seed_vault;
  VaultSnapshot seed_snapshot;
  fuzz::ScratchFolder pristine_keys;  // the key folder with the presence key, as it was

  Service() {
    check(tpm != nullptr);
    storage = platform::make_key_storage(
        {tpm->tcti(), tpm_folder.root() / "keys", std::make_shared<testing::ScriptedPresenceApprover>()});
    presence = std::make_shared<HostPresenceProvider>("quillmarsh-fuzz-presence", *storage, clock, random);
    auto descriptor = presence->initialize_presence_key(kCaller);
    check(descriptor.has_value());
    presence_key = descriptor->enrollment.publicKey;
    std::array<std::uint8_t, 32> receipt{};
    const auto public_key = fuzz::presence_receipt_key().public_key().bytes();
    std::copy(public_key.begin(), public_key.end(), receipt.begin());
    receipt_keys.emplace(std::string(fuzz::kReceiptKeyId), receipt);
    std::array<std::uint8_t, 32> actor{};
    const auto actor_public = fuzz::actor_trust_key().public_key().bytes();
    std::copy(actor_public.begin(), actor_public.end(), actor.begin());
    actor_keys.emplace(std::string(fuzz::kActorTrustKeyId), actor);

    auto snapshot = td::snapshot_with({td::account("a", true), td::account("b")});
    snapshot.keysteadHostPresenceBindings.emplace(
        std::string(fuzz::kBoundRegistration),
        KeysteadHostPresenceEnrollmentBinding{std::string(fuzz::kPresenceRealm), std::string(fuzz::kPresencePrincipal),
                                              std::string(fuzz::kBoundRegistration), kCaller.platform,
                                              kCaller.applicationId, kCaller.appInstanceId, kCaller.signerIdentity,
                                              fuzz::presence_installation_key(), presence_key,
                                              std::string(fuzz::kBoundEnrollmentRef),
                                              std::string(kPresenceAssuranceClass), descriptor->custodyMechanism,
                                              descriptor->userPresenceMechanism, "2031-05-04T10:00:00Z", "active"});
    for (const char* id : {"a", "b"}) live_bootstrap(snapshot, id);
    auto keys = td::memory_keys();
    check(store_vault(location(), snapshot, *keys, random).has_value());
    auto opened = open_vault(location().vaultPath, *keys);
    check(opened.has_value());
    seed_snapshot = std::move(*opened);
    seed_vault = folder.snapshot().at("device-account-vault-v3.enc");
    std::filesystem::copy(tpm_folder.root() / "keys", pristine_keys.root() / "keys",
                          std::filesystem::copy_options::recursive);
  }
  // An input may make a new presence key: each starts from the same one.
  void restore_keys() {
    std::filesystem::remove_all(tpm_folder.root() / "keys");
    std::filesystem::copy(pristine_keys.root() / "keys", tpm_folder.root() / "keys",
                          std::filesystem::copy_options::recursive);
  }
  VaultLocation location() const { return {folder.path("device-account-vault-v3.enc"), std::nullopt}; }

  // A request from the account's desktop to its sibling application, issued,
  // and the delivery of its grant, issued, both live at the target's time.
  static void live_bootstrap(VaultSnapshot& snapshot, const std::string& account) {
    const std::string request_id = "req-" + account;
    const std::string grant_id = "grant-" + account;
    snapshot.bootstrapRequests[request_id] = LocalBootstrapRequest{
        std::string(kBootstrapRequestContract), request_id, account, "enr-desk", "desk-1", "chatterly", "windows",
        td::kChatterly, "chat-1", "signer-1", "p256:x963:" + std::string(88, 'A'), std::string(64, 'c'),
        {"chatterly"}, "issued", "2031-05-04T10:20:00Z", "2031-05-04T10:25:00Z"};
    snapshot.deliveries[grant_id] = BootstrapDelivery{
        request_id, grant_id, account, td::kChatterly, "chat-1", "signer-1",
        std::string(kActorGrantRefPrefix) + grant_id,
        json::Value(json::Value::Object{{"accountSpaceId", "as_space"}, {"accountSpaceRevision", std::uint64_t{1}}}),
        "2031-05-04T10:20:00Z", "2031-05-04T10:25:00Z", "issued", std::nullopt};
  }
};

Service& service() {
  static Service s;
  return s;
}

std::string replaced(std::string text, std::string_view word, std::string_view by) {
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + by.size())) {
    text.replace(at, word.size(), by);
  }
  return text;
}

// The identity of a device account, which a synchronization may not change
// for an account the vault holds: its identifier, registration, account
// space, endpoint and device family.
bool same_identity(const DeviceAccountRecord& a, const DeviceAccountRecord& b) {
  return a.deviceAccountId == b.deviceAccountId && a.actorRegistrationId == b.actorRegistrationId &&
         a.actorAccountSpaceId == b.actorAccountSpaceId && a.actorEndpointId == b.actorEndpointId &&
         a.deviceFamilyId == b.deviceFamilyId;
}

// A request or delivery that still stands: issued, pending or delivered.
bool is_live(std::string_view state) { return state == "issued" || state == "pending" || state == "delivered"; }

// The requests or deliveries after a reconciliation of the account: those
// `gone` (pruned at the commit) no longer there, the live ones of the account
// revoked, every other one as it was, and no other.
template <class T, class Gone>
bool members_reconciled(const SharedMemberMap<T>& was, const SharedMemberMap<T>& now, const std::string& account,
                        Gone gone) {
  std::size_t kept = 0;
  for (const auto& [key, member] : was) {
    const auto found = now.find(key);
    if (gone(*member)) {
      if (found != now.end()) return false;
      continue;
    }
    T expected = *member;
    if (expected.deviceAccountId == account && is_live(expected.state)) expected.state = "revoked";
    if (found == now.end() || !(*found->second == expected)) return false;
    ++kept;
  }
  return now.size() == kept;
}

// The account reference an audit entry records: "dav_" and the first 12
// bytes of the text's SHA-256 in unpadded URL-safe base64.
std::string account_reference(std::string_view text) {
  const auto digest = crypto::sha256(text);
  return "dav_" + base64url_encode(std::span<const std::uint8_t>(digest.data(), 12));
}

std::string sync_signed_text(const ActorAccountSyncAssertion& a);

// The Actor's Ed25519 signature of the text under the trusted key, checked
// by OpenSSL: "Ed25519:", the key's id, ":" and 64 bytes in canonical
// standard base64.
bool actor_signed_over(std::string_view signature, std::string_view text) {
  const std::string prefix = "Ed25519:" + std::string(fuzz::kActorTrustKeyId) + ":";
  if (!signature.starts_with(prefix)) return false;
  const std::string_view encoded = signature.substr(prefix.size());
  auto bytes = base64_decode(encoded);
  if (!bytes || bytes->size() != 64 || base64_encode(*bytes) != encoded) return false;
  const auto& key = fuzz::actor_trust_key().public_key().bytes();
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), bytes->data(), bytes->size(), reinterpret_cast<const unsigned char*>(text.data()),
                          text.size()) == 1;
}

// Every rule a synchronization's assertion must hold before the service may
// decide on it, against the vault it came to and the service's time: a
// registry record by the record's rules; its contract, identifiers, a
// revision of at least 1 and past the account's last one, a signature of at
// most 512 characters and times of 1 to 64 characters; issued at most 30 s
// ahead of now, expiring after now and after its issue and at most 300 s
// after it; no lower account space revision for an account held in the same
// space; and signed by the trusted Actor key over its own members.
bool sync_may_be_decided(const Service& s, const ActorAccountSyncAssertion& a) {
  namespace rules = fuzz::vault;
  const auto issued = rules::vault_time(a.issuedAt);
  const auto expires = rules::vault_time(a.expiresAt);
  const UtcTime now = s.clock.now();
  if (!rules::account_holds(a.record) || a.contract != "quillmarsh.desktop.device-account-actor-sync.v2" ||
      !rules::is_identifier(a.assertionId) || !rules::is_identifier(a.actorRuntimeId) ||
      !rules::is_identifier(a.actorTrustKeyId) || a.revision < 1 || a.actorSignature.size() > 512 || !issued ||
      !expires || *issued > now + std::chrono::seconds(30) || !(*expires > now) || !(*expires > *issued) ||
      *expires - *issued > std::chrono::seconds(300)) {
    return false;
  }
  const VaultSnapshot& was = s.seed_snapshot;
  const std::string& id = a.record.deviceAccountId;
  if (const auto last = was.accountSyncRevisions.find(id); last != was.accountSyncRevisions.end() &&
                                                            !(last->second < a.revision)) {
    return false;
  }
  if (const auto held = was.accounts.find(id); held != was.accounts.end() &&
                                               held->second->actorAccountSpaceId == a.record.actorAccountSpaceId &&
                                               held->second->actorAccountSpaceRevision >
                                                   a.record.actorAccountSpaceRevision) {
    return false;
  }
  return a.actorTrustKeyId == fuzz::kActorTrustKeyId && actor_signed_over(a.actorSignature, sync_signed_text(a));
}

// The one refusal that leaves a change behind, whole: a synchronization that
// holds every rule above, refused as invalid, whose record names an account the vault held under
// another identity leaves the vault as it was but that the account's
// alignment is "reconciliation_required", its live requests and deliveries
// "revoked", the requests and deliveries that expired by the assertion's
// issue time gone (with the deliveries of a request gone), one audit entry
// "actor_account_reconciliation_required" added for it (numbered with the
// revision, now one higher, by the caller, at the assertion's issue time);
// its synchronization revisions are those it had.
bool reconciliation_holds(const Service& s, std::string_view body, const AccountServiceError& refusal) {
  if (refusal.kind() != AccountServiceErrorKind::InvalidActorSync) return false;
  auto envelope = read_request_envelope(body);
  if (!envelope) return false;
  const auto* sync = std::get_if<SynchronizeActorAccount>(&envelope->request);
  if (sync == nullptr || !sync_may_be_decided(s, sync->assertion)) return false;
  const VaultSnapshot& was = s.seed_snapshot;
  const std::string& id = sync->assertion.record.deviceAccountId;
  const auto held = was.accounts.find(id);
  if (held == was.accounts.end() || same_identity(*held->second, sync->assertion.record)) return false;
  const auto at = parse_rfc3339(sync->assertion.issuedAt);
  if (!at) return false;
  const auto expired = [&](const std::string& text) {
    const auto t = parse_rfc3339(text);
    return !t || !(*t > *at);
  };
  auto keys = td::memory_keys();
  auto opened = open_vault(s.location().vaultPath, *keys);
  if (!opened) return false;
  const VaultSnapshot& now = *opened;

  if (now.accounts.size() != was.accounts.size()) return false;
  for (const auto& [key, account] : was.accounts) {
    const auto found = now.accounts.find(key);
    if (found == now.accounts.end()) return false;
    DeviceAccountRecord expected = *account;
    if (key == id) expected.alignmentState = "reconciliation_required";
    if (!(*found->second == expected)) return false;
  }
  const auto request_gone = [&](const LocalBootstrapRequest& r) { return expired(r.expiresAt); };
  const auto delivery_gone = [&](const BootstrapDelivery& d) {
    const auto request = was.bootstrapRequests.find(d.localRequestId);
    return expired(d.expiresAt) || (request != was.bootstrapRequests.end() && expired(request->second->expiresAt));
  };
  if (!members_reconciled(was.bootstrapRequests, now.bootstrapRequests, id, request_gone) ||
      !members_reconciled(was.deliveries, now.deliveries, id, delivery_gone)) {
    return false;
  }
  const bool one_entry = now.audit.size() == was.audit.size() + 1 &&
                         std::equal(was.audit.begin(), was.audit.end(), now.audit.begin()) &&
                         now.audit.back() == AuditEvent{was.revision + 1, "actor_account_reconciliation_required",
                                                        account_reference(id), kCaller.applicationId,
                                                        sync->assertion.issuedAt};
  return one_entry && now.revision == was.revision + 1 && now.accountSyncRevisions == was.accountSyncRevisions &&
         now.schemaVersion == was.schemaVersion && now.lifecycleCompletions == was.lifecycleCompletions &&
         now.keysteadHostPresenceBindings == was.keysteadHostPresenceBindings &&
         now.freshIdentityCredentialSlots == was.freshIdentityCredentialSlots && now.migration == was.migration &&
         now.legacyLineage == was.legacyLineage;
}

// Whether the service refused the request.
bool serve(Service& s, std::string_view body) {
  // Every input starts from the same vault and presence key, so a stored
  // change of one input does not steer the next.
  s.restore_keys();
  s.folder.clear();
  s.folder.write("device-account-vault-v3.enc",
                 std::span(reinterpret_cast<const std::uint8_t*>(s.seed_vault.data()), s.seed_vault.size()),
                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto opened = open_account_service_state(AccountServiceInputs{
      s.location(), td::memory_keys(), CallerPolicy{"windows", td::kSigner, {td::kDesktop, td::kChatterly}},
      s.actor_keys, s.presence, s.receipt_keys, &s.clock, &s.random});
  check(opened.has_value());
  auto& state = **opened;

  const auto before = s.folder.snapshot();
  const Dispatcher dispatch = [&](IpcRequest request, const LocalApplicationIdentity& caller) {
    return dispatch_request(state, std::move(request), caller);
  };
  ReplyPlan plan = answer_request_body(body, kBinding, kCaller, dispatch);

  if (const auto* refusal = std::get_if<AccountServiceError>(&plan.outcome)) {
    check(s.folder.snapshot() == before || reconciliation_holds(s, body, *refusal));
  } else {
    auto keys = td::memory_keys();
    check(open_vault(s.location().vaultPath, *keys).has_value());
  }
  const auto reply =
      write_reply(kBinding.installationIdentity, kBinding.serverNonce, plan.requestNonce, plan.outcome);
  check(!reply.empty());
  return std::holds_alternative<AccountServiceError>(plan.outcome);
}

// The Actor's signature over a text: "Ed25519:", the key id, ":" and the
// standard base64 of the signature.
std::string actor_signature(std::string_view text) {
  return "Ed25519:" + std::string(fuzz::kActorTrustKeyId) + ":" +
         base64_encode(fuzz::actor_trust_key().sign(crypto::as_bytes(text)));
}

// The members an account synchronization's assertion signs: all but the
// signature, keys in byte order, compact.
std::string sync_signed_text(const ActorAccountSyncAssertion& a) {
  return json::write_compact(json::Value(json::Value::Object{{"actorRuntimeId", a.actorRuntimeId},
                                                             {"actorTrustKeyId", a.actorTrustKeyId},
                                                             {"assertionId", a.assertionId},
                                                             {"contract", a.contract},
                                                             {"expiresAt", a.expiresAt},
                                                             {"issuedAt", a.issuedAt},
                                                             {"record", json::to_value(kDeviceAccountRecord, a.record)},
                                                             {"revision", json::Value(a.revision)}}));
}

// The members a lifecycle receipt signs: the nine other than the signature,
// keys in byte order, compact.
std::string receipt_signed_text(const ActorLifecycleReceipt& r) {
  return json::write_compact(json::Value(json::Value::Object{{"actorRuntimeId", r.actorRuntimeId},
                                                             {"actorTrustKeyId", r.actorTrustKeyId},
                                                             {"contract", r.contract},
                                                             {"deviceAccountId", r.deviceAccountId},
                                                             {"enrollmentId", r.enrollmentId},
                                                             {"expiresAt", r.expiresAt},
                                                             {"issuedAt", r.issuedAt},
                                                             {"operation", r.operation},
                                                             {"receiptId", r.receiptId}}));
}

// A synchronization or a removal served signed by the trusted key over its
// own members, and over other bytes, which the service must refuse.
void actor_signed(Service& s, WindowsIpcRequestEnvelope envelope) {
  std::string* signature = nullptr;
  std::string text;
  if (auto* sync = std::get_if<SynchronizeActorAccount>(&envelope.request)) {
    sync->assertion.actorTrustKeyId = std::string(fuzz::kActorTrustKeyId);
    signature = &sync->assertion.actorSignature;
    text = sync_signed_text(sync->assertion);
  } else if (auto* removal = std::get_if<RemoveDeviceAccount>(&envelope.request)) {
    removal->receipt.actorTrustKeyId = std::string(fuzz::kActorTrustKeyId);
    signature = &removal->receipt.actorSignature;
    text = receipt_signed_text(removal->receipt);
  } else {
    return;
  }
  *signature = actor_signature(text);
  (void)serve(s, write_request_envelope(envelope));
  *signature = actor_signature(text + " ");
  check(serve(s, write_request_envelope(envelope)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Service& s = service();
  std::string body(reinterpret_cast<const char*>(data), size);
  body = replaced(std::move(body), fuzz::kPresenceKeyDigestWord, digest_text(s.presence_key));
  body = replaced(std::move(body), fuzz::kPresenceKeyWord, s.presence_key);
  (void)serve(s, body);

  // A commit again, its receipt signed over exactly its own text.
  auto envelope = read_request_envelope(body);
  if (!envelope) return 0;
  actor_signed(s, *envelope);
  auto* commit = std::get_if<CommitKeysteadHostPresenceEnrollment>(&envelope->request);
  if (commit == nullptr) return 0;
  commit->request.receipt.authorityKeyId = std::string(fuzz::kReceiptKeyId);
  const std::string text = build_enrollment_receipt_text(commit->request);
  commit->request.receipt.authoritySignature = base64_encode(fuzz::presence_receipt_key().sign(crypto::as_bytes(text)));
  (void)serve(s, write_request_envelope(*envelope));
  return 0;
}
