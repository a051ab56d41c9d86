/*
 * Checks how account records are judged by status, identity and expiry, and how the source of a
 * bootstrap is picked from them. Records are built in memory and handed straight to the
 * predicates. The ordering tests chain three of these: the products of active app instances feed
 * both the pairwise comparison and the candidate list, which also drops the caller's own instance.
 * In several tests a row edits what the previous row left behind, so the order of the rows
 * matters.
 */
#include "account-service/src/record_predicates.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json/reader.hpp"

namespace quillmarsh::account_service {
namespace {

const LocalApplicationIdentity kCaller{"windows", "com.tarnwick.desktop.quillmarsh", "me", "inst"};

AppInstance app(std::string id, std::string product, std::string status) {
  return AppInstance{std::move(id), std::move(product), std::move(status), "t"};
}
EnrollmentHost host(std::string enrollment, std::string id, std::string state) {
  return EnrollmentHost{std::move(enrollment), std::move(id), std::move(state), "t"};
}

TEST(AppInstanceRules, Table) {
  EXPECT_FALSE(has_inactive_app_instance({}, "me"));
  EXPECT_FALSE(has_conflicting_app_instance({}, kCaller));
  const std::vector<AppInstance> none;
  EXPECT_TRUE(active_app_instance_products(none).empty());
  // Both rows name the caller's own application, so the conflict doesn't depend on a differing
  // product; the next row shows that a single active row with another product is enough.
  EXPECT_TRUE(has_conflicting_app_instance(
      {app("me", kCaller.applicationId, "active"), app("me", kCaller.applicationId, "suspended")}, kCaller));
  EXPECT_TRUE(has_conflicting_app_instance({app("me", "com.tarnwick.desktop.chatterly", "active")}, kCaller));
  // Status is compared with case: "Active" counts as inactive, while "active" doesn't.
  EXPECT_TRUE(has_inactive_app_instance({app("me", "p", "Active")}, "me"));
  EXPECT_FALSE(has_inactive_app_instance({app("me", "p", "active")}, "me"));
  // Instance x is listed twice and the later row wins, giving P2; y is dropped because its status
  // isn't "active". Three rows therefore leave one entry.
  const std::vector<AppInstance> instances = {app("x", "P1", "active"), app("x", "P2", "active"), app("y", "Q", "gone")};
  auto products = active_app_instance_products(instances);
  EXPECT_EQ(products.size(), 1u);
  EXPECT_EQ(products.at("x"), "P2");
}

TEST(EnrollmentHostRules, Table) {
  const std::vector<EnrollmentHost> hosts = {host("e1", "a", "revoked"), host("e2", "b", "active"),
                                             host("e3", "b", "active")};
  // Mere existence ignores the state, so the revoked e1 is found here but fails the active check
  // below.
  EXPECT_TRUE(has_enrollment_host(hosts, "e1"));
  EXPECT_FALSE(has_active_enrollment_host(hosts, "e1", "a"));
  EXPECT_TRUE(has_active_enrollment_host(hosts, "e2", "b"));
  // Hosts e2 and e3 share instance b and collapse into one element; a's single host is revoked, so
  // a is absent.
  EXPECT_EQ(active_host_app_instance_ids(hosts), (std::set<std::string_view>{"b"}));
  const std::vector<EnrollmentHost> no_hosts;
  EXPECT_TRUE(active_host_app_instance_ids(no_hosts).empty());
}

TEST(SourceOrdering, DesktopFirstThenBytesThenStoredOrder) {
  // By bytes "a" would come before "b", so b can win here by its desktop product alone.
  std::map<std::string_view, std::string_view> products = {{"b", "com.tarnwick.desktop.quillmarsh"}, {"a", "other"}};
  EXPECT_TRUE(bootstrap_source_precedes(products, host("1", "b", "active"), host("2", "a", "active")));
  // With equal products the instance ids decide by bytes: "a" precedes its extension "ab", and
  // "ab" precedes "b" despite being longer.
  products = {{"a", "x"}, {"ab", "x"}, {"b", "x"}};
  EXPECT_TRUE(bootstrap_source_precedes(products, host("1", "a", "active"), host("2", "ab", "active")));
  EXPECT_TRUE(bootstrap_source_precedes(products, host("1", "ab", "active"), host("2", "b", "active")));
  const std::vector<EnrollmentHost> same = {host("first", "a", "active"), host("second", "a", "active")};
  auto two = bootstrap_source_candidates(same, products, "me");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0]->enrollmentId, "first");
}

// What begin_bootstrap names comes from this list, so the rows go through it:
// more than 16 candidates, where an unstable sort no longer keeps the stored
// order of hosts that compare equal.
TEST(SourceOrdering, CandidatesKeepTheStoredOrderOfEqualHosts) {
  constexpr std::string_view kDesktop = "com.tarnwick.desktop.quillmarsh";
  // At three hosts per group these sizes give 3, 9, 27, 51 and 120 candidates, on both sides of
  // the 16 mentioned above.
  for (std::size_t groups : {1u, 3u, 9u, 17u, 40u}) {
    std::vector<AppInstance> instances = {app("me", std::string(kDesktop), "active")};
    std::vector<EnrollmentHost> hosts;
    // Each app instance holds several hosts, stored interleaved and in
    // descending id order; every other instance is a desktop one.
    for (std::size_t g = 0; g < groups; ++g) {
      // The numbers run from 101 to 140, three digits throughout, so byte order of the ids agrees
      // with numeric order.
      const std::string id = "inst-" + std::to_string(100 + groups - g);
      instances.push_back(app(id, g % 2 ? std::string(kDesktop) : "com.tarnwick.desktop.chatterly", "active"));
    }
    for (std::size_t round = 0; round < 3; ++round) {
      for (std::size_t g = 0; g < groups; ++g) {
        const std::string id = "inst-" + std::to_string(100 + groups - g);
        hosts.push_back(host("enr-" + id + "-" + std::to_string(round), id, "active"));
      }
    }
    // This host and the next two must be filtered out: the caller's own, a revoked host on an
    // active instance, and an active host on a revoked instance. For 3 groups, 12 hosts go in and
    // 9 come out.
    hosts.push_back(host("enr-own", "me", "active"));
    hosts.push_back(host("enr-revoked", "inst-" + std::to_string(100 + groups), "revoked"));
    instances.push_back(app("gone", "com.tarnwick.desktop.chatterly", "revoked"));
    hosts.push_back(host("enr-gone", "gone", "active"));
    const auto products = active_app_instance_products(instances);
    const auto sorted = bootstrap_source_candidates(hosts, products, "me");
    ASSERT_EQ(sorted.size(), 3 * groups) << groups;
    for (std::size_t i = 1; i < sorted.size(); ++i) {
      const EnrollmentHost& a = *sorted[i - 1];
      const EnrollmentHost& b = *sorted[i];
      EXPECT_FALSE(bootstrap_source_precedes(products, b, a)) << groups << " at " << i;
      // The round number is the one-digit end of the enrollment id, so within an instance
      // ascending ids mean stored order.
      if (a.appInstanceId == b.appInstanceId) {
        EXPECT_LT(a.enrollmentId, b.enrollmentId) << groups << ": " << a.enrollmentId << " after " << b.enrollmentId;
      }
    }
    // The source: the first host stored of the lowest desktop app instance.
    const std::string first_desktop = "inst-" + std::to_string(100 + groups - (groups % 2 ? groups - 2 : groups - 1));
    // The lowest desktop id belongs to the highest odd g: 3 groups give g = 1 and inst-102, 40
    // give g = 39 and inst-101. A single group has no desktop instance among its candidates, so
    // there is nothing to compare.
    if (groups > 1) {
      EXPECT_EQ(sorted.front()->enrollmentId, "enr-" + first_desktop + "-0") << groups;
    }
  }
}

TEST(OpenBootstrapRequest, ExpiryIsStrictAndComparedAsInstants) {
  const UtcTime now = *parse_rfc3339("2026-01-01T10:00:00Z");
  LocalBootstrapRequest r;
  r.deviceAccountId = "d";
  r.targetAppInstanceId = "me";
  r.state = "pending";
  // As text this sorts after now's "10:00:00Z", so comparing strings would wrongly leave the
  // request open.
  r.expiresAt = "2026-01-01T11:00:00+01:00";  // equal to now
  SharedMemberMap<LocalBootstrapRequest> requests{{"r", r}};
  EXPECT_EQ(find_open_bootstrap_request(requests, "d", kCaller, now), nullptr);
  requests["r"].change([](LocalBootstrapRequest& q) { q.expiresAt = "2026-01-01T11:00:01+01:00"; });
  EXPECT_NE(find_open_bootstrap_request(requests, "d", kCaller, now), nullptr);
  // The expiry is still one second ahead of now, so the state alone closes the request.
  for (const char* state : {"rejected", "expired"}) {
    requests["r"].change([&](LocalBootstrapRequest& q) { q.state = state; });
    EXPECT_EQ(find_open_bootstrap_request(requests, "d", kCaller, now), nullptr);
  }
  requests["r"].change([](LocalBootstrapRequest& q) {
    q.state = "issued";
    q.expiresAt = "tomorrow";
  });
  // An expiry that can't be read as a time yields no request, rather than one without an end.
  EXPECT_EQ(find_open_bootstrap_request(requests, "d", kCaller, now), nullptr);
  EXPECT_EQ(find_open_bootstrap_request({}, "d", kCaller, now), nullptr);
}

TEST(Slots, OwnSlotNeverCounts) {
  FreshIdentityCredentialSlotRecord s{"c", "me", "x", "cand", "", "", "u"};
  EXPECT_FALSE(is_claimed_by_other_slot({{"me", s}}, "me", "cand"));
  // The credential "cand" stays the same while the slot's instance and its map key both move to
  // "other", which turns the caller's own claim into a foreign one.
  s.physicalAppInstanceId = "other";
  EXPECT_TRUE(is_claimed_by_other_slot({{"other", s}}, "me", "cand"));
  EXPECT_FALSE(is_claimed_by_other_slot({}, "me", "cand"));
}

// A local type with just these four strings, which works because the predicate accepts any map
// value offering the members it reads.
struct Binding {
  std::string applicationId, appInstanceId, signerIdentity, state;
};

TEST(PresenceBindings, AllFourMustMatch) {
  std::map<std::string, Binding> b{{"k", {kCaller.applicationId, "cand", kCaller.signerIdentity, "active"}}};
  EXPECT_TRUE(has_active_presence_binding(b, kCaller, "cand"));
  // The other three values still match, so the state alone decides.
  b["k"].state = "revoked";
  EXPECT_FALSE(has_active_presence_binding(b, kCaller, "cand"));
}

TEST(DeliveryMatchesAccount, GrantAndAccount) {
  DeviceAccountRecord account;
  account.alignmentState = "aligned";
  account.actorAccountSpaceId = "as_1";
  account.actorAccountSpaceRevision = 7;
  account.appInstances = {app("src", "p", "active"), app("tgt", "com.tarnwick.desktop.quillmarsh", "active")};
  account.enrollmentHosts = {host("e", "src", "active")};
  LocalBootstrapRequest request;
  request.sourceAppInstanceId = "src";
  request.enrollmentId = "e";
  request.targetAppInstanceId = "tgt";
  request.targetApplicationId = "com.tarnwick.desktop.quillmarsh";
  BootstrapDelivery delivery;
  // Captures by reference: each call replaces the grant and sees the latest edits to the account.
  // The text must be valid JSON, since the parse result is dereferenced unchecked.
  auto grant = [&](const char* text) {
    delivery.actorGrant = *json::parse(text);
    return delivery_matches_account(delivery, request, account);
  };
  EXPECT_TRUE(grant(R"({"accountSpaceId":"as_1","accountSpaceRevision":7})"));
  // The revision must be a JSON integer equal to 7; the string "7" and the number 7.0 are both
  // refused.
  EXPECT_FALSE(grant(R"({"accountSpaceId":"as_1","accountSpaceRevision":"7"})"));
  EXPECT_FALSE(grant(R"({"accountSpaceId":"as_1","accountSpaceRevision":7.0})"));
  EXPECT_FALSE(grant(R"({"accountSpaceId":"as_1"})"));
  EXPECT_FALSE(grant(R"(["as_1",7])"));
  // Puts a "gone" row for tgt ahead of the active one. The delivery is refused although an active
  // row for the same id follows.
  account.appInstances.insert(account.appInstances.begin() + 1, app("tgt", "com.tarnwick.desktop.quillmarsh", "gone"));
  EXPECT_FALSE(grant(R"({"accountSpaceId":"as_1","accountSpaceRevision":7})"));
  // Restores the matching account first, so the drifted alignment is the sole reason for the last
  // refusal.
  account.appInstances.erase(account.appInstances.begin() + 1);
  account.alignmentState = "drifted";
  EXPECT_FALSE(grant(R"({"accountSpaceId":"as_1","accountSpaceRevision":7})"));
}

}  // namespace
}  // namespace quillmarsh::account_service
