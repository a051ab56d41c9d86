// The pending alignment record: its reader and writer, and the store that
// keeps it per app instance, with what a damaged or stale entry does on load.

#include "core/alignment/pending_alignment.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/tests/alignment/alignment_fixtures.hpp"

namespace quillmarsh::alignment {
namespace {

using namespace testing;
using services::CoreErrorKind;

// Holds the pending alignment to one exact text form and to the rules a load applies to it.
// good_record() and kGoodText describe the same record and must be changed together. The store
// tests write through a gateway and look at the entry itself with stored_text(), or plant text
// with put_text(), so they can tell a failed load that removes the entry from one that leaves it.
// An entry whose content is damaged or expired is removed; a load that finds nothing, or cannot
// read the store, removes nothing.
DesktopPendingAlignment good_record() {
  return DesktopPendingAlignment{
      .contract = "quillmarsh.desktop.pending-keystead-alignment.v1",
      .actorBaseUrl = "https://actor.example",
      .alignmentSessionId = "aln_sess_0001",
      .rendezvousNonce = "rdv_nonce_0001",
      .deepLink = "quillmarsh://keystead-align?sessionId=aln_sess_0001",
      .shortCode = "AB12-CD3",
      .expiresAt = "2026-03-01T12:04:00Z",
      .runtimeFamilies = {"home"},
  };
}

// The adjacent raw strings join into one line without spaces. The members stand in declaration
// order, because the writer's output is compared with this byte for byte.
constexpr std::string_view kGoodText =
    R"({"contract":"quillmarsh.desktop.pending-keystead-alignment.v1","actorBaseUrl":"https://actor.example",)"
    R"("alignmentSessionId":"aln_sess_0001","rendezvousNonce":"rdv_nonce_0001",)"
    R"("deepLink":"quillmarsh://keystead-align?sessionId=aln_sess_0001","shortCode":"AB12-CD3",)"
    R"("expiresAt":"2026-03-01T12:04:00Z","runtimeFamilies":["home"]})";

TEST(PendingAlignmentRecordTest, WritesCompactTextInDeclarationOrderAndReadsItBack) {
  EXPECT_EQ(write_pending_alignment_json(good_record()), kGoodText);
  auto read = read_pending_alignment_json(kGoodText);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, good_record());
  auto escaped = good_record();
  // A quote, a backslash and a control character cannot stand bare in a JSON string, so the round
  // trip works only if the writer escapes them and the reader undoes it. A hex digit typed right
  // after \x01 would become part of that escape.
  escaped.shortCode = "a\"b\\c\x01";
  EXPECT_EQ(read_pending_alignment_json(write_pending_alignment_json(escaped)).value(), escaped);
}

TEST(PendingAlignmentRecordTest, ReaderRefusals) {
  const std::string good(kGoodText);
  // Changes the first match only. The searched text must occur in kGoodText: otherwise find gives
  // npos and std::string::replace throws std::out_of_range.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // The second row yields "shortCode":"x","shortCode":"AB12-CD3", a repeat that is refused
  // although both values are text. Unknown keys are refused too, so a record with an added member
  // cannot be read by this reader.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"unknown key", replace(R"("shortCode")", R"("extra":1,"shortCode")")},
      {"repeated key", replace(R"("shortCode")", R"("shortCode":"x","shortCode")")},
      {"missing families", replace(R"(,"runtimeFamilies":["home"])", "")},
      {"null text", replace(R"("AB12-CD3")", "null")},
      {"family a number", replace(R"(["home"])", "[1]")},
      {"trailing character", good + "x"},
      {"array of seven", R"(["a","b","c","d","e","f","g"])"},
      {"a string", R"("record")"},
      {"null", "null"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(read_pending_alignment_json(text));
  }
  EXPECT_TRUE(read_pending_alignment_json(good + " \t\r\n"));
  // The array form takes the eight members in declaration order. The reader checks shape only: the
  // contract c passes here, while a load refuses any contract but the expected one.
  auto array = read_pending_alignment_json(R"(["c","u","s","n","l","k","e",["f"]])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->runtimeFamilies, std::vector<std::string>{"f"});
  auto short_array = read_pending_alignment_json(R"(["c","u"])");
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().message.find("struct DesktopPendingAlignment with 8 elements"), std::string::npos);
}

class PendingAlignmentStoreTest : public ::testing::Test {
 protected:
  // Shared so that a test can build several gateways over one store. It must stay above gateway,
  // which is initialized from it.
  std::shared_ptr<custody::StoredCredentialMap> map = std::make_shared<custody::StoredCredentialMap>();
  gateway::GatewayClient gateway = make_gateway(map);
  ManualClock clock{at("2026-03-01T12:00:00Z")};

  // Reads the entry without the record's reader, so it also shows text that would not parse. The
  // length is passed explicitly because the bytes carry no terminator.
  std::optional<std::string> stored_text() {
    auto read = custody::read_stored_credential(gateway.credential_store(), kApp,
                                                "keystead-alignment-pending-v1:inst-0001");
    if (!read.found()) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(read.bytes().data()), read.bytes().size());
  }
  // Skips the record writer, so any bytes can be planted. A failed ASSERT in here returns from
  // this helper only, and the calling test goes on.
  void put_text(std::string_view text) {
    ASSERT_TRUE(custody::write_stored_credential(
        gateway.credential_store(), kApp, "keystead-alignment-pending-v1:inst-0001",
        SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))));
  }
};

TEST_F(PendingAlignmentStoreTest, StoresUnderTheAppInstanceAndLoadsInAnotherClientOfTheSameStore) {
  ASSERT_TRUE(store_pending_alignment(gateway, good_record()));
  EXPECT_EQ(stored_text(), std::string(kGoodText));
  auto later = make_gateway(map);  // another run of the program, same store
  auto loaded = load_pending_alignment(later, clock);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, good_record());

  // The second store replaces the first record, as both go to the same account name.
  auto replacement = good_record();
  replacement.alignmentSessionId = "aln_sess_0002";
  ASSERT_TRUE(store_pending_alignment(gateway, replacement));
  EXPECT_EQ(load_pending_alignment(gateway, clock).value().alignmentSessionId, "aln_sess_0002");

  // The account name ends in the instance id, so this client looks for an entry ending in
  // inst-0002 and finds none. Its failed load must not touch the entry of inst-0001.
  auto other_instance = make_gateway(map, kApp, "inst-0002");
  EXPECT_EQ(load_pending_alignment(other_instance, clock).error().kind(), CoreErrorKind::AlignmentBootstrapInvalid);
  EXPECT_TRUE(stored_text());
}

TEST_F(PendingAlignmentStoreTest, LoadingWithNothingStoredFailsAndDeletesNothing) {
  auto loaded = load_pending_alignment(gateway, clock);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().sentence(), "desktop Keystead alignment bootstrap is invalid or mismatched");
  delete_pending_alignment(gateway);  // returns normally without a record
  EXPECT_FALSE(stored_text());
}

TEST_F(PendingAlignmentStoreTest, DamagedOrStaleRecordsAreRemovedOnLoad) {
  struct Case {
    std::string name;
    std::function<void(DesktopPendingAlignment&)> change;
    bool loads;
  };
  const std::vector<Case> cases = {
      {"good", [](auto&) {}, true},
      {"expires one second from now", [](auto& r) { r.expiresAt = "2026-03-01T12:00:01Z"; }, true},
      {"expires now", [](auto& r) { r.expiresAt = "2026-03-01T12:00:00Z"; }, false},
      {"expired a second ago", [](auto& r) { r.expiresAt = "2026-03-01T11:59:59Z"; }, false},
      {"expiry with an offset", [](auto& r) { r.expiresAt = "2026-03-01T13:00:01+01:00"; }, true},
      {"expiry unreadable", [](auto& r) { r.expiresAt = "tomorrow"; }, false},
      {"other contract", [](auto& r) { r.contract = "quillmarsh.desktop.linked-actor-session.v2"; }, false},
      {"other version", [](auto& r) { r.contract = "quillmarsh.desktop.pending-keystead-alignment.v2"; }, false},
      {"session id too short", [](auto& r) { r.alignmentSessionId = "ab"; }, false},
      {"nonce with a space", [](auto& r) { r.rendezvousNonce = "rdv nonce"; }, false},
      {"no families", [](auto& r) { r.runtimeFamilies.clear(); }, false},
      {"family of two characters", [](auto& r) { r.runtimeFamilies = {"ho"}; }, false},
      {"link of another scheme", [](auto& r) { r.deepLink = "https://keystead-align?x=1"; }, false},
      {"link of exactly the prefix", [](auto& r) { r.deepLink = "quillmarsh://keystead-align?"; }, true},
      {"link in upper case", [](auto& r) { r.deepLink = "QUILLMARSH://keystead-align?x"; }, false},
      {"link without the question mark", [](auto& r) { r.deepLink = "quillmarsh://keystead-align/x"; }, false},
      {"empty short code and base url", [](auto& r) { r.shortCode.clear(); r.actorBaseUrl.clear(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = good_record();
    c.change(record);
    // Storing succeeds for the bad records too; the content is judged only on load.
    ASSERT_TRUE(store_pending_alignment(gateway, record));
    auto loaded = load_pending_alignment(gateway, clock);
    EXPECT_EQ(loaded.has_value(), c.loads);
    if (c.loads) {
      EXPECT_EQ(*loaded, record);
      EXPECT_TRUE(stored_text());
    } else {
      EXPECT_EQ(loaded.error().kind(), CoreErrorKind::AlignmentBootstrapInvalid);
      // The failed load has already deleted the entry, so a second load would find nothing.
      EXPECT_FALSE(stored_text());
    }
  }
}

TEST_F(PendingAlignmentStoreTest, StoredTextFollowedByANewlineLoadsAndByAnythingElseIsRemoved) {
  // Trailing whitespace is allowed after a JSON value, so an added line feed does no harm, while
  // an added x makes the whole text invalid.
  put_text(std::string(kGoodText) + "\n");
  EXPECT_TRUE(load_pending_alignment(gateway, clock));
  put_text(std::string(kGoodText) + "x");
  EXPECT_FALSE(load_pending_alignment(gateway, clock));
  EXPECT_FALSE(stored_text());
  // Valid JSON with the right contract but without the other members is removed like unparsable
  // text.
  put_text(R"({"contract":"quillmarsh.desktop.pending-keystead-alignment.v1"})");
  EXPECT_FALSE(load_pending_alignment(gateway, clock));
  EXPECT_FALSE(stored_text());
  // The bytes 0xFF and 0xFE cannot occur in UTF-8, so this also covers content that is not text at
  // all.
  put_text("\xff\xfe not json");
  EXPECT_FALSE(load_pending_alignment(gateway, clock));
  EXPECT_FALSE(stored_text());
}

TEST_F(PendingAlignmentStoreTest, UnreadableStoreLeavesTheEntryAndRefusedIdentitiesGiveGatewayProofUnavailable) {
  ASSERT_TRUE(store_pending_alignment(gateway, good_record()));
  // A poisoned store cannot be read: the load fails and removes nothing.
  try {
    // The exception has to be thrown while the guard is held: the guard is then released by
    // unwinding, and that is what poisons the map.
    auto guard = map->lock();
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(load_pending_alignment(gateway, clock).error().kind(), CoreErrorKind::AlignmentBootstrapInvalid);
  // The same unreadable store gives a different error kind by direction: AlignmentBootstrapInvalid
  // when loading, GatewayProofUnavailable when storing.
  EXPECT_EQ(store_pending_alignment(gateway, good_record()).error().kind(), CoreErrorKind::GatewayProofUnavailable);

  // An empty application id gives no credential identity, so storing and loading both fail with
  // that error. For the load this differs from the poisoned store above, where the identity was
  // fine.
  auto empty_app = make_gateway(nullptr, "", kInstance);
  EXPECT_EQ(pending_alignment_credential_identity(empty_app).error().kind(), CoreErrorKind::GatewayProofUnavailable);
  EXPECT_EQ(store_pending_alignment(empty_app, good_record()).error().kind(), CoreErrorKind::GatewayProofUnavailable);
  EXPECT_EQ(load_pending_alignment(empty_app, clock).error().kind(), CoreErrorKind::GatewayProofUnavailable);
  // Deleting returns no result, so without an identity it simply has to come back.
  delete_pending_alignment(empty_app);
}

TEST_F(PendingAlignmentStoreTest, DeleteRemovesTheEntry) {
  ASSERT_TRUE(store_pending_alignment(gateway, good_record()));
  delete_pending_alignment(gateway);
  EXPECT_FALSE(stored_text());
  // The service is the application id and the account is a fixed prefix followed by the instance
  // id. Changing either form would leave entries already stored out of reach.
  auto identity = pending_alignment_credential_identity(gateway);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->service, "com.tarnwick.desktop.quillmarsh");
  EXPECT_EQ(identity->account, "keystead-alignment-pending-v1:inst-0001");
}

}  // namespace
}  // namespace quillmarsh::alignment
