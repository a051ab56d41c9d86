// The account-space partition review check with its digests, and the unlink
// and partition operation checks.

#include "core/account_space/account_space_checks.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/text/digest_text.hpp"

namespace quillmarsh::account_space {
namespace {

// Starts from a record that passes, applies one edit per case and compares the check's verdict
// with the expected one. For the partition review the verdict hangs on a chain of digests: group
// digests cover the members, and the partition digest covers the groups with their digests, plus
// the source. Cases about other rules therefore recompute the chain after the edit, while cases
// about digests leave it stale or alter it on purpose. The unlink, status and consent cases need
// no such step.
const std::string kSourceDigest = "sha256:" + std::string(64, '1');

// Hand-computed vectors (SHA-256 of the texts below, written out):
//   group 1: {"contract":"actor.account-space-partition-group-membership","members":["prn-alice","prn-bob"],
//             "primaryPrincipalId":"prn-alice","retainsSourceSpace":true,"version":"1.0.0"}
//   group 2: the same with ["prn-carol","prn-dave"], "prn-carol" and false
//   partition: {"contract":"actor.account-space-partition","groups":[{"memberPrincipalIds":[...],
//             "membershipDigest":"sha256:<group>","primaryPrincipalId":...,"retainsSourceSpace":...},...],
//             "source":{"accountSpaceId":"as_family","membershipDigest":"sha256:11…1","revision":4},
//             "version":"1.0.0"}
// (each a single line without blanks).
constexpr const char* kGroup1Digest = "sha256:3e5c689d6611c117bafd706654d6abdae9926738722948e914890ae087787771";
constexpr const char* kGroup2Digest = "sha256:8e6264901b17c62589671bcf6d0d68d0c8a7f027c7688274f82827d1270093d3";
// The hashed text contains both group vectors, so a change to either of them means working this
// one out again as well.
constexpr const char* kPartitionDigest = "sha256:e1b73955e6bf2eab487527c5eee80cf8cf3206d8fa9fb3964c70468b5a595ef5";

// Writes ids as a JSON array without blanks; an empty vector gives []. Nothing is escaped, so an
// id holding a quote or a backslash would not come out as valid JSON text for that id.
std::string joined_strings(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? ",\"" : "\"") + texts[i] + "\"";
  return out + "]";
}

// The digests as the service computes them, written out as text here so that
// variants of the vectors above can be made; the fixture below checks this
// layout against the hand-computed vectors.
std::string group_digest(const AccountSpacePartitionGroup& g) {
  // The keys stand in alphabetical order and the members in the vector's order. One blank more or
  // another order gives a different hash, so this must equal the text behind the group vectors
  // byte for byte.
  return sha256_prefixed_hex(R"({"contract":"actor.account-space-partition-group-membership","members":)" +
                             joined_strings(g.memberPrincipalIds) + R"(,"primaryPrincipalId":")" +
                             g.primaryPrincipalId + R"(","retainsSourceSpace":)" +
                             (g.retainsSourceSpace ? "true" : "false") + R"(,"version":"1.0.0"})");
}

// Copies the group digests and the source digest from the record as they stand instead of
// computing them, so group digests must be up to date before this is called.
std::string partition_digest(const AccountSpacePartitionReview& r) {
  std::string groups;
  for (std::size_t i = 0; i < r.groups.size(); ++i) {
    const auto& g = r.groups[i];
    groups += std::string(i ? "," : "") + R"({"memberPrincipalIds":)" + joined_strings(g.memberPrincipalIds) +
              R"(,"membershipDigest":")" + g.membershipDigest + R"(","primaryPrincipalId":")" +
              g.primaryPrincipalId + R"(","retainsSourceSpace":)" + (g.retainsSourceSpace ? "true" : "false") + "}";
  }
  // The revision goes in as a bare number, without quotes. membershipCount, reviewToken and the
  // record's own contract field are not in the text, so edits to them leave this digest unchanged.
  return sha256_prefixed_hex(R"({"contract":"actor.account-space-partition","groups":[)" + groups +
                             R"(],"source":{"accountSpaceId":")" + r.source.accountSpaceId +
                             R"(","membershipDigest":")" + r.source.membershipDigest +
                             R"(","revision":)" + std::to_string(r.source.revision) + R"(},"version":"1.0.0"})");
}

// Builds a group whose primary is its first member. The digest stays empty, so the caller has to
// set it or run redigest before a review can pass.
AccountSpacePartitionGroup group(std::vector<std::string> members, bool retains) {
  AccountSpacePartitionGroup g{
      .memberPrincipalIds = std::move(members),
      .primaryPrincipalId = "",
      .membershipDigest = "",
      .retainsSourceSpace = retains,
  };
  // Reads from g because the parameter was moved from. The empty case serves the empty-group
  // review below: front() on an empty vector is undefined, so a fixed id is used there.
  g.primaryPrincipalId = g.memberPrincipalIds.empty() ? "prn-none" : g.memberPrincipalIds.front();
  return g;
}

// Recomputes every digest after an edit, so that a case fails on the rule it
// names and not on a stale digest.
void redigest(AccountSpacePartitionReview& r) {
  // Group digests come first because partition_digest copies them into the text it hashes.
  for (auto& g : r.groups) g.membershipDigest = group_digest(g);
  r.partitionDigest = partition_digest(r);
}

// Four principals in two groups, the first keeping the space. The digests are the fixed vectors
// and not helper results, so the check is measured against values that do not depend on the
// helpers.
AccountSpacePartitionReview good_review() {
  AccountSpacePartitionReview r{
      .contract = "actor.account-space-partition-scope.v1",
      .source = {.accountSpaceId = "as_family", .revision = 4, .membershipDigest = kSourceDigest},
      .membershipCount = 4,
      .groups = {group({"prn-alice", "prn-bob"}, true), group({"prn-carol", "prn-dave"}, false)},
      .partitionDigest = "",
      .reviewToken = "review-0001",
  };
  r.groups[0].membershipDigest = kGroup1Digest;
  r.groups[1].membershipDigest = kGroup2Digest;
  r.partitionDigest = kPartitionDigest;
  return r;
}

// The tests that call redigest rely on the second half: if the helper text drifted from the
// vectors, accepted variants would fail and refused ones would be refused for a wrong digest.
TEST(VerifyAccountSpacePartitionReview, HandComputedVectorsPass) {
  auto r = good_review();
  EXPECT_TRUE(verify_account_space_partition_review(r));
  // The text layout used to make variants gives the same vectors.
  EXPECT_EQ(group_digest(r.groups[0]), kGroup1Digest);
  EXPECT_EQ(group_digest(r.groups[1]), kGroup2Digest);
  EXPECT_EQ(partition_digest(r), kPartitionDigest);
}

TEST(VerifyAccountSpacePartitionReview, AcceptedVariants) {
  struct Case {
    const char* what;
    std::function<void(AccountSpacePartitionReview&)> edit;
  };
  const Case cases[] = {
      {"account space of one letter", [](auto& r) { r.source.accountSpaceId = "as_f"; }},
      {"sixteen groups of one, one of them keeping the space",
       [](auto& r) {
         r.groups.clear();
         // Ids run from prn-0 to prn-15 and only the group at i == 3 keeps the space, so members
         // are distinct and exactly one group retains it. membershipCount must then be 16 * 1 =
         // 16.
         for (int i = 0; i < 16; ++i) r.groups.push_back(group({"prn-" + std::to_string(i)}, i == 3));
         r.membershipCount = 16;
       }},
      {"a primary that is not the first member", [](auto& r) { r.groups[1].primaryPrincipalId = "prn-dave"; }},
      {"ids with dots, colons and underscores",
       [](auto& r) {
         // Two ids replace two, so membershipCount 4 still holds. The primary has to change too,
         // because prn-alice is no longer a member.
         r.groups[0].memberPrincipalIds = {"prn.a:1", "prn_b"};
         r.groups[0].primaryPrincipalId = "prn_b";
       }},
      {"the second group keeps the space",
       [](auto& r) {
         // Both flags change together, since exactly one group has to keep the space; flipping
         // either one alone is a refused case below.
         r.groups[0].retainsSourceSpace = false;
         r.groups[1].retainsSourceSpace = true;
       }},
  };
  for (const auto& c : cases) {
    auto r = good_review();
    c.edit(r);
    redigest(r);
    EXPECT_TRUE(verify_account_space_partition_review(r)) << c.what;
  }
}

// The edits break rules on form, counts, membership and the kept space, and the digests are then
// made to fit the broken record. Without that step a stale digest could cause the refusal and hide
// a rule that is not enforced.
TEST(VerifyAccountSpacePartitionReview, RefusedReviews) {
  struct Case {
    const char* what;
    std::function<void(AccountSpacePartitionReview&)> edit;
  };
  const Case cases[] = {
      {"other contract", [](auto& r) { r.contract = "actor.account-space-partition-scope.v2"; }},
      {"account space as_ alone", [](auto& r) { r.source.accountSpaceId = "as_"; }},
      {"account space with a dot", [](auto& r) { r.source.accountSpaceId = "as_fam.ily"; }},
      {"account space in upper case", [](auto& r) { r.source.accountSpaceId = "AS_family"; }},
      {"revision 0", [](auto& r) { r.source.revision = 0; }},
      {"source digest in upper case", [](auto& r) { r.source.membershipDigest = "sha256:" + std::string(64, 'A'); }},
      {"source digest too short", [](auto& r) { r.source.membershipDigest = "sha256:" + std::string(63, '1'); }},
      {"membershipCount 5 with four principals", [](auto& r) { r.membershipCount = 5; }},
      {"membershipCount 3 with four principals", [](auto& r) { r.membershipCount = 3; }},
      {"membershipCount 257", [](auto& r) { r.membershipCount = 257; }},
      {"one group", [](auto& r) { r.groups.pop_back(); }},
      {"seventeen groups",
       [](auto& r) {
         r.groups.clear();
         // One group past the sixteen accepted above. Ids are distinct, one group keeps the space
         // and membershipCount matches, so the number of groups is what gets this review refused.
         for (int i = 0; i < 17; ++i) r.groups.push_back(group({"prn-" + std::to_string(i)}, i == 0));
         r.membershipCount = 17;
       }},
      {"review token too short", [](auto& r) { r.reviewToken = "rv"; }},
      {"both groups keep the space", [](auto& r) { r.groups[1].retainsSourceSpace = true; }},
      {"no group keeps the space", [](auto& r) { r.groups[0].retainsSourceSpace = false; }},
      {"a group with every principal",
       [](auto& r) {
         r.groups[0].memberPrincipalIds = {"prn-alice", "prn-bob", "prn-carol", "prn-dave"};
         r.groups[1].memberPrincipalIds = {"prn-erin"};
         r.groups[1].primaryPrincipalId = "prn-erin";
       }},
      {"an empty group", [](auto& r) { r.groups.push_back(group({}, false)); }},
      {"a principal in two groups, counts adding up",
       [](auto& r) {
         // prn-bob is now in both groups: the entries still number 2 + 2 = 4 and match
         // membershipCount, but only three principals are distinct. Adding up group sizes does not
         // catch this.
         r.groups[1].memberPrincipalIds = {"prn-carol", "prn-bob"};
         r.membershipCount = 4;
       }},
      {"a principal twice in one group", [](auto& r) { r.groups[0].memberPrincipalIds = {"prn-alice", "prn-alice"}; }},
      {"a primary not among its members", [](auto& r) { r.groups[1].primaryPrincipalId = "prn-alice"; }},
      {"a member id with a slash", [](auto& r) { r.groups[0].memberPrincipalIds[1] = "prn/bob"; }},
  };
  for (const auto& c : cases) {
    auto r = good_review();
    c.edit(r);
    redigest(r);
    EXPECT_FALSE(verify_account_space_partition_review(r)) << c.what;
  }
}

// Nothing is redigested after these edits. Members, groups and counts stay valid, so the refusal
// has to come from a digest that does not fit the record or is not written in its exact form.
TEST(VerifyAccountSpacePartitionReview, DigestsMustMatchExactly) {
  struct Case {
    const char* what;
    std::function<void(AccountSpacePartitionReview&)> edit;
  };
  const Case cases[] = {
      {"members reordered, digests kept",
       [](auto& r) { std::swap(r.groups[0].memberPrincipalIds[0], r.groups[0].memberPrincipalIds[1]); }},
      {"groups reordered, digests kept", [](auto& r) { std::swap(r.groups[0], r.groups[1]); }},
      {"group digest in upper case",
       [](auto& r) {
         // The loop also turns the prefix into SHA256:, so the next statement puts its seven
         // characters back. Only the hex digits then differ in case, and the prefix is not the
         // cause of the refusal.
         for (auto& ch : r.groups[1].membershipDigest) ch = static_cast<char>(std::toupper(ch));
         r.groups[1].membershipDigest.replace(0, 7, "sha256:");
       }},
      {"group digest not a digest text", [](auto& r) { r.groups[0].membershipDigest = "3e5c689d"; }},
      {"partition digest of another partition",
       [](auto& r) { r.partitionDigest = "sha256:" + std::string(64, '0'); }},
      {"partition digest in upper case",
       [](auto& r) { r.partitionDigest = "sha256:E1B73955E6BF2EAB487527C5EEE80CF8CF3206D8FA9FB3964C70468B5A595EF5"; }},
      {"source revision changed, digests kept", [](auto& r) { r.source.revision = 5; }},
  };
  for (const auto& c : cases) {
    auto r = good_review();
    c.edit(r);
    EXPECT_FALSE(verify_account_space_partition_review(r)) << c.what;
  }
  // Reordering the groups leaves each group digest valid: only the partition
  // digest has to be made again.
  auto reordered = good_review();
  std::swap(reordered.groups[0], reordered.groups[1]);
  reordered.partitionDigest = partition_digest(reordered);
  EXPECT_TRUE(verify_account_space_partition_review(reordered));
}

// --- Unlink and partition operation checks ---

AccountSpaceUnlinkReview unlink_review() {
  return AccountSpaceUnlinkReview{
      .contractFamily = "actor-account-space-unlink-review",
      .contractVersion = "1",
      .accountSpaceId = "as_family",
      .revision = 3,
      .membershipDigest = kSourceDigest,
      .membershipCount = 4,
      .reviewToken = "review-0001",
  };
}

// The table pins both sides of the limits: 2 and 256 members pass, 1 and 257 do not. An account
// space id may have 255 characters in total, since as_ and 252 letters make 3 + 252 = 255 and one
// letter more is refused.
TEST(VerifyAccountSpaceUnlinkReview, Cases) {
  struct Case {
    const char* what;
    std::function<void(AccountSpaceUnlinkReview&)> edit;
    bool accepted;
  };
  const Case cases[] = {
      {"as given", [](auto&) {}, true},
      {"2 members", [](auto& r) { r.membershipCount = 2; }, true},
      {"256 members", [](auto& r) { r.membershipCount = 256; }, true},
      {"1 member", [](auto& r) { r.membershipCount = 1; }, false},
      {"257 members", [](auto& r) { r.membershipCount = 257; }, false},
      {"as_ and 252 letters", [](auto& r) { r.accountSpaceId = "as_" + std::string(252, 'a'); }, true},
      {"as_ and 253 letters", [](auto& r) { r.accountSpaceId = "as_" + std::string(253, 'a'); }, false},
      {"revision 0", [](auto& r) { r.revision = 0; }, false},
      {"other family", [](auto& r) { r.contractFamily = "actor-account-space-unlink-receipt"; }, false},
      {"version 01", [](auto& r) { r.contractVersion = "01"; }, false},
      {"digest without prefix", [](auto& r) { r.membershipDigest = std::string(64, '1'); }, false},
      {"review token with a blank", [](auto& r) { r.reviewToken = "review 1"; }, false},
  };
  for (const auto& c : cases) {
    auto r = unlink_review();
    c.edit(r);
    EXPECT_EQ(verify_account_space_unlink_review(r), c.accepted) << c.what;
  }
}

// The time carries a +02:00 offset, so the unedited case also shows that a time need not be
// written with Z.
AccountSpaceUnlinkOperationStatus unlink_status() {
  return AccountSpaceUnlinkOperationStatus{
      .contractFamily = "actor-account-space-unlink-operation-status",
      .contractVersion = "1",
      .operationId = "op-0001",
      .status = "completed",
      .ownershipMigrated = false,
      .authorityInherited = false,
      .completedAt = "2026-03-01T10:00:00+02:00",
  };
}

// The check is held to the exact word completed with both flags false. The time must be a real
// calendar date, so February 30 fails although its shape is right, and an empty time fails here
// although the record reader takes it.
TEST(VerifyAccountSpaceUnlinkStatus, Cases) {
  struct Case {
    const char* what;
    std::function<void(AccountSpaceUnlinkOperationStatus&)> edit;
    bool accepted;
  };
  const Case cases[] = {
      {"completed", [](auto&) {}, true},
      {"ownership migrated", [](auto& s) { s.ownershipMigrated = true; }, false},
      {"authority inherited", [](auto& s) { s.authorityInherited = true; }, false},
      {"pending", [](auto& s) { s.status = "pending"; }, false},
      {"Completed", [](auto& s) { s.status = "Completed"; }, false},
      {"February 30", [](auto& s) { s.completedAt = "2026-02-30T10:00:00Z"; }, false},
      {"empty time", [](auto& s) { s.completedAt = ""; }, false},
      {"operation id too short", [](auto& s) { s.operationId = "op"; }, false},
      {"other family", [](auto& s) { s.contractFamily = "actor-account-space-partition-operation-status"; }, false},
      {"version 2", [](auto& s) { s.contractVersion = "2"; }, false},
  };
  for (const auto& c : cases) {
    auto s = unlink_status();
    c.edit(s);
    EXPECT_EQ(verify_account_space_unlink_status(s), c.accepted) << c.what;
  }
}

AccountSpacePartitionOperationStatus partition_status() {
  return AccountSpacePartitionOperationStatus{
      .contractFamily = "actor-account-space-partition-operation-status",
      .contractVersion = "1",
      .operationId = "op-0002",
      .status = "completed",
      .resultGroupCount = 2,
      .ownershipMigrated = false,
      .authorityInherited = false,
      .completedAt = "2026-03-01T10:00:00Z",
  };
}

// resultGroupCount must lie in 2 to 16, the span the partition review check is also held to for
// its groups: one group or seventeen is refused in both.
TEST(VerifyAccountSpacePartitionStatus, Cases) {
  struct Case {
    const char* what;
    std::function<void(AccountSpacePartitionOperationStatus&)> edit;
    bool accepted;
  };
  const Case cases[] = {
      {"completed into 2 groups", [](auto&) {}, true},
      {"16 groups", [](auto& s) { s.resultGroupCount = 16; }, true},
      {"1 group", [](auto& s) { s.resultGroupCount = 1; }, false},
      {"17 groups", [](auto& s) { s.resultGroupCount = 17; }, false},
      {"ownership migrated", [](auto& s) { s.ownershipMigrated = true; }, false},
      {"authority inherited", [](auto& s) { s.authorityInherited = true; }, false},
      {"failed", [](auto& s) { s.status = "failed"; }, false},
      {"February 30", [](auto& s) { s.completedAt = "2026-02-30T10:00:00Z"; }, false},
      {"operation id with a slash", [](auto& s) { s.operationId = "op/2"; }, false},
      {"other family", [](auto& s) { s.contractFamily = "actor-account-space-unlink-operation-status"; }, false},
  };
  for (const auto& c : cases) {
    auto s = partition_status();
    c.edit(s);
    EXPECT_EQ(verify_account_space_partition_status(s), c.accepted) << c.what;
  }
}

AccountSpacePartitionConsent consent() {
  return AccountSpacePartitionConsent{
      .issuerPrincipalId = "prn-carol",
      .consentId = "aspartitionconsent_0001",
      .consentDigest = kSourceDigest,
      .expiresAt = "2020-01-01T00:00:00Z",  // in the past: not this check's concern
  };
}

// The prefix aspartitionconsent_ has 19 characters, so 109 letters more give the longest accepted
// id, 128, and 110 give 129. Nothing has to follow the prefix, but a slash after it is refused.
// The expiry must be a time, whatever its date.
TEST(VerifyAccountSpacePartitionConsent, Cases) {
  struct Case {
    const char* what;
    std::function<void(AccountSpacePartitionConsent&)> edit;
    bool accepted;
  };
  const Case cases[] = {
      {"as given, expiry in the past", [](auto&) {}, true},
      {"the prefix alone", [](auto& c) { c.consentId = "aspartitionconsent_"; }, true},
      {"128 characters", [](auto& c) { c.consentId = "aspartitionconsent_" + std::string(109, 'a'); }, true},
      {"129 characters", [](auto& c) { c.consentId = "aspartitionconsent_" + std::string(110, 'a'); }, false},
      {"the prefix and a slash", [](auto& c) { c.consentId = "aspartitionconsent_/"; }, false},
      {"without the prefix", [](auto& c) { c.consentId = "consent_0001"; }, false},
      {"prefix in upper case", [](auto& c) { c.consentId = "ASPARTITIONCONSENT_0001"; }, false},
      {"issuer too short", [](auto& c) { c.issuerPrincipalId = "pc"; }, false},
      {"digest in upper case", [](auto& c) { c.consentDigest = "sha256:" + std::string(64, 'F'); }, false},
      {"expiry not a time", [](auto& c) { c.expiresAt = "tomorrow"; }, false},
  };
  for (const auto& c : cases) {
    auto x = consent();
    c.edit(x);
    EXPECT_EQ(verify_account_space_partition_consent(x), c.accepted) << c.what;
  }
}

}  // namespace
}  // namespace quillmarsh::account_space
