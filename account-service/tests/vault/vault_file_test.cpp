// The sealed vault file: layout, mutations, bounded reads, the schema
// version rule and the strict reading of the snapshot.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "account-service/src/vault/vault_file.hpp"
#include "account-service/tests/vault_fixtures.hpp"
#include "base/random/random.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::account_service {
namespace {

namespace fs = std::filesystem;
using K = AccountServiceErrorKind;
using testdata::account;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void write_bytes(const fs::path& p, std::span<const std::uint8_t> b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class VaultFileTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  DeterministicRandom random{42};
  std::unique_ptr<MemoryVaultKeyProvider> keys = testdata::memory_keys();
  std::string path() const { return (dir.path() / "device-account-vault-v3.enc").string(); }

  Bytes sealed(std::string_view plaintext) { return *seal_vault_bytes(bytes_of(plaintext), *keys->key, random); }
  void write_vault(std::string_view plaintext) { write_bytes(path(), sealed(plaintext)); }

  // The file at `at` opened both ways, alone and into what an open keeps
  // (which opens its plaintext where it stays): the same snapshot or the
  // same refusal, and a refused open leaves what was kept as it was.
  VaultResult<VaultSnapshot> open_both(const std::string& at) {
    auto alone = open_vault(at, *keys);
    const std::string good = serialize_vault_snapshot(testdata::snapshot_with({account("kept", true)}));
    SeenVaultFile seen;
    seen.text = good;
    seen.bytes = RoomBytes(3, 7);
    auto kept = open_vault(at, *keys, &seen);
    EXPECT_EQ(alone.has_value(), kept.has_value());
    if (alone && kept) {
      EXPECT_EQ(*alone, *kept);
      EXPECT_EQ(seen.text, serialize_vault_snapshot(*kept));
      const std::string file = [&] {
        std::ifstream in(at, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
      }();
      EXPECT_EQ(std::string(seen.bytes.begin(), seen.bytes.end()), file);
    } else if (!alone && !kept) {
      EXPECT_EQ(alone.error().kind(), kept.error().kind());
      EXPECT_EQ(alone.error().message(), kept.error().message());
      EXPECT_EQ(seen.text, good);
      EXPECT_EQ(seen.bytes, RoomBytes(3, 7));
    }
    return alone;
  }
};

TEST_F(VaultFileTest, SealedLayoutOpensAndEverySealDiffers) {
  const std::string text = serialize_vault_snapshot(testdata::snapshot_with({account("a", true)}));
  Bytes one = sealed(text);
  Bytes two = sealed(text);
  ASSERT_EQ(one.size(), text.size() + 35);
  EXPECT_EQ(std::string(one.begin(), one.begin() + 6), "QMDAV3");
  EXPECT_EQ(one[6], 0);
  EXPECT_NE(one, two);
  auto opened = open_vault_bytes(one, *keys->key, kVaultMagic, kVaultAssociatedData);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), text);
  // The other version's associated data does not open it.
  EXPECT_FALSE(open_vault_bytes(one, *keys->key, kVaultMagic, kLegacyVaultAssociatedData));
}

TEST_F(VaultFileTest, EveryMutatedByteMakesTheVaultCorrupt) {
  const Bytes good = sealed(serialize_vault_snapshot(empty_vault_snapshot()));
  // Magic, the zero byte, nonce, ciphertext and tag: one byte of each.
  for (std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{6}, std::size_t{7}, std::size_t{18},
                         std::size_t{19}, good.size() - 17, good.size() - 1}) {
    Bytes bad = good;
    bad[at] ^= 0x01;
    write_bytes(path(), bad);
    auto opened = open_both(path());
    ASSERT_FALSE(opened) << at;
    EXPECT_EQ(opened.error().kind(), K::VaultUnavailable) << at;
  }
  write_bytes(path(), good);
  EXPECT_TRUE(open_both(path()));
  // A file sealed under another key reads the same way.
  write_bytes(path(), *seal_vault_bytes(bytes_of("{}"), SecretBytes(std::vector<std::uint8_t>(32, 9)), random));
  EXPECT_EQ(open_both(path()).error().kind(), K::VaultUnavailable);
  // So does one whose plaintext opens and is refused when read.
  write_vault(R"({"schemaVersion":3})");
  EXPECT_EQ(open_both(path()).error().kind(), K::VaultUnavailable);
  write_vault(R"({"schemaVersion":4})");
  EXPECT_FALSE(open_both(path()));
}

TEST_F(VaultFileTest, ShortAndEmptyFiles) {
  Bytes header = sealed("");
  ASSERT_EQ(header.size(), 35u);
  // 35 bytes decrypt to the empty text, which is no JSON document.
  write_bytes(path(), header);
  EXPECT_EQ(open_both(path()).error().kind(), K::VaultUnavailable);
  header.pop_back();
  EXPECT_FALSE(open_vault_bytes(header, *keys->key, kVaultMagic, kVaultAssociatedData));
  write_bytes(path(), header);
  EXPECT_EQ(open_both(path()).error().kind(), K::VaultUnavailable);
  write_bytes(path(), {});
  EXPECT_EQ(open_both(path()).error().kind(), K::VaultUnavailable);
}

TEST_F(VaultFileTest, FileSystemShapesAreRefused) {
  EXPECT_EQ(open_vault(path(), *keys).error().kind(), K::DurableIo);  // missing
  write_vault(serialize_vault_snapshot(empty_vault_snapshot()));
  const std::string link = (dir.path() / "link.enc").string();
  fs::create_symlink(path(), link);
  EXPECT_EQ(open_vault(link, *keys).error().kind(), K::VaultUnavailable);
  fs::create_directory(dir.path() / "folder.enc");
  EXPECT_EQ(open_vault((dir.path() / "folder.enc").string(), *keys).error().kind(), K::VaultUnavailable);
  // Over the bound by one byte (a sparse file).
  const std::string big = (dir.path() / "big.enc").string();
  std::ofstream(big).close();
  fs::resize_file(big, kMaxVaultFileBytes + 1);
  EXPECT_EQ(read_vault_file(big).error().kind(), K::VaultUnavailable);
  fs::resize_file(big, kMaxVaultFileBytes);
  EXPECT_TRUE(read_vault_file(big));
  // A file that passes the size check and then grows past the bound.
  auto grown = read_vault_file(big, [&] { fs::resize_file(big, kMaxVaultFileBytes + 4096); });
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().kind(), K::VaultUnavailable);
}

TEST_F(VaultFileTest, NoKeyHeldIsNoCredential) {
  write_vault(serialize_vault_snapshot(empty_vault_snapshot()));
  MemoryVaultKeyProvider none;
  EXPECT_EQ(open_vault(path(), none).error().kind(), K::CredentialUnavailable);
}

TEST(VaultPlaintext, SchemaVersionRule) {
  auto v2 = read_vault_plaintext(R"({"schemaVersion":2,"revision":0,"accounts":{},"deliveries":{},"audit":[]})");
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().message(), "vault schema version 2 is outside the readable range 3..=3");
  EXPECT_EQ(account_service_error_code(v2.error()), "incompatible_vault_version");
  for (std::string bad : {R"({"schemaVersion":70000})", R"({"schemaVersion":-3})", R"({"schemaVersion":3.5})",
                          R"({"schemaVersion":"3"})", R"([3,0,{},{},{},[]])", R"({"revision":0})", "", "{} {}"}) {
    auto r = read_vault_plaintext(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), K::VaultUnavailable) << bad;
  }
  // The later of two schemaVersion members decides.
  EXPECT_TRUE(read_vault_plaintext(
      R"({"schemaVersion":2,"schemaVersion":3,"revision":0,"accounts":{},"deliveries":{},"audit":[]})"));
}

TEST(VaultPlaintext, RecordFormsAndRefusals) {
  const std::string minimal = R"({"schemaVersion":3,"revision":0,"accounts":{},"deliveries":{},"audit":[]})";
  auto s = read_vault_plaintext(minimal);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, empty_vault_snapshot());
  // Audit events in array form, a null migration, keys in any order.
  auto arr = read_vault_plaintext(
      R"({"audit":[[1,"account_selected","dav_x","com.x","2031-05-04T10:00:00Z"]],"migration":null,)"
      R"("deliveries":{},"accounts":{},"revision":1,"schemaVersion":3})");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->audit.at(0).event, "account_selected");
  const std::vector<std::string> unreadable = {
      R"({"schemaVersion":3,"revision":0,"accounts":{},"deliveries":{}})",
      R"({"schemaVersion":3,"revision":0,"accounts":{},"deliveries":{},"audit":[],"bootstrapRequests":null})",
      R"({"schemaVersion":3,"revision":-1,"accounts":{},"deliveries":{},"audit":[]})",
      R"({"schemaVersion":3,"revision":1.0,"accounts":{},"deliveries":{},"audit":[]})",
      R"({"schemaVersion":3,"revision":0,"accounts":[],"deliveries":{},"audit":[]})",
      R"({"schemaVersion":3,"revision":0,"accounts":{},"deliveries":{},"audit":[],"version":1})",
      R"({"schemaVersion":3,"revision":0,"accounts":{},"deliveries":{},"audit":[[1,"e","r","c"]]})",
      R"({"schemaVersion":3,"revision":0,"accounts":{},"deliveries":{},"audit":[],"accountSyncRevisions":{"a":"1"}})",
  };
  for (const auto& text : unreadable) {
    auto r = read_vault_plaintext(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), K::VaultUnavailable) << text;
  }
}

TEST(VaultWriter, EmptySnapshotTextAndRoundTrip) {
  EXPECT_EQ(serialize_vault_snapshot(empty_vault_snapshot()),
            R"({"schemaVersion":3,"revision":0,"accounts":{},"deliveries":{},"bootstrapRequests":{},"audit":[],)"
            R"("accountSyncRevisions":{},"lifecycleCompletions":{},"keysteadHostPresenceBindings":{},)"
            R"("freshIdentityCredentialSlots":{}})");
  auto s = testdata::snapshot_with({account("b", true), account("a2")});
  s.accountSyncRevisions["b"] = 4;
  const std::string text = serialize_vault_snapshot(s);
  EXPECT_EQ(text.find("\"detail\""), std::string::npos);
  auto back = read_vault_plaintext(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

// ---- the audit history and the text kept of it ------------------------------------

AuditEvent audit_event(std::uint64_t sequence, std::string event = "account_selected") {
  return AuditEvent{sequence, std::move(event), "dav_abcdefghijklmnop", testdata::kDesktop, "2031-05-04T10:00:00Z"};
}

std::vector<std::uint64_t> stamps_of(const AuditHistory& h) { return {h.stamps().begin(), h.stamps().end()}; }

// An entry keeps its stamp while it stays in a list, copies of the list
// included; every entry that comes into a list gets a stamp never given
// before, newer than all, so equal stamps can only mean one entry.
TEST(VaultAuditHistory, EachEntryKeepsItsStampAndNoOtherEntryGetsIt) {
  AuditHistory h{audit_event(1), audit_event(2), audit_event(3)};
  const auto first = stamps_of(h);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_TRUE(std::is_sorted(first.begin(), first.end()));
  EXPECT_EQ(std::adjacent_find(first.begin(), first.end()), first.end());

  const AuditHistory copy = h;
  EXPECT_EQ(stamps_of(copy), first);
  EXPECT_EQ(copy, h);

  h.push_back(audit_event(4));
  h.erase(h.begin(), h.begin() + 1);
  const auto after = stamps_of(h);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0], first[1]);
  EXPECT_EQ(after[1], first[2]);
  EXPECT_GT(after[2], first[2]);
  EXPECT_EQ(h[2], audit_event(4));

  // The same entries given again, by assignment or by reading, are new
  // entries: stamps after every one before.
  AuditHistory again;
  again = {audit_event(2), audit_event(3), audit_event(4)};
  EXPECT_EQ(again, h);
  EXPECT_GT(again.stamps().front(), after.back());
  auto read = read_vault_plaintext(serialize_vault_snapshot([&] {
    VaultSnapshot s = empty_vault_snapshot();
    s.revision = 4;
    s.audit = h;
    return s;
  }()));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->audit, h);
  EXPECT_GT(read->audit.stamps().front(), again.stamps().back());
  auto tree = json::read_text(kVaultSnapshot, serialize_vault_snapshot(*read));
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->audit.stamps().size(), 3u);
  EXPECT_GT(tree->audit.stamps().front(), read->audit.stamps().back());

  // A list moved from is empty, stamps and all.
  AuditHistory moved = std::move(h);
  EXPECT_EQ(stamps_of(moved), after);
  EXPECT_TRUE(h.empty());
  EXPECT_TRUE(h.stamps().empty());
  h = std::move(moved);
  EXPECT_TRUE(moved.empty() && moved.stamps().empty());
  EXPECT_EQ(stamps_of(h), after);
}

// Dropping the oldest entry, as every change to a full history does, and
// every other way a list changes, checked against a plain list of the same
// entries and stamps at each step: through many drops (past the points where
// the list moves its entries to the front of its room), with copies, moves,
// assignments, erasures from the middle and reads made between them.
TEST(VaultAuditHistory, ChangesKeepEntriesAndStampsInOrderThroughEveryDrop) {
  AuditHistory h;
  std::vector<AuditEvent> events;
  std::vector<std::uint64_t> stamps;
  const auto expect_same = [&](const AuditHistory& got, const std::string& when) {
    ASSERT_EQ(got.size(), events.size()) << when;
    EXPECT_EQ(got.empty(), events.empty()) << when;
    EXPECT_EQ(stamps_of(got), stamps) << when;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), events.begin(), events.end())) << when;
    EXPECT_TRUE(std::ranges::equal(got.events(), events)) << when;
    for (std::size_t i = 0; i < events.size(); ++i) {
      ASSERT_EQ(got[i], events[i]) << when << " " << i;
      ASSERT_EQ(got.at(i), events[i]) << when << " " << i;
    }
    if (!events.empty()) {
      EXPECT_EQ(got.front(), events.front()) << when;
      EXPECT_EQ(got.back(), events.back()) << when;
    }
    EXPECT_THROW((void)got.at(events.size()), std::out_of_range) << when;
  };
  const auto add = [&](std::uint64_t n) {
    h.push_back(audit_event(n));
    events.push_back(audit_event(n));
    stamps.push_back(h.stamps().back());
    if (stamps.size() > 1) {
      EXPECT_GT(stamps.back(), stamps[stamps.size() - 2]);
    }
  };
  const auto drop_oldest = [&](std::size_t count) {
    const auto next = h.erase(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(count));
    EXPECT_EQ(next, h.begin());
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(count));
    stamps.erase(stamps.begin(), stamps.begin() + static_cast<std::ptrdiff_t>(count));
  };
  std::uint64_t n = 0;
  for (int i = 0; i < 512; ++i) add(++n);
  expect_same(h, "filled");
  // A change at a time: one added, the oldest dropped, three times over the
  // list's length.
  for (int change = 0; change < 3 * 512 + 7; ++change) {
    add(++n);
    drop_oldest(1);
    if (change % 97 == 0) expect_same(h, "change " + std::to_string(change));
    if (change % 301 == 0) {
      const AuditHistory copy = h;  // holds the entries, stamps and all
      expect_same(copy, "copy at change " + std::to_string(change));
      EXPECT_EQ(copy, h);
      AuditHistory assigned{audit_event(1)};
      assigned = h;
      expect_same(assigned, "assigned at change " + std::to_string(change));
      AuditHistory moved = std::move(assigned);
      expect_same(moved, "moved at change " + std::to_string(change));
      EXPECT_TRUE(assigned.empty() && assigned.stamps().empty());
    }
  }
  expect_same(h, "after the changes");
  // A history read back from its text is equal and stamped anew.
  VaultSnapshot s = empty_vault_snapshot();
  s.revision = n;
  s.audit = h;
  auto read = json::read_text(kVaultSnapshot, serialize_vault_snapshot(s));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->audit, h);
  EXPECT_GT(read->audit.stamps().front(), stamps.back());
  // Erasures that are not of the oldest, and of none.
  drop_oldest(0);
  expect_same(h, "none erased");
  drop_oldest(3);
  {
    const auto next = h.erase(h.begin() + 10, h.begin() + 20);
    events.erase(events.begin() + 10, events.begin() + 20);
    stamps.erase(stamps.begin() + 10, stamps.begin() + 20);
    EXPECT_EQ(next, h.begin() + 10);
  }
  expect_same(h, "ten erased from the middle");
  h.erase(h.end() - 1, h.end());
  events.pop_back();
  stamps.pop_back();
  expect_same(h, "the newest erased");
  drop_oldest(h.size());
  expect_same(h, "all dropped");
  add(++n);
  expect_same(h, "one added to an emptied list");
  h.clear();
  events.clear();
  stamps.clear();
  expect_same(h, "cleared");
}

// A history's stamps move to other room only as its entries do, when the
// room is compacted or grows: a change to a full history (one added, the
// oldest dropped) leaves them where they were, one place on. Counted over
// three times the list's length, for a list grown one entry at a time and
// for one read from a text (room for its entries alone), as each change
// after an open finds it. Room taken for one more stamp at a time moved
// them all at every change.
TEST(VaultAuditHistory, ChangesToAFullHistoryMoveItsStampsOnlyWithItsRoom) {
  const auto moves_over_changes = [](AuditHistory& h, std::uint64_t n) {
    int moves = 0;
    const std::uint64_t* before = h.stamps().data();
    for (int change = 0; change < 3 * 512; ++change) {
      h.push_back(audit_event(++n));
      h.erase(h.begin(), h.begin() + 1);
      const std::uint64_t* now = h.stamps().data();
      if (now != before + 1) ++moves;
      before = now;
    }
    return moves;
  };
  AuditHistory grown;
  for (std::uint64_t n = 1; n <= 512; ++n) grown.push_back(audit_event(n));
  EXPECT_LE(moves_over_changes(grown, 512), 8);

  VaultSnapshot s = empty_vault_snapshot();
  s.revision = 512;
  s.audit = grown;
  auto read = json::read_text(kVaultSnapshot, serialize_vault_snapshot(s));
  ASSERT_TRUE(read);
  ASSERT_EQ(read->audit.size(), 512u);
  EXPECT_LE(moves_over_changes(read->audit, 2048), 8);
}

// The writer that takes entries from the text before writes, for every
// snapshot and whatever happened to its history, the very text the plain
// writer does; each entry's place in it holds that entry's own text.
TEST(VaultWriter, TextWithKeptEntriesIsThePlainText) {
  VaultSnapshot s = testdata::snapshot_with({testdata::account("a", true), testdata::account("b")});
  s.accountSyncRevisions["a"] = 3;
  s.revision = 600;
  for (std::uint64_t n = 89; n <= 600; ++n) s.audit.push_back(audit_event(n));
  VaultSnapshot older;

  struct Step {
    const char* name;
    std::function<void(VaultSnapshot&)> change;
  };
  const std::vector<Step> steps = {
      {"first text", [](VaultSnapshot&) {}},
      {"unchanged", [](VaultSnapshot&) {}},
      {"one added, the oldest dropped", [&](VaultSnapshot& v) {
         older = v;
         v.revision++;
         v.audit.push_back(audit_event(v.revision, "account_removed"));
         v.audit.erase(v.audit.begin(), v.audit.begin() + 1);
       }},
      {"the copy from before that", [&](VaultSnapshot& v) { v = older; }},
      {"the same entries assigned anew, one differing", [](VaultSnapshot& v) {
         std::vector<AuditEvent> events(v.audit.begin(), v.audit.end());
         events[100].event = "actor_account_reconciliation_required";
         v.audit.assign_read(std::move(events));
       }},
      {"half dropped", [](VaultSnapshot& v) { v.audit.erase(v.audit.begin(), v.audit.begin() + 256); }},
      {"emptied and one added", [](VaultSnapshot& v) {
         v.audit.clear();
         v.audit.push_back(audit_event(v.revision, "needs \"escaping\"\n"));
       }},
      {"history read back from a text", [](VaultSnapshot& v) { v = *json::read_text(kVaultSnapshot, serialize_vault_snapshot(v)); }},
      {"no history", [](VaultSnapshot& v) { v.audit.clear(); }},
      {"history again, lineage and journal", [](VaultSnapshot& v) {
         for (int i = 0; i < 3; ++i) v.audit.push_back(audit_event(++v.revision));
         v.legacyLineage = LegacyLineage{std::string(kLineageContract), 2, 9, std::string(64, 'a')};
         v.migration = MigrationJournal{std::string(kMigrationContract), 2, 9, std::string(64, 'a'),
                                        std::string(kMigrationState),
                                        {MigrationAccountHint{"h", DisplayRecord{"H", {}}, false, "2031-05-04T10:00:00Z"}}};
         v.lifecycleCompletions["r"] = LifecycleCompletion{"r", "op", "a", "enr-desk", testdata::kDesktop, "desk-1",
                                                           "2031-05-04T10:00:00Z"};
       }},
  };
  std::string before;
  AuditTextSpans spans;
  for (const auto& step : steps) {
    step.change(s);
    std::string text = "prefix";  // appended to, as the plain writer does
    AuditTextSpans now;
    serialize_vault_snapshot(s, text, before, spans, now);
    EXPECT_EQ(text, "prefix" + serialize_vault_snapshot(s)) << step.name;
    ASSERT_EQ(now.stamps, stamps_of(s.audit)) << step.name;
    for (std::size_t i = 0; i < s.audit.size(); ++i) {
      EXPECT_EQ(text.substr(now.begins[i], now.ends[i] - now.begins[i]), json::write_text(kAuditEvent, s.audit[i]))
          << step.name << " " << i;
    }
    before = std::move(text);
    spans = std::move(now);
  }
}

// The writer that places each delivery and bootstrap request writes the
// plain text, each place holding its member's value; written again from that
// text, it copies only the very objects it placed there. A member changed
// (a new object, as every change makes), one of the same value made anew,
// one under another key, and places that do not lie in the text before, are
// all written as the plain writer writes them.
TEST(VaultWriter, MembersAreCopiedFromTheTextBeforeOnlyWhenTheyAreTheObjectsWrittenThere) {
  VaultSnapshot s = testdata::snapshot_with({testdata::account("a", true)});
  const auto request = [](std::string id, std::string state) {
    return LocalBootstrapRequest{std::string(kBootstrapRequestContract), std::move(id), "a", "enr-desk", "desk-1",
                                 "chatterly", "windows", testdata::kChatterly, "chat-1", "signer-1",
                                 "p256:x963:" + std::string(88, 'A'), std::string(64, 'c'), {"chatterly"},
                                 std::move(state), "2031-05-04T10:00:00Z", "2031-05-04T10:05:00Z"};
  };
  const auto delivery = [](std::string grant, std::string state) {
    return BootstrapDelivery{"req-1", grant, "a", testdata::kChatterly, "chat-1", "signer-1",
                             std::string(kActorGrantRefPrefix) + grant,
                             json::Value(json::Value::Object{{"grantId", grant}}), "2031-05-04T10:00:00Z",
                             "2031-05-04T10:05:00Z", std::move(state), std::nullopt};
  };
  std::string before;
  AuditTextSpans before_spans;
  MemberTexts before_members;
  // Writes `v` from the text before, checks it is the plain text and that
  // each member's place holds its value, and makes it the text before.
  const auto write = [&](const VaultSnapshot& v, const std::string& name) {
    std::string text = "x";
    AuditTextSpans spans;
    MemberTexts members;
    serialize_vault_snapshot(v, text, before, before_spans, spans, &before_members, &members);
    ASSERT_EQ(text, "x" + serialize_vault_snapshot(v)) << name;
    ASSERT_EQ(members.accounts.size(), v.accounts.size()) << name;
    ASSERT_EQ(members.deliveries.size(), v.deliveries.size()) << name;
    ASSERT_EQ(members.requests.size(), v.bootstrapRequests.size()) << name;
    for (const auto& [key, a] : v.accounts) {
      const auto* place = members.accounts.find(a);
      ASSERT_NE(place, nullptr) << name << " " << key;
      EXPECT_EQ(text.substr(place->begin, place->end - place->begin), json::write_text(kDeviceAccountRecord, *a))
          << name << " " << key;
    }
    for (const auto& [key, d] : v.deliveries) {
      const auto* place = members.deliveries.find(d);
      ASSERT_NE(place, nullptr) << name << " " << key;
      EXPECT_EQ(text.substr(place->begin, place->end - place->begin), json::write_text(kBootstrapDelivery, *d))
          << name << " " << key;
    }
    for (const auto& [key, q] : v.bootstrapRequests) {
      const auto* place = members.requests.find(q);
      ASSERT_NE(place, nullptr) << name << " " << key;
      EXPECT_EQ(text.substr(place->begin, place->end - place->begin), json::write_text(kLocalBootstrapRequest, *q))
          << name << " " << key;
    }
    before = std::move(text);
    before_spans = std::move(spans);
    before_members = std::move(members);
  };
  write(s, "none");
  s.bootstrapRequests["req-1"] = request("req-1", "revoked");
  s.bootstrapRequests["req-2"] = request("req-2", "pending");
  s.deliveries["grant-1"] = delivery("grant-1", "revoked");
  s.deliveries["grant-2"] = delivery("grant-2", "issued");
  write(s, "two each");
  write(s, "the same objects again");
  s.deliveries["grant-2"].change([](BootstrapDelivery& d) { d.state = "delivered"; });
  s.bootstrapRequests["req-1"].change([](LocalBootstrapRequest& q) { q.state = "expired"; });
  write(s, "one of each changed");
  s.deliveries["grant-1"] = delivery("grant-1", "revoked");
  write(s, "one made anew, the same value");
  // The object of one key put under another, before it: its place names the
  // value alone, so its key is written, not copied.
  s.bootstrapRequests["req-0"] = s.bootstrapRequests["req-2"];
  s.bootstrapRequests.erase("req-2");
  write(s, "one moved to another key");
  s.deliveries.erase("grant-1");
  write(s, "one gone");
  s.accounts["b"] = testdata::account("b", false);
  s.accounts["c"] = testdata::account("c", false);
  write(s, "two accounts added");
  write(s, "the same accounts again");
  s.accounts["a"].change([](DeviceAccountRecord& a) { a.selected = a.defaultAccount = false; });
  s.accounts["b"].change([](DeviceAccountRecord& a) { a.selected = a.defaultAccount = true; });
  write(s, "another account chosen");
  s.accounts["c"].change([](DeviceAccountRecord& a) { a.enrollmentHosts[0].state = "revoked"; });
  write(s, "an account's host revoked");
  s.accounts["a"] = *s.accounts["a"];
  write(s, "an account made anew, the same value");
  s.accounts["0"] = s.accounts["c"];
  s.accounts.erase("c");
  write(s, "an account moved to another key");
  s.accounts.erase("b");
  write(s, "an account gone");
  // Places that lie outside the text before are not used.
  VaultSnapshot again = s;
  again.deliveries["grant-2"].change([](BootstrapDelivery& d) { d.state = "revoked"; });
  MemberTexts outside;
  outside.deliveries.add(again.deliveries["grant-2"], before.size() - 2, before.size() + 40);
  outside.deliveries.seal();
  again.accounts["a"].change([](DeviceAccountRecord& a) { a.display.label = "Another label"; });
  outside.accounts.add(again.accounts["a"], before.size() - 2, before.size() + 40);
  outside.accounts.seal();
  before_members = std::move(outside);
  write(again, "places outside the text");
}

// Entries shared with the text before are copied in runs: every way a
// history of seven entries can keep some of them (dropped from the front,
// the back or between), with none, one or two added after, writes the plain
// writer's text, and so does the next text written from that one; each
// entry's place holds its own text.
TEST(VaultWriter, EveryRunOfKeptEntriesIsThePlainText) {
  VaultSnapshot base = testdata::snapshot_with({testdata::account("a", true)});
  base.revision = 20;
  for (std::uint64_t n = 1; n <= 7; ++n) base.audit.push_back(audit_event(n));
  const std::string base_text = "x" + serialize_vault_snapshot(base);
  AuditTextSpans base_spans;
  {
    std::string text = "x";
    serialize_vault_snapshot(base, text, {}, {}, base_spans);
    ASSERT_EQ(text, base_text);
  }
  const auto expect_plain = [](const VaultSnapshot& s, std::string_view before, const AuditTextSpans& spans,
                               std::string& text, AuditTextSpans& now, const std::string& name) {
    text = "x";
    serialize_vault_snapshot(s, text, before, spans, now);
    EXPECT_EQ(text, "x" + serialize_vault_snapshot(s)) << name;
    ASSERT_EQ(now.stamps, stamps_of(s.audit)) << name;
    for (std::size_t i = 0; i < s.audit.size(); ++i) {
      EXPECT_EQ(text.substr(now.begins[i], now.ends[i] - now.begins[i]), json::write_text(kAuditEvent, s.audit[i]))
          << name << " " << i;
    }
  };
  for (unsigned kept = 0; kept < 128; ++kept) {
    for (int added = 0; added <= 2; ++added) {
      VaultSnapshot s = base;
      for (std::size_t j = 7; j-- > 0;) {
        if ((kept >> j & 1) == 0) s.audit.erase(s.audit.begin() + j, s.audit.begin() + j + 1);
      }
      for (int a = 0; a < added; ++a) s.audit.push_back(audit_event(8 + a, "account_removed"));
      const std::string name = "kept " + std::to_string(kept) + ", added " + std::to_string(added);
      std::string text;
      AuditTextSpans now;
      expect_plain(s, base_text, base_spans, text, now, name);
      // And once more from the text just written, with the oldest dropped.
      if (!s.audit.empty()) s.audit.erase(s.audit.begin(), s.audit.begin() + 1);
      s.audit.push_back(audit_event(10));
      std::string next;
      AuditTextSpans next_spans;
      expect_plain(s, text, now, next, next_spans, name + ", then again");
    }
  }
}

// Kept entries are copied, not written anew: the bytes the spans give are
// what the text gets, for an entry of that stamp only. Spans that do not
// fit their text (past its end, empty, or not on an object) are not used.
TEST(VaultWriter, KeptEntriesAreCopiedByStampAndUnfittingSpansIgnored) {
  VaultSnapshot s = empty_vault_snapshot();
  s.revision = 3;
  s.audit = {audit_event(1), audit_event(2), audit_event(3)};
  const auto stamps = stamps_of(s.audit);
  const std::string kept = "{one}{three}";
  const AuditTextSpans spans{{stamps[0], stamps[2]}, {0, 5}, {5, 12}};
  std::string text;
  AuditTextSpans now;
  serialize_vault_snapshot(s, text, kept, spans, now);
  EXPECT_NE(text.find(R"("audit":[{one},{"sequence":2,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(},{three}],"accountSyncRevisions")"), std::string::npos) << text;
  // Entries next to each other in the history are copied together only
  // where the text before holds them side by side, a comma between: what
  // else lies between two spans stays out.
  for (const std::string between : {",", ";", "", ",,", " , "}) {
    const std::string apart = "{one}" + between + "{two}";
    const AuditTextSpans side_by_side{{stamps[0], stamps[1]}, {0, 5 + between.size()}, {5, apart.size()}};
    std::string copied;
    serialize_vault_snapshot(s, copied, apart, side_by_side, now);
    EXPECT_NE(copied.find(R"("audit":[{one},{two},{"sequence":3,)"), std::string::npos) << copied;
    EXPECT_EQ(copied.substr(now.begins[1], now.ends[1] - now.begins[1]), "{two}") << copied;
  }

  for (const AuditTextSpans& unfit :
       {AuditTextSpans{{stamps[0]}, {0}, {13}}, AuditTextSpans{{stamps[0]}, {6}, {5}},
        AuditTextSpans{{stamps[0]}, {5}, {5}}, AuditTextSpans{{stamps[0]}, {1}, {5}},
        AuditTextSpans{{stamps[0], stamps[1]}, {0}, {5}}}) {
    std::string plain;
    serialize_vault_snapshot(s, plain, kept, unfit, now);
    EXPECT_EQ(plain, serialize_vault_snapshot(s));
  }
}

}  // namespace
}  // namespace quillmarsh::account_service
