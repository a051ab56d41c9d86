// Vault snapshots that hold an account, bootstrap requests and a delivery,
// as the service writes them, so that the vault target reads and writes
// each kind of member from its first run: the requests stand on the open
// request's expiry (open one second after the target's moment, not at it)
// and the delivery's grant on its bound (16384 bytes of compact text taken,
// one more refused). Beside them the same texts with a member that does not
// read, and with a bad field after the members, so that the members already
// read are let go as a failed read lets them go.

#include <string>
#include <utility>

#include "account-service/src/vault/vault_checks.hpp"
#include "account-service/tests/vault_fixtures.hpp"
#include "base/json/writer.hpp"
#include "fuzz/account_presence.hpp"
#include "fuzz/seeds/seed_writer.hpp"

namespace quillmarsh::fuzz {
namespace {

using namespace account_service;

LocalBootstrapRequest request(std::string id, std::string state, std::string expires) {
  return LocalBootstrapRequest{std::string(kBootstrapRequestContract), std::move(id), "a", "enr-desk", "desk-1",
                               "chatterly", "windows", testdata::kChatterly, "chat-1", "signer-1",
                               "p256:x963:" + std::string(88, 'A'), std::string(64, 'c'), {"chatterly"},
                               std::move(state), "2031-05-04T10:00:00Z", std::move(expires)};
}

BootstrapDelivery delivery(std::string grant, json::Value actor_grant) {
  return BootstrapDelivery{"req-1", grant, "a", testdata::kChatterly, "chat-1", "signer-1",
                           std::string(kActorGrantRefPrefix) + grant, std::move(actor_grant),
                           "2031-05-04T10:00:00Z", "2031-05-04T10:05:00Z", "revoked", std::nullopt};
}

// {"note":"\u0001\"xx...x"}: 11 bytes around the text, 8 for its escapes.
json::Value grant_of_length(std::size_t length) {
  return json::Value(json::Value::Object{{"note", "\x01\"" + std::string(length - 19, 'x')}});
}

// The target's moment is 2031-05-04T10:05:00Z: "req-1" expires at it (not
// open), "req-2" one second after it (open).
VaultSnapshot with_members(json::Value actor_grant) {
  VaultSnapshot s = testdata::snapshot_with({testdata::account("a", true)});
  s.bootstrapRequests["req-1"] = request("req-1", "revoked", "2031-05-04T10:05:00Z");
  s.bootstrapRequests["req-2"] = request("req-2", "issued", "2031-05-04T10:05:01Z");
  s.bootstrapRequests["req-3"] = request("req-3", "issued", "2031-05-04T10:05:00Z");
  s.deliveries["grant-1"] = delivery("grant-1", std::move(actor_grant));
  return s;
}

std::string replaced(std::string text, std::string_view what, std::string_view with) {
  const auto at = text.find(what);
  require(at != std::string::npos, "vault seed: no place to change");
  text.replace(at, what.size(), with);
  return text;
}

// An account whose app instances, hosts, presence binding and slots give
// the service's record rules something to tell apart: a revoked app
// instance, two active hosts of one app instance, a host of the desktop, a
// binding of the desktop's app instance and a slot whose candidate another
// app instance's slot claims; and a pending account with a request of its
// own.
VaultSnapshot varied() {
  VaultSnapshot s = with_members(json::Value(json::Value::Object{{"accountSpaceId", "as_space"},
                                                                  {"accountSpaceRevision", std::uint64_t{1}}}));
  s.accounts.at("a").change([](DeviceAccountRecord& r) {
    r.appInstances.push_back(AppInstance{"old-1", testdata::kChatterly, "revoked", "2031-05-04T10:00:00Z"});
    r.enrollmentHosts.push_back(EnrollmentHost{"enr-chat-2", "chat-1", "active", "2031-05-04T10:00:00Z"});
    r.enrollmentHosts.push_back(EnrollmentHost{"enr-old", "old-1", "revoked", "2031-05-04T10:00:00Z"});
  });
  // An account that is not aligned, with a request that would be open for
  // it were it aligned: it serves no request.
  DeviceAccountRecord pending = testdata::account("b");
  pending.alignmentState = "pending";
  s.accounts["b"] = pending;
  LocalBootstrapRequest waiting = request("req-b", "issued", "2031-05-04T10:05:01Z");
  waiting.deviceAccountId = "b";
  s.bootstrapRequests["req-b"] = waiting;
  s.keysteadHostPresenceBindings.emplace(
      "registration-1",
      KeysteadHostPresenceEnrollmentBinding{"realm-a", "principal-1", "registration-1", "linux",
                                            std::string(testdata::kDesktop), "desk-1", "signer-1",
                                            presence_installation_key(), presence_host_key(),
                                            "khpe_0123456789abcdef0123456789abcdef0123456789abcdef",
                                            "desktop_account_service_local_user_presence",
                                            "linux_tpm2_p256_non_exportable", "linux_polkit_pam_one_use",
                                            "2031-05-04T10:00:00Z", "active"});
  s.freshIdentityCredentialSlots.emplace(
      "desk-1", FreshIdentityCredentialSlotRecord{"quillmarsh.desktop.logical-credential-slot.v1", "desk-1", "desk-1",
                                                  "desk-2", "2031-05-04T11:00:00Z", "", "2031-05-04T10:00:00Z"});
  s.freshIdentityCredentialSlots.emplace(
      "chat-1", FreshIdentityCredentialSlotRecord{"quillmarsh.desktop.logical-credential-slot.v1", "chat-1", "desk-2",
                                                  "", "", "", "2031-05-04T10:00:00Z"});
  return s;
}

void vault_members(SeedWriter& out) {
  const std::string varied_text = serialize_vault_snapshot(varied());
  require(read_vault_plaintext(varied_text).has_value(), "vault seed: the varied snapshot does not read");
  out.write("vault", "members-varied", varied_text);
  const std::string members = serialize_vault_snapshot(with_members(json::Value(json::Value::Object{{"grantId", "g"}})));
  require(read_vault_plaintext(members).has_value(), "vault seed: the snapshot with members does not read");
  out.write("vault", "members", members);
  const std::string taken = serialize_vault_snapshot(with_members(grant_of_length(16384)));
  require(read_vault_plaintext(taken).has_value(), "vault seed: the grant at its bound does not read");
  out.write("vault", "members-grant-16384-taken", taken);
  const std::string refused = serialize_vault_snapshot(with_members(grant_of_length(16385)));
  require(!read_vault_plaintext(refused).has_value(), "vault seed: the grant past its bound reads");
  out.write("vault", "members-grant-16385-refused", refused);
  // A bad field after every member has read, and a delivery that does not
  // read after the accounts have.
  out.write("vault", "members-bad-audit", replaced(members, "\"audit\":[", "\"audit\":[7,"));
  out.write("vault", "members-bad-delivery", replaced(members, "\"grantId\":\"grant-1\"", "\"grantId\":7"));
  out.write("vault", "members-bad-request", replaced(members, "\"requestId\":\"req-3\"", "\"requestId\":7"));

  // A request's and a delivery's own rules, each on its bound: taken at it,
  // refused one past.
  const auto bound = [&](const std::string& name, bool reads, auto bend) {
    VaultSnapshot s = with_members(json::Value(json::Value::Object{{"grantId", "g"}}));
    bend(s);
    const std::string text = serialize_vault_snapshot(s);
    require(read_vault_plaintext(text).has_value() == reads, "vault seed: a bound seed reads otherwise: " + name);
    out.write("vault", "members-" + name + (reads ? "-taken" : "-refused"), text);
  };
  const auto on_request = [&](const std::string& name, bool reads, auto edit) {
    bound(name, reads, [&](VaultSnapshot& s) { s.bootstrapRequests.at("req-2").change(edit); });
  };
  const auto on_delivery = [&](const std::string& name, bool reads, auto edit) {
    bound(name, reads, [&](VaultSnapshot& s) { s.deliveries.at("grant-1").change(edit); });
  };
  on_request("families-8", true, [](LocalBootstrapRequest& r) { r.runtimeFamilies.assign(8, "chatterly"); });
  on_request("families-9", false, [](LocalBootstrapRequest& r) { r.runtimeFamilies.assign(9, "chatterly"); });
  on_request("key-text-32", true,
             [](LocalBootstrapRequest& r) { r.targetPublicKey = "p256:x963:" + std::string(22, 'A'); });
  on_request("key-text-31", false,
             [](LocalBootstrapRequest& r) { r.targetPublicKey = "p256:x963:" + std::string(21, 'A'); });
  on_request("challenge-upper-case", true, [](LocalBootstrapRequest& r) { r.challengeHash = std::string(64, 'C'); });
  on_request("challenge-63", false, [](LocalBootstrapRequest& r) { r.challengeHash = std::string(63, 'c'); });
  on_request("created-as-it-expires", false, [](LocalBootstrapRequest& r) { r.createdAt = r.expiresAt; });
  on_delivery("grant-ref-31", true, [](BootstrapDelivery& d) { d.actorGrantRef = std::string(kActorGrantRefPrefix); });
  on_delivery("grant-ref-other-prefix", false, [](BootstrapDelivery& d) {
    d.actorGrantRef = "actor:device-account-bootstrop:grant-1";
  });
  on_delivery("delivered-a-second-before-expiry", true, [](BootstrapDelivery& d) {
    d.deliveredAt = "2031-05-04T10:04:59Z";
  });
  on_delivery("delivered-at-expiry", false, [](BootstrapDelivery& d) { d.deliveredAt = "2031-05-04T10:05:00Z"; });
  on_delivery("delivered-before-issue", false, [](BootstrapDelivery& d) { d.deliveredAt = "2031-05-04T09:59:59Z"; });
  on_delivery("grant-naming-a-secret", false, [](BootstrapDelivery& d) {
    d.actorGrant = json::Value(json::Value::Object{{"note", json::Value(json::Value::Object{{"Private_Key", "x"}})}});
  });
}

const SeedMaker kVaultMembers{vault_members};

}  // namespace
}  // namespace quillmarsh::fuzz
