// The account operations through dispatch_request, against a real vault in
// a temporary folder: who may call what, every time window at its edges,
// the flows that span several operations, and the audited commit.

#include <gtest/gtest.h>

#include <filesystem>

#include "account-service/src/operations/service_state.hpp"
#include "account-service/tests/vault_fixtures.hpp"
#include "base/crypto/ed25519.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/writer.hpp"
#include "base/random/random.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::account_service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testdata::account;
using testdata::at;
using testdata::kChatterly;
using testdata::kDesktop;
using testdata::kSigner;

// The manual clock starts at this instant and the requests carry it as their own time, so a window
// is tested by moving one of the two away from it.
const std::string kNow = "2031-05-04T10:20:30Z";

// The platform is fixed and the signer defaults to the one the policy expects, so a test can vary
// a single field of the identity and leave the rest right.
LocalApplicationIdentity caller(std::string app, std::string instance, std::string signer = kSigner) {
  return LocalApplicationIdentity{"windows", std::move(app), std::move(instance), std::move(signer)};
}
// The policy in open() admits both applications. Their instance ids are the ones the seeded
// account lists, which is what the logout and bootstrap tests rest on; an id such as "desk-9" is
// outside that list.
const LocalApplicationIdentity kDesk = caller(kDesktop, "desk-1");
const LocalApplicationIdentity kChat = caller(kChatterly, "chat-1");

// Both helpers count from kNow, not from the clock. After clock.advance(1h) a request has to carry
// shifted_s(1h) to be current again. This one keeps milliseconds for edges finer than a second,
// the next writes whole seconds.
std::string shifted(std::chrono::nanoseconds d) { return format_rfc3339_millis(at(kNow) + d); }
std::string shifted_s(std::chrono::seconds d) { return format_rfc3339_seconds(at(kNow) + d); }

// Fixture holding one vault in a temporary folder and the service state opened over it.
// Declaration order matters: location is built from dir, and state, declared last, is destroyed
// first, while the clock and random source it points to still exist.
class Operations : public ::testing::Test {
 protected:
  testing::TempDir dir;
  ManualClock clock{at(kNow)};
  DeterministicRandom random{1};
  std::optional<crypto::Ed25519PrivateKey> actor;
  VaultLocation location{(dir.path() / "device-account-vault-v3.enc").string(), std::nullopt};
  // Not owned. open() hands the provider to the service and keeps this pointer so that on_disk()
  // can decrypt with the same keys, so use it while that state is open and not after
  // state.reset().
  MemoryVaultKeyProvider* keys = nullptr;
  std::unique_ptr<AccountServiceState> state;

  void SetUp() override {
    // A fixed seed gives the same actor key in each test, so signatures are repeatable. open()
    // registers its public half as "actor-k1", the id that sign() writes.
    actor.emplace(*crypto::Ed25519PrivateKey::from_seed(std::vector<std::uint8_t>(32, 1)));
  }

  // Writes the seed to the vault file first and then opens the service over it, so a test starts
  // from stored data as a restarted service would. A state opened earlier must be reset before
  // this is called again, or the vault is still held.
  void open(const VaultSnapshot& seed) {
    auto k = testdata::memory_keys();
    keys = k.get();
    // Has to come before the provider is moved into the inputs below: k is empty after that, and
    // the service must open the vault with the keys it was stored under.
    ASSERT_TRUE(store_vault(location, seed, *k, random));
    TrustKeyMap actor_keys;
    std::array<std::uint8_t, 32> pub{};
    std::copy(actor->public_key().bytes().begin(), actor->public_key().bytes().end(), pub.begin());
    actor_keys.emplace("actor-k1", pub);
    AccountServiceInputs in{location,   std::move(k), CallerPolicy{"windows", kSigner, {kDesktop, kChatterly}},
                            actor_keys, nullptr,      {},
                            &clock,     &random};
    auto opened = open_account_service_state(std::move(in));
    ASSERT_TRUE(opened) << opened.error().message();
    state = std::move(*opened);
  }
  // Account "a" is the selected one and "b" is not, so selecting "b" is a real change.
  void open_default() { open(testdata::snapshot_with({account("a", true), account("b")})); }

  VaultResult<IpcResponse> call(IpcRequest r, const LocalApplicationIdentity& c) {
    return dispatch_request(*state, std::move(r), c);
  }
  // "ok" or the reply code.
  std::string code(IpcRequest r, const LocalApplicationIdentity& c) {
    // Success of any kind becomes "ok", whatever the response holds. Tests that care about the
    // answer itself use call() and std::get.
    auto out = call(std::move(r), c);
    return out ? "ok" : std::string(account_service_error_code(out.error()));
  }
  // The message tells apart refusals by the check that made them. The timestamp tests need that: a
  // reply code alone would not show that the window, and not a later check, refused.
  std::string detail(IpcRequest r, const LocalApplicationIdentity& c) {
    auto out = call(std::move(r), c);
    return out ? "ok" : out.error().message();
  }
  // Reads the file itself and not state->working, so it shows what was committed. The result is
  // dereferenced unchecked: take the snapshot before a test puts a folder in the file's place.
  VaultSnapshot on_disk() { return *open_vault(location.vaultPath, *keys); }

  // The middle part names the key the service looks up in its actor keys, and the signature bytes
  // follow in base64.
  std::string sign(std::string_view text) {
    auto sig = actor->sign(crypto::as_bytes(text));
    return "Ed25519:actor-k1:" + base64_encode(std::span<const std::uint8_t>(sig));
  }

  // The issue time counts from kNow and the lifetime from the issue time: receipt("a", 30s, 100s)
  // runs from 10:21:00 to 10:22:40.
  ActorLifecycleReceipt receipt(std::string account_id, std::chrono::seconds issued = 0s,
                                std::chrono::seconds lifetime = 120s) {
    ActorLifecycleReceipt r{"quillmarsh.desktop.device-account-lifecycle-receipt.v1",
                            "receipt-1",
                            "device_account_removal",
                            account_id,
                            "enr-desk",
                            "runtime-1",
                            "actor-k1",
                            shifted_s(issued),
                            shifted_s(issued + lifetime),
                            ""};
    // The signed text is the compact JSON of the nine fields other than the signature. A field
    // added to the receipt's signed form has to be added here too, or the service computes another
    // text and refuses the receipt.
    json::Value::Object o{{"actorRuntimeId", r.actorRuntimeId}, {"actorTrustKeyId", r.actorTrustKeyId},
                          {"contract", r.contract},             {"deviceAccountId", r.deviceAccountId},
                          {"enrollmentId", r.enrollmentId},     {"expiresAt", r.expiresAt},
                          {"issuedAt", r.issuedAt},             {"operation", r.operation},
                          {"receiptId", r.receiptId}};
    r.actorSignature = sign(json::write_compact(json::Value(std::move(o))));
    return r;
  }

  // The revision is the caller's to choose, since the service takes an account's assertion only
  // when it is newer than the stored one. Change the record before passing it in: it is part of
  // what gets signed.
  ActorAccountSyncAssertion assertion(DeviceAccountRecord record, std::uint64_t revision,
                                      std::chrono::seconds issued = 0s, std::chrono::seconds lifetime = 120s) {
    ActorAccountSyncAssertion a{"quillmarsh.desktop.device-account-actor-sync.v2",
                                "assert-1",
                                "runtime-1",
                                "actor-k1",
                                revision,
                                shifted_s(issued),
                                shifted_s(issued + lifetime),
                                std::move(record),
                                ""};
    // The record goes in whole, through the same field table the service's JSON uses, so a new
    // record field enters the signed text without a change here.
    json::Value::Object o{{"actorRuntimeId", a.actorRuntimeId}, {"actorTrustKeyId", a.actorTrustKeyId},
                          {"assertionId", a.assertionId},       {"contract", a.contract},
                          {"expiresAt", a.expiresAt},           {"issuedAt", a.issuedAt},
                          {"record", json::to_value(kDeviceAccountRecord, a.record)},
                          {"revision", a.revision}};
    a.actorSignature = sign(json::write_compact(json::Value(std::move(o))));
    return a;
  }

  // Asks for account "a" with filler key material. The challenge hash is in upper case on purpose:
  // the flow test expects it back in lower case.
  BeginBootstrap begin(std::string now = kNow, std::string expires = "") {
    // An empty expiry stands for 300 s after now, 10:25:30 for kNow, which is the longest lifetime
    // accepted; the flow test shows one millisecond more being refused.
    if (expires.empty()) expires = format_rfc3339_seconds(*parse_rfc3339(now) + 300s);
    return BeginBootstrap{"a", "p256:x963:" + std::string(88, 'A'), std::string(64, 'C'), {"chatterly"}, now, expires};
  }

  // Builds a delivery that fits the request q. The target's identity, key, challenge hash and
  // expiry are copied from q into the grant, and the delivery around it repeats the ids and times,
  // so changing one side alone makes the two disagree.
  BootstrapDelivery grant_for(const LocalBootstrapRequest& q, std::string grant_id = "grant-1") {
    json::Value::Object g{
        {"contract", "quillmarsh.device-account.app-bootstrap-grant.v1"},
        {"grantId", grant_id},
        {"targetApplicationIdentity",
         json::Value(json::Value::Object{{"platform", q.targetPlatform},
                                         {"applicationId", q.targetApplicationId},
                                         {"signerIdentity", q.targetSignerIdentity}})},
        {"targetAppInstanceId", q.targetAppInstanceId},
        {"targetPublicKey", q.targetPublicKey},
        {"actorRegistrationId", "reg-a"},
        {"accountSpaceId", "as_space"},
        {"accountSpaceRevision", std::uint64_t{1}},
        {"deviceId", "family-1"},
        {"challengeHash", q.challengeHash},
        {"audience", "quillmarsh-rt-userauth"},
        {"scope", "app_bootstrap"},
        {"state", "issued"},
        {"runtimeFamilies", json::Value(json::Value::Array{json::Value("chatterly")})},
        {"issuedAt", kNow},
        {"expiresAt", q.expiresAt}};
    return BootstrapDelivery{q.requestId,
                             grant_id,
                             "a",
                             q.targetApplicationId,
                             q.targetAppInstanceId,
                             q.targetSignerIdentity,
                             "actor:device-account-bootstrap:" + grant_id,
                             json::Value(std::move(g)),
                             kNow,
                             q.expiresAt,
                             "issued",
                             std::nullopt};
  }
};

// ---- who may call what ------------------------------------------------------------

struct Row {
  const char* name;
  // A function and not a stored request, because dispatching consumes the request; it is built
  // when its row runs.
  std::function<IpcRequest()> request;
  LocalApplicationIdentity who;
  // Compared with what code() returns: "ok" or a reply code.
  std::string expected;
};

// Runs each row against a vault seeded anew, so a logout or a selection in one row has no effect
// on the next.
TEST_F(Operations, CallerByOperationTable) {
  // These three callers fail in one respect each: an application outside the policy, a wrong
  // signer, and an instance the accounts do not list. The rows then show which operations mind:
  // the unlisted desktop may select an account but may not log out of one.
  const auto stranger = caller("com.other.app", "other-1");
  const auto wrong_signer = caller(kDesktop, "desk-1", "another-signer");
  const auto unlisted = caller(kDesktop, "desk-9");
  // The negotiate rows turn on whether the offered range contains 3: 3..3 and 0..65535 do, while
  // 4..5 lies above it and 1..2 below.
  const std::vector<Row> rows = {
      {"negotiate", [] { return IpcRequest(Negotiate{3, 3}); }, kDesk, "ok"},
      {"negotiate, stranger", [] { return IpcRequest(Negotiate{3, 3}); }, stranger, "unauthorized"},
      {"negotiate, other signer", [] { return IpcRequest(Negotiate{3, 3}); }, wrong_signer, "unauthorized"},
      {"negotiate 4..5", [] { return IpcRequest(Negotiate{4, 5}); }, kDesk, "incompatible_protocol"},
      {"negotiate 1..2", [] { return IpcRequest(Negotiate{1, 2}); }, kDesk, "incompatible_protocol"},
      {"negotiate 0..65535", [] { return IpcRequest(Negotiate{0, 65535}); }, kChat, "ok"},
      {"list_accounts", [] { return IpcRequest(ListAccounts{}); }, kChat, "ok"},
      {"list_accounts, stranger", [] { return IpcRequest(ListAccounts{}); }, stranger, "unauthorized"},
      {"list_migration_accounts", [] { return IpcRequest(ListMigrationAccounts{}); }, unlisted, "ok"},
      {"describe_caller", [] { return IpcRequest(DescribeCaller{}); }, kChat, "ok"},
      {"bootstrap_disposition", [] { return IpcRequest(BootstrapDisposition{kDesktop}); }, kChat, "ok"},
      {"logout_app, owner", [] { return IpcRequest(LogoutApp{"a", kNow}); }, kDesk, "ok"},
      {"logout_app, not listed", [] { return IpcRequest(LogoutApp{"a", kNow}); }, unlisted, "unauthorized"},
      {"logout_app, other product", [] { return IpcRequest(LogoutApp{"a", kNow}); }, caller(kChatterly, "desk-1"),
       "unauthorized"},
      {"logout_app, unknown account", [] { return IpcRequest(LogoutApp{"zz", kNow}); }, kDesk, "account_unavailable"},
      {"select_account", [] { return IpcRequest(SelectAccount{"b", kNow}); }, kDesk, "ok"},
      {"select_account, not listed", [] { return IpcRequest(SelectAccount{"b", kNow}); }, unlisted, "ok"},
      {"select_account, unknown", [] { return IpcRequest(SelectAccount{"zz", kNow}); }, kDesk, "unauthorized"},
      {"remove without a signature", [] { return IpcRequest(RemoveDeviceAccount{ActorLifecycleReceipt{}, kNow}); },
       kDesk, "remote_revocation_required"},
      {"record with two request ids", [] {
         // The delivery names request "one" while the call around it names "two".
         BootstrapDelivery d;
         d.localRequestId = "one";
         return IpcRequest(RecordBootstrapDelivery{"two", d});
       }, kDesk, "grant_unavailable"},
      {"deliver_ready_bootstrap, none", [] { return IpcRequest(DeliverReadyBootstrap{kNow}); }, kChat,
       "grant_unavailable"},
      {"deliver_bootstrap, unknown", [] { return IpcRequest(DeliverBootstrap{"g", kNow}); }, kChat,
       "grant_unavailable"},
      {"reject_bootstrap, unknown", [] { return IpcRequest(RejectBootstrap{"r", kNow}); }, kDesk, "grant_unavailable"},
      {"list_pending_bootstraps", [] { return IpcRequest(ListPendingBootstraps{kNow}); }, kDesk, "ok"},
      {"synchronize, unsigned", [] { return IpcRequest(SynchronizeActorAccount{{}}); }, kDesk, "invalid_request"},
      {"describe slot", [] { return IpcRequest(DescribeFreshIdentityCredentialSlot{kNow}); }, kDesk, "ok"},
      {"describe slot, sibling", [] { return IpcRequest(DescribeFreshIdentityCredentialSlot{kNow}); }, kChat,
       "unauthorized"},
      {"close without slot", [] {
         return IpcRequest(CloseFreshIdentityOldAccess{"desk-1", "desk-2", "fic_" + std::string(48, 'a'), {}, kNow});
       }, kDesk, "account_unavailable"},
      {"revoke without binding", [] {
         return IpcRequest(RevokeKeysteadHostPresenceEnrollment{{"c", "reg-a", "khpe_x"}});
       }, kDesk, "unauthorized"},
      {"describe presence without a key", [] { return IpcRequest(DescribeKeysteadHostPresenceEnrollment{}); }, kDesk,
       "credential_unavailable"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    open_default();
    EXPECT_EQ(code(row.request(), row.who), row.expected);
    // The vault must be let go before the next row. open() assigns the new state only once it has
    // been opened, so without this the old one would still hold the vault and the opening would
    // fail as busy.
    state.reset();
  }
}

// Two ranges that both contain 3 must get the same answer, so the reply cannot depend on what the
// caller offered. Comparing the written responses covers every field that goes out.
TEST_F(Operations, NegotiateAnswersTheSameDescriptor) {
  open_default();
  auto one = call(Negotiate{2, 4}, kDesk);
  auto two = call(Negotiate{3, 3}, kDesk);
  ASSERT_TRUE(one && two);
  std::string a, b;
  write_ipc_response(a, *one);
  write_ipc_response(b, *two);
  EXPECT_EQ(a, b);
  // A capability added or withdrawn changes this count, so the number has to be updated along with
  // the protocol.
  EXPECT_EQ(std::get<AccountServiceProtocol>(*one).capabilities.size(), 11u);
}

// ---- time windows at their edges -------------------------------------------------------

TEST_F(Operations, IpcTimestampWindow) {
  open_default();
  // The edges are inclusive, 60 s behind the clock and 30 s ahead of it. The 1 ms case shows that
  // the comparison is not cut to whole seconds. The last value is the same instant as kNow and is
  // still refused, so its overlong fraction is what counts there.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {shifted(-60s), "ok"},
      {shifted(-61s), "invalid public Device Account Vault record: IPC timestamp"},
      {shifted(30s), "ok"},
      {shifted(31s), "invalid public Device Account Vault record: IPC timestamp"},
      {shifted(30s + 1ms), "invalid public Device Account Vault record: IPC timestamp"},
      {"2031-05-04T10:20:30.000000000000000000000000000000000000000000000000000000Z",
       "invalid public Device Account Vault record: IPC timestamp"},
  };
  for (const auto& [now, expected] : cases) {
    EXPECT_EQ(detail(SelectAccount{"a", now}, kDesk), expected) << now;
  }
}

TEST_F(Operations, ReceiptWindowAndRepeat) {
  // Three limits, each met and then passed: a lifetime of at most 300 s, an issue time at most 30
  // s ahead, and an expiry later than now. The last case runs from 10:18:30 to 10:20:30, which is
  // exactly now and already too late.
  const std::vector<std::tuple<std::chrono::seconds, std::chrono::seconds, std::string>> cases = {
      {0s, 300s, "ok"}, {0s, 301s, "remote_revocation_required"}, {30s, 100s, "ok"},
      {31s, 100s, "remote_revocation_required"}, {-120s, 120s, "remote_revocation_required"},  // expires == now
  };
  for (const auto& [issued, lifetime, expected] : cases) {
    // A new vault for each case: an accepted removal takes "a" away and records receipt-1 as
    // completed, and a later case would then be answered as a repeat without its window being
    // looked at.
    open_default();
    EXPECT_EQ(code(RemoveDeviceAccount{receipt("a", issued, lifetime), kNow}, kDesk), expected)
        << issued.count() << " " << lifetime.count();
    state.reset();
  }
  open_default();
  auto r = receipt("a");
  ASSERT_EQ(code(RemoveDeviceAccount{r, kNow}, kDesk), "ok");
  const auto after = on_disk();
  EXPECT_FALSE(after.accounts.contains("a"));
  EXPECT_TRUE(after.lifecycleCompletions.contains("receipt-1"));
  // A repeat answers at once, even once the receipt has expired, and writes nothing.
  clock.advance(1h);
  // The receipt ran out at 10:22:30 and it is now 11:20:30. The request time moves with the clock,
  // since kNow would by now be an hour old and outside the IPC window.
  EXPECT_EQ(code(RemoveDeviceAccount{r, shifted_s(1h)}, kDesk), "ok");
  EXPECT_EQ(on_disk().revision, after.revision);
  // The quick answer to a repeat belongs to the desktop caller; the sibling presenting the same
  // completed receipt is refused.
  EXPECT_EQ(code(RemoveDeviceAccount{r, shifted_s(1h)}, kChat), "remote_revocation_required");
  // A signature made under another key id prefix is refused.
  auto forged = receipt("b");
  forged.receiptId = "receipt-2";
  forged.actorSignature.replace(0, 16, "Ed25519:actor-k2");
  EXPECT_EQ(code(RemoveDeviceAccount{forged, shifted_s(1h)}, kDesk), "remote_revocation_required");
}

TEST_F(Operations, SyncAssertionWindowOrderAndReconciliation) {
  // The same edges as for the receipt: 30 s ahead and 300 s of lifetime pass, one second more of
  // either does not. Account "c" is unknown to the seeded vault, so an accepted assertion adds it.
  for (const auto& [issued, lifetime, expected] :
       std::vector<std::tuple<std::chrono::seconds, std::chrono::seconds, std::string>>{
           {30s, 100s, "ok"}, {31s, 100s, "invalid_actor_sync"}, {0s, 300s, "ok"}, {0s, 301s, "invalid_actor_sync"}}) {
    open_default();
    EXPECT_EQ(code(SynchronizeActorAccount{assertion(account("c"), 1, issued, lifetime)}, kDesk), expected);
    state.reset();
  }
  open_default();
  auto c = account("c", true);
  ASSERT_EQ(code(SynchronizeActorAccount{assertion(c, 1)}, kDesk), "ok");
  // A second account arrives: every flag is cleared, the user chooses again.
  auto snap = on_disk();
  EXPECT_FALSE(snap.accounts.at("a")->selected);
  // The assertion itself said "c" was selected, and that flag is not taken over either.
  EXPECT_FALSE(snap.accounts.at("c")->selected);
  EXPECT_EQ(snap.accountSyncRevisions.at("c"), 1u);
  // The stored revision is 1, and an equal one is refused: a newer assertion needs at least 2.
  EXPECT_EQ(code(SynchronizeActorAccount{assertion(c, 1)}, kDesk), "invalid_actor_sync");  // not newer
  auto moved = c;
  moved.actorEndpointId = "endpoint-2";
  const auto before = on_disk().revision;
  // The revision is new but the endpoint differs from the stored one. This refusal does write to
  // the vault: the account is marked for reconciliation and an audit event is added, in a single
  // commit. An error reply is therefore no proof that nothing changed.
  EXPECT_EQ(code(SynchronizeActorAccount{assertion(moved, 2)}, kDesk), "invalid_actor_sync");
  snap = on_disk();
  EXPECT_EQ(snap.accounts.at("c")->alignmentState, "reconciliation_required");
  EXPECT_EQ(snap.revision, before + 1);
  EXPECT_EQ(snap.audit.back().event, "actor_account_reconciliation_required");
}

// Follows one bootstrap from request to collection: the sibling opens it, the desktop lists it and
// records the delivery, the sibling collects it. The refusals tried on the way must leave the
// request usable, or the steps after them would fail.
TEST_F(Operations, BootstrapFlowAndItsWindows) {
  open_default();
  EXPECT_EQ(code(begin(kNow, format_rfc3339_millis(at(kNow) + 300s + 1ms)), kChat), "grant_unavailable");
  auto opened = call(begin(), kChat);
  ASSERT_TRUE(opened) << opened.error().message();
  const auto request = std::get<LocalBootstrapRequest>(*opened);
  EXPECT_EQ(request.sourceAppInstanceId, "desk-1");  // the desktop instance is preferred
  EXPECT_EQ(request.challengeHash, std::string(64, 'c'));
  EXPECT_EQ(request.requestId.size(), 29u);
  const auto revision = on_disk().revision;
  // Opened again: the same request, nothing stored.
  EXPECT_EQ(std::get<LocalBootstrapRequest>(*call(begin(), kChat)), request);
  // An equal revision shows that the repeat committed nothing, not merely that it gave the same
  // answer.
  EXPECT_EQ(on_disk().revision, revision);
  // While the request stands it is bound to the key it was opened with; another key for the same
  // target is neither a repeat nor a replacement.
  auto other_key = begin();
  other_key.targetPublicKey = "p256:x963:" + std::string(88, 'B');
  EXPECT_EQ(code(other_key, kChat), "grant_unavailable");

  auto pending = call(ListPendingBootstraps{kNow}, kDesk);
  ASSERT_TRUE(pending);
  // One entry after three accepted or refused calls to begin since the first: the repeat added
  // none and the other key left none behind.
  ASSERT_EQ(std::get<std::vector<LocalBootstrapRequest>>(*pending).size(), 1u);

  auto delivery = grant_for(request);
  // The delivery time window: issued 31 s ahead is refused, 30 s passes it.
  auto early = delivery;
  early.issuedAt = shifted_s(31s);
  EXPECT_EQ(detail(RecordBootstrapDelivery{request.requestId, early}, kDesk),
            "invalid public Device Account Vault record: IPC timestamp");
  auto at_edge = delivery;  // 30 s ahead passes the window (and then fails the grant's own checks)
  at_edge.issuedAt = shifted_s(30s);
  // The reply code is enough here, because it differs from the timestamp refusal. The grant inside
  // still gives kNow as its issue time, so it no longer agrees with the delivery.
  EXPECT_EQ(code(RecordBootstrapDelivery{request.requestId, at_edge}, kDesk), "grant_unavailable");
  auto expiring = delivery;
  // An expiry equal to now counts as expired.
  expiring.expiresAt = kNow;
  EXPECT_EQ(detail(RecordBootstrapDelivery{request.requestId, expiring}, kDesk),
            "invalid public Device Account Vault record: IPC timestamp");
  auto recorded = call(RecordBootstrapDelivery{request.requestId, delivery}, kDesk);
  ASSERT_TRUE(recorded) << recorded.error().message();
  EXPECT_TRUE(std::holds_alternative<Updated>(*recorded));
  // The request takes one delivery. Even the identical one is refused a second time, unlike the
  // repeats of begin and of collecting, which are answered.
  EXPECT_EQ(code(RecordBootstrapDelivery{request.requestId, delivery}, kDesk), "grant_unavailable");

  // Collected by the target, once; collecting again changes nothing.
  EXPECT_EQ(code(DeliverBootstrap{"grant-1", kNow}, kDesk), "unauthorized");
  auto first = call(DeliverReadyBootstrap{kNow}, kChat);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(std::get<BootstrapDelivery>(*first).deliveredAt, kNow);
  const auto after = on_disk().revision;
  clock.advance(5s);
  auto again = call(DeliverBootstrap{"grant-1", shifted_s(5s)}, kChat);
  ASSERT_TRUE(again);
  // Five seconds later the answer still carries the first collection's time, which is what lets a
  // target that lost the reply ask again without a write.
  EXPECT_EQ(std::get<BootstrapDelivery>(*again).deliveredAt, kNow);
  EXPECT_EQ(on_disk().revision, after);
  EXPECT_EQ(on_disk().bootstrapRequests.at(request.requestId)->state, "delivered");
}

// Two hosts of one desktop instance among 17 candidates (past the size an
// unstable sort still orders by insertion): the one stored first is named, so
// retiring the other leaves the request standing.
TEST_F(Operations, BootstrapNamesTheFirstStoredHostOfItsSource) {
  auto a = account("a", true);
  // Both desktop hosts are active and share one timestamp, so neither of those can decide between
  // them.
  a.enrollmentHosts = {EnrollmentHost{"enr-first", "desk-1", "active", "2031-05-04T10:00:00Z"},
                       EnrollmentHost{"enr-second", "desk-1", "active", "2031-05-04T10:00:00Z"},
                       EnrollmentHost{"enr-chat", "chat-1", "active", "2031-05-04T10:00:00Z"}};
  // Fifteen siblings and the two hosts of desk-1 make the 17 candidates; chat-1 is the target.
  // Numbering from 10 to 24 keeps the ids at two digits, so text order and number order agree.
  for (int i = 0; i < 15; ++i) {
    const std::string id = "other-" + std::to_string(10 + i);
    a.appInstances.push_back(AppInstance{id, kChatterly, "active", "2031-05-04T10:00:00Z"});
    a.enrollmentHosts.push_back(EnrollmentHost{"enr-" + id, id, "active", "2031-05-04T10:00:00Z"});
  }
  open(testdata::snapshot_with({a}));
  auto opened = call(begin(), kChat);
  ASSERT_TRUE(opened) << opened.error().message();
  const auto request = std::get<LocalBootstrapRequest>(*opened);
  EXPECT_EQ(request.sourceAppInstanceId, "desk-1");
  EXPECT_EQ(request.enrollmentId, "enr-first");
}

TEST_F(Operations, FreshIdentitySlotWindow) {
  open_default();
  const auto prepare = [&](std::string expires) {
    return IpcRequest(PrepareFreshIdentityCredentialSlot{"desk-1", "desk-2", kNow, expires});
  };
  // The longest life of a slot is 604800 s, seven days, inclusive; one second more is refused and
  // leaves no slot, so the next call can still prepare it.
  EXPECT_EQ(code(prepare(shifted_s(604801s)), kDesk), "unauthorized");
  auto slot = call(prepare(shifted_s(604800s)), kDesk);
  ASSERT_TRUE(slot) << slot.error().message();
  const auto revision = on_disk().revision;
  EXPECT_EQ(code(prepare(shifted_s(604800s)), kDesk), "ok");  // repeated: unchanged
  EXPECT_EQ(on_disk().revision, revision);
  // The slot already stands with another expiry. A differing request neither shortens it nor
  // counts as a repeat.
  EXPECT_EQ(code(prepare(shifted_s(600s)), kDesk), "account_choice_required");
  // Without a slot the description is unsaved, with a numeric zero offset.
  auto fresh = call(DescribeFreshIdentityCredentialSlot{"2031-05-04T12:20:30.5+02:00"}, caller(kDesktop, "desk-7"));
  ASSERT_TRUE(fresh);
  // 12:20:30.5 at +02:00 is 10:20:30.5 in UTC, half a second ahead of the clock and so inside the
  // IPC window. The answer is converted to UTC with its fraction padded to milliseconds.
  EXPECT_EQ(std::get<FreshIdentityCredentialSlotRecord>(*fresh).updatedAt, "2031-05-04T10:20:30.500+00:00");
  // Activation before any close is refused.
  EXPECT_EQ(code(ActivateFreshIdentityCredentialSlot{"desk-1", "desk-2", "fic_" + std::string(48, 'a'), kNow}, kDesk),
            "unauthorized");
}

// ---- audited commit ---------------------------------------------------------

TEST_F(Operations, AFailedStoreRestoresTheLastCommittedSnapshot) {
  open_default();
  ASSERT_EQ(code(SelectAccount{"b", kNow}, kDesk), "ok");
  const auto committed = on_disk();
  // The vault file is replaced by a folder: the next store cannot read it.
  fs::remove(location.vaultPath);
  fs::create_directory(location.vaultPath);
  EXPECT_EQ(code(SelectAccount{"a", kNow}, kDesk), "vault_unavailable");
  auto listed = call(ListAccounts{}, kDesk);
  ASSERT_TRUE(listed);
  const auto& accounts = std::get<std::vector<DeviceAccountRecord>>(*listed);
  // Listings are ordered by account id, so index 1 is "b".
  EXPECT_TRUE(accounts.at(1).selected);  // "b" is still the one
  EXPECT_EQ(state->working, committed);
  fs::remove(location.vaultPath);
  ASSERT_EQ(code(SelectAccount{"a", kNow}, kDesk), "ok");
  // The failed attempt used up no number: the first event that reaches the disk after it follows
  // the committed revision directly.
  EXPECT_EQ(on_disk().audit.back().sequence, committed.revision + 1);
}

// A failed store puts back exactly what was committed, however much the
// change touched: a vault holding a bootstrap request with its delivery (a
// grant's nested values), a lifecycle completion, sync revisions and a
// history, changed by each kind of operation in turn, each change failing.
TEST_F(Operations, EveryFailedChangeIsUndoneExactly) {
  // The steps up to the snapshot fill the vault and depend on order: the delivery needs the opened
  // request, and "c" is synchronized at revision 3 so that the change below can offer 4 as newer.
  open_default();
  auto opened = call(begin(), kChat);
  ASSERT_TRUE(opened) << opened.error().message();
  const auto request = std::get<LocalBootstrapRequest>(*opened);
  ASSERT_EQ(code(RecordBootstrapDelivery{request.requestId, grant_for(request)}, kDesk), "ok");
  ASSERT_EQ(code(RemoveDeviceAccount{receipt("b"), kNow}, kDesk), "ok");
  auto c = account("c");
  ASSERT_EQ(code(SynchronizeActorAccount{assertion(c, 3)}, kDesk), "ok");
  const VaultSnapshot committed = on_disk();
  ASSERT_EQ(state->working, committed);
  // Guards the test itself: with these parts empty, the comparisons below would say nothing about
  // restoring nested values.
  ASSERT_FALSE(committed.deliveries.empty());
  ASSERT_FALSE(committed.lifecycleCompletions.empty());

  // The vault file is replaced by a folder: every store fails.
  fs::remove(location.vaultPath);
  fs::create_directory(location.vaultPath);
  const std::vector<std::pair<const char*, std::function<IpcRequest()>>> changes = {
      {"select", [] { return IpcRequest(SelectAccount{"c", kNow}); }},
      {"deliver", [] { return IpcRequest(DeliverReadyBootstrap{kNow}); }},
      {"sync", [&] { return IpcRequest(SynchronizeActorAccount{assertion(c, 4)}); }},
      {"remove", [&] {
         auto r = receipt("c");
         r.receiptId = "receipt-2";
         return IpcRequest(RemoveDeviceAccount{r, kNow});
       }},
  };
  for (const auto& [name, change] : changes) {
    // A delivery is collected by its target, the sibling; the other changes come from the desktop.
    const auto caller = std::string_view(name) == "deliver" ? kChat : kDesk;
    EXPECT_NE(code(change(), caller), "ok") << name;
    // The state is not reopened between changes, so anything one of them left behind would also
    // show up in the comparisons after it.
    EXPECT_EQ(state->working, committed) << name;
  }
  fs::remove(location.vaultPath);
  ASSERT_EQ(code(SelectAccount{"c", kNow}, kDesk), "ok");
  EXPECT_EQ(on_disk().revision, committed.revision + 1);
}

TEST_F(Operations, AuditKeepsTheNewest512) {
  auto seed = testdata::snapshot_with({account("a", true)});
  seed.revision = 599;
  // Sequences 88 to 599 are exactly 512 events, a full history whose last number equals the seeded
  // revision. The selection adds 600 and pushes out 88, leaving 89 to 600.
  for (std::uint64_t n = 88; n <= 599; ++n) seed.audit.push_back(AuditEvent{n, "account_selected", "dav_x", kDesktop, kNow});
  open(seed);
  ASSERT_EQ(code(SelectAccount{"a", kNow}, kDesk), "ok");
  const auto snap = on_disk();
  ASSERT_EQ(snap.audit.size(), 512u);
  EXPECT_EQ(snap.audit.front().sequence, 89u);
  EXPECT_EQ(snap.audit.back().sequence, 600u);
  // The event carries a reference derived from the account id, 20 characters even for the
  // one-letter id "a", and not the id itself.
  EXPECT_EQ(snap.audit.back().accountRef, audit_account_reference("a"));
  EXPECT_EQ(snap.audit.back().accountRef.size(), 20u);
}

TEST_F(Operations, ListingsAndDisposition) {
  // Seeded out of order, with "a2" beside "a", to show that the listing sorts ids as text and puts
  // the shorter one first. No account is selected, which the disposition below needs.
  auto seed = testdata::snapshot_with({account("b"), account("a2"), account("a")});
  open(seed);
  // An instance that no account lists may still read the listing.
  auto listed = call(ListAccounts{}, caller(kDesktop, "nobody"));
  ASSERT_TRUE(listed);
  std::vector<std::string> ids;
  for (const auto& a : std::get<std::vector<DeviceAccountRecord>>(*listed)) ids.push_back(a.deviceAccountId);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "a2", "b"}));
  auto none_selected = call(BootstrapDisposition{kDesktop}, kChat);
  EXPECT_EQ(std::get<AccountBootstrapDisposition>(*none_selected).state, "account_choice_required");
  ASSERT_EQ(code(SelectAccount{"a", kNow}, kChat), "ok");
  // The sibling asks about the desktop's application, and once an account is selected the answer
  // names the desktop instance to bootstrap from.
  auto ready = std::get<AccountBootstrapDisposition>(*call(BootstrapDisposition{kDesktop}, kChat));
  EXPECT_EQ(ready.state, "ready");
  EXPECT_EQ(ready.sourceAppInstanceId, "desk-1");
  auto describe = std::get<LocalApplicationIdentity>(*call(DescribeCaller{}, kChat));
  EXPECT_EQ(describe, kChat);
}

TEST_F(Operations, ASecondServiceFindsTheVaultBusy) {
  open_default();
  // The first state stays open throughout, and that alone causes the refusal: location is the same
  // and the inputs are otherwise usable. The second service brings its own key provider, as
  // another process would.
  AccountServiceInputs in{location, testdata::memory_keys(), CallerPolicy{"windows", kSigner, {kDesktop}}, {}, nullptr,
                          {},       &clock,                   &random};
  auto second = open_account_service_state(std::move(in));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), AccountServiceErrorKind::VaultBusy);
}

}  // namespace
}  // namespace quillmarsh::account_service
