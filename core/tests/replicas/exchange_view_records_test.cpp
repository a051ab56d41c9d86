// The written form of a peer's preparation preview and of kept preparations:
// exact text, negative and zero times, escaped texts, empty lists.

#include "core/replicas/exchange_view_records.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "base/json/value.hpp"

namespace quillmarsh::replicas {
namespace {

TEST(ReplicaExchangeViewRecords, PreviewIsWrittenInItsOrderWithEveryField) {
  // The times -5 and 0 check that a negative value keeps its sign and that zero is written out
  // rather than dropped as unset.
  ReplicaExchangePreview preview{"source",
                                 "https://a.example.net",
                                 "https://b.example.net",
                                 {"continuity_application_state", "profiles"},
                                 "read-only-mirror",
                                 "family_1",
                                 "lane_1",
                                 -5,
                                 0,
                                 std::string(64, 'e')};
  // The output starts with text already in it, to show that the serializer appends and does not
  // clear. The outer brace is left open, so the expected text ends with the preview's own brace
  // and is not a complete JSON document.
  std::string out = "{\"preview\":";
  serialize_replica_exchange_preview(out, preview);
  EXPECT_EQ(out,
            "{\"preview\":{\"role\":\"source\",\"sourceOrigin\":\"https://a.example.net\",\"targetOrigin\":"
            "\"https://b.example.net\",\"stores\":[\"continuity_application_state\",\"profiles\"],\"mode\":"
            "\"read-only-mirror\",\"runtimeFamilyId\":\"family_1\",\"runtimeNetworkLaneId\":\"lane_1\","
            "\"replicaExpiresAt\":-5,\"preparationExpiresAt\":0,\"previewDigest\":\"" +
                std::string(64, 'e') + "\"}");

  preview.stores.clear();
  std::string empty;
  serialize_replica_exchange_preview(empty, preview);
  // Looks just for the empty list, since the other fields are covered by the exact comparison
  // above.
  EXPECT_NE(empty.find("\"stores\":[]"), std::string::npos) << empty;
}

TEST(ReplicaExchangeViewRecords, PreparationsAreAnArrayAndStayValidJsonWithOddTexts) {
  std::string none;
  serialize_replica_preparations(none, {});
  EXPECT_EQ(none, "[]");

  // The second lifecycle holds quotes and a line break, which would end or break a JSON string if
  // written raw. They must come out as \" and \n.
  const std::vector<RetainedReplicaPreparation> kept{
      {"sha256:" + std::string(64, 'a'), "target", "prepared", 1'900'000'000},
      {"sha256:" + std::string(64, 'b'), "target", "odd \"state\"\nline", -1},
  };
  std::string out;
  serialize_replica_preparations(out, kept);
  EXPECT_EQ(out, "[{\"operation\":\"sha256:" + std::string(64, 'a') +
                     "\",\"localRole\":\"target\",\"lifecycle\":\"prepared\",\"expiresAt\":1900000000},"
                     "{\"operation\":\"sha256:" +
                     std::string(64, 'b') +
                     "\",\"localRole\":\"target\",\"lifecycle\":\"odd \\\"state\\\"\\nline\",\"expiresAt\":-1}]");
  auto parsed = json::parse(out);
  // ASSERT stops the test here on a parse failure, because the next line dereferences the result.
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->as_array().size(), 2u);
}

}  // namespace
}  // namespace quillmarsh::replicas
