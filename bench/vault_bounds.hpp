#pragma once

// A vault's bootstrap requests, deliveries and audit history filled to the
// bounds the service keeps, for the benchmarks that change a vault at its
// bounds (its accounts already there, named "account-<n>").

#include <cstdint>
#include <optional>
#include <string>

#include "account-service/src/vault/vault_checks.hpp"
#include "account-service/src/vault/vault_records.hpp"
#include "base/json/value.hpp"

namespace quillmarsh::bench {

// As many requests as the service keeps, the accounts taken in turn, each
// from `source`'s enrollment host `enrollment` for the sibling application,
// made at `at` and expiring at `expires`; and for each its delivery, the
// grant issued for it.
inline void fill_bootstrap_bounds(account_service::VaultSnapshot& s, const std::string& enrollment,
                                  const std::string& source, const std::string& at, const std::string& expires) {
  using namespace account_service;
  static_assert(kMaxDeliveries == kMaxBootstrapRequests, "a delivery for each request fills both");
  for (std::size_t i = 0; i < kMaxBootstrapRequests; ++i) {
    const DeviceAccountRecord& a = *s.accounts.at("account-" + std::to_string(i % s.accounts.size()));
    LocalBootstrapRequest q{"quillmarsh.desktop.local-app-bootstrap-request.v1",
                            "dlbr_request_" + std::to_string(i),
                            a.deviceAccountId,
                            enrollment,
                            source,
                            "chatterly",
                            "windows",
                            "com.tarnwick.desktop.chatterly",
                            "chat-1",
                            "signer-1",
                            "p256:x963:" + std::string(88, 'A'),
                            std::string(64, 'c'),
                            {"chatterly"},
                            "issued",
                            at,
                            expires};
    const std::string grant = "grant-" + std::to_string(i);
    json::Value::Object g{{"contract", "quillmarsh.device-account.app-bootstrap-grant.v1"},
                          {"grantId", grant},
                          {"accountSpaceId", a.actorAccountSpaceId},
                          {"accountSpaceRevision", a.actorAccountSpaceRevision},
                          {"challengeHash", q.challengeHash},
                          {"targetPublicKey", q.targetPublicKey},
                          {"audience", "quillmarsh-rt-userauth"},
                          {"scope", "app_bootstrap"}};
    s.deliveries[grant] = BootstrapDelivery{q.requestId, grant, a.deviceAccountId, q.targetApplicationId,
                                            q.targetAppInstanceId, q.targetSignerIdentity,
                                            "actor:device-account-bootstrap:" + grant, json::Value(std::move(g)), at,
                                            q.expiresAt, "issued", std::nullopt};
    s.bootstrapRequests[q.requestId] = std::move(q);
  }
}

// A full audit history ending at the snapshot's revision, every entry made
// at `at`.
inline void fill_audit_history(account_service::VaultSnapshot& s, const std::string& at) {
  using namespace account_service;
  s.audit.clear();
  for (std::uint64_t n = s.revision - kMaxAuditEvents + 1; n <= s.revision; ++n) {
    s.audit.push_back(AuditEvent{n, "bootstrap_delivered", "dav_abcdefghijklmnop", "com.tarnwick.desktop.chatterly", at});
  }
}

}  // namespace quillmarsh::bench
