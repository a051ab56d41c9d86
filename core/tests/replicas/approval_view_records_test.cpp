// The replica approval and exchange views as the page reads them: one row per
// case, each the exact text, "state" first and the case's keys in order.

#include "core/replicas/approval_view_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/reader.hpp"

namespace quillmarsh::replicas {
namespace {

const std::string kDigest = "sha256:" + std::string(64, 'a');

// The two times are fixed 600 apart, and expired is passed in rather than worked out from them, so
// a row can pair any state with either flag.
NativeReplicaCeremony ceremony(std::string state, bool expired) {
  return {{"cer-1", kDigest}, std::move(state), 1'800'000'000, 1'800'000'600, expired};
}

// The written form of ceremony("pending", false). The two must be changed together, since several
// rows below splice this text into their expectation.
const std::string kCeremonyText = R"({"ceremony":{"ceremonyId":"cer-1","reviewDigest":")" + kDigest +
                                  R"("},"state":"pending","createdAt":1800000000,"expiresAt":1800000600,"expired":false})";

// The members are filled by position and many neighbours are strings, so two swapped values would
// still compile. The distinct a and b texts make such a swap visible in the output. The last
// value, -1, shows that a negative time is written as a plain number.
NativeReplicaApprovalReview review() {
  return {{"cer-1", kDigest},
          {"consent-7"},
          "source",
          "Approve replica",
          "high",
          "realm-a",
          "https://a.example.net",
          "fp-a-controller",
          "fp-a-application",
          "realm-b",
          "https://b.example.net",
          "fp-b-controller",
          "fp-b-application",
          {"profiles", "continuity_application_state"},
          "read-only-mirror",
          "family_1",
          "lane_1",
          1'900'000'000,
          -1};
}

TEST(NativeReplicaViews, ApprovalViewRows) {
  // The name is used just in failure messages, to tell which row broke.
  struct Row {
    const char* name;
    NativeReplicaApprovalView view;
    std::string text;
  };
  // Completed and cancelled views put their ceremony under "approval", while a review goes under
  // "review" with its ceremony nested inside. The completed row holds a ceremony whose own state
  // is "pending": the outer state comes from the kind of view and the inner one from the record,
  // and neither is adjusted to the other.
  const std::vector<Row> rows = {
      {"no ceremonies", approval_view::Ceremonies{}, R"({"state":"ceremonies","ceremonies":[]})"},
      {"one ceremony", approval_view::Ceremonies{{ceremony("pending", false)}},
       R"({"state":"ceremonies","ceremonies":[)" + kCeremonyText + "]}"},
      {"completed", approval_view::Completed{ceremony("pending", false)},
       R"({"state":"completed","approval":)" + kCeremonyText + "}"},
      {"cancelled and expired", approval_view::Cancelled{ceremony("cancelled", true)},
       R"({"state":"cancelled","approval":{"ceremony":{"ceremonyId":"cer-1","reviewDigest":")" + kDigest +
           R"("},"state":"cancelled","createdAt":1800000000,"expiresAt":1800000600,"expired":true}})"},
      {"review", approval_view::Review{review()},
       R"({"state":"review","review":{"ceremony":{"ceremonyId":"cer-1","reviewDigest":")" + kDigest +
           R"("},"peer":{"peerConsentId":"consent-7"},"localRole":"source","title":"Approve replica","risk":"high",)"
           R"("sourceActorRealm":"realm-a","sourceOrigin":"https://a.example.net",)"
           R"("sourceControllerFingerprint":"fp-a-controller","sourceApplicationFingerprint":"fp-a-application",)"
           R"("targetActorRealm":"realm-b","targetOrigin":"https://b.example.net",)"
           R"("targetControllerFingerprint":"fp-b-controller","targetApplicationFingerprint":"fp-b-application",)"
           R"("stores":["profiles","continuity_application_state"],"mode":"read-only-mirror",)"
           R"("runtimeFamilyId":"family_1","runtimeNetworkLaneId":"lane_1","replicaExpiresAt":1900000000,)"
           R"("intentExpiresAt":-1}})"},
  };
  for (const auto& row : rows) {
    const std::string text = serialize_native_replica_approval_view(row.view);
    EXPECT_EQ(text, row.text) << row.name;
    // Parsing the result as well catches a row whose expected text has the same JSON mistake as
    // the serializer.
    EXPECT_TRUE(json::parse(text)) << row.name;
  }
}

TEST(NativeReplicaViews, ExchangeViewRows) {
  struct Row {
    const char* name;
    NativeReplicaExchangeView view;
    std::string text;
  };
  // One record serves two rows below, once as an array element and once written inline.
  const RetainedReplicaPreparation kept{kDigest, "target", "prepared", 1'900'000'000};
  // The empty braces give an empty store list, which must come out as [] and not be left out. The
  // times 5 and 6 differ so that a swap of the two would show.
  const ReplicaExchangePreview preview{"source", "https://a.example.net", "https://b.example.net", {}, "read-only-mirror",
                                       "family_1", "lane_1", 5, 6, std::string(64, 'e')};
  // The inner braces in the one-retained row build the list and the outer ones the view. The
  // second file name holds quotes, which must come out with backslashes. A preview is nested under
  // its own key, but a single preparation puts its fields directly beside "state", so its
  // operation follows without another object around it.
  const std::vector<Row> rows = {
      {"nothing retained", exchange_view::Retained{}, R"({"state":"retained","preparations":[]})"},
      {"one retained", exchange_view::Retained{{kept}},
       R"({"state":"retained","preparations":[{"operation":")" + kDigest +
           R"(","localRole":"target","lifecycle":"prepared","expiresAt":1900000000}]})"},
      {"files", exchange_view::Files{"/home/ada/Exchange", {"a.json", "b \"c\".json"}},
       R"({"state":"files","directory":"/home/ada/Exchange","files":["a.json","b \"c\".json"]})"},
      {"exported, two keys only", exchange_view::Exported{"/home/ada/Exchange/a.json"},
       R"({"state":"exported","path":"/home/ada/Exchange/a.json"})"},
      {"preview", exchange_view::Preview{preview},
       R"({"state":"preview","preview":{"role":"source","sourceOrigin":"https://a.example.net",)"
       R"("targetOrigin":"https://b.example.net","stores":[],"mode":"read-only-mirror","runtimeFamilyId":"family_1",)"
       R"("runtimeNetworkLaneId":"lane_1","replicaExpiresAt":5,"preparationExpiresAt":6,"previewDigest":")" +
           std::string(64, 'e') + R"("}})"},
      {"preparation, written inline", exchange_view::Preparation{kept},
       R"({"state":"preparation","operation":")" + kDigest +
           R"(","localRole":"target","lifecycle":"prepared","expiresAt":1900000000})"},
  };
  for (const auto& row : rows) {
    const std::string text = serialize_native_replica_exchange_view(row.view);
    EXPECT_EQ(text, row.text) << row.name;
    // An exact match is compared first, then validity, and both use EXPECT so the remaining rows
    // still run after a failure.
    EXPECT_TRUE(json::parse(text)) << row.name;
  }
}

}  // namespace
}  // namespace quillmarsh::replicas
