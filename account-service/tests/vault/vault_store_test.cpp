// Validation of whole snapshots, the store with its backup, the load at
// start in each of its cases, migration of the earlier vault, the lock
// between processes and a store cut short by a killed process.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <set>

#include "account-service/src/vault/vault_file.hpp"
#include "account-service/tests/vault_fixtures.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/writer.hpp"
#include "base/random/random.hpp"
#include "quillmarsh/platform/files.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::account_service {
namespace {

namespace fs = std::filesystem;
using K = AccountServiceErrorKind;
using testdata::account;

std::span<const std::uint8_t> vault_text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- validation ----------------------------------------------------------------

struct ValidationCase {
  const char* name;
  std::function<void(VaultSnapshot&)> change;
  K kind;
  std::string detail;
};

TEST(VaultValidation, FirstFailureInStepOrder) {
  const std::vector<ValidationCase> cases = {
      {"33 accounts", [](VaultSnapshot& s) {
         for (int i = 0; i < 33; ++i) s.accounts["x" + std::to_string(i)] = account("x" + std::to_string(i));
       }, K::InvalidPublicRecord, "bounded vault snapshot"},
      {"account under another key", [](VaultSnapshot& s) { s.accounts["other"] = account("a"); },
       K::InvalidPublicRecord, "account map key"},
      {"two selected", [](VaultSnapshot& s) {
         s.accounts["a"] = account("a", true);
         s.accounts["b"] = account("b", true);
       }, K::AccountChoiceRequired, ""},
      {"default without selected", [](VaultSnapshot& s) {
         auto a = account("a");
         a.defaultAccount = true;
         s.accounts["a"] = a;
       }, K::InvalidPublicRecord, "top-level fields"},
      {"host of an unlisted app instance", [](VaultSnapshot& s) {
         auto a = account("a");
         a.enrollmentHosts.push_back(EnrollmentHost{"enr-x", "ghost", "active", "2031-05-04T10:00:00Z"});
         s.accounts["a"] = a;
       }, K::InvalidPublicRecord, "enrollmentHosts"},
      {"an app instance listed twice", [](VaultSnapshot& s) {
         auto a = account("a");
         a.appInstances.push_back(a.appInstances.front());
         s.accounts["a"] = a;
       }, K::InvalidPublicRecord, "appInstances"},
      {"an enrollment host listed twice", [](VaultSnapshot& s) {
         auto a = account("a");
         a.enrollmentHosts.push_back(a.enrollmentHosts.front());
         s.accounts["a"] = a;
       }, K::InvalidPublicRecord, "enrollmentHosts"},
      {"sync revision 0", [](VaultSnapshot& s) {
         s.accounts["a"] = account("a");
         s.accountSyncRevisions["a"] = 0;
       }, K::InvalidPublicRecord, "Actor sync revision"},
      {"sync revision of an unknown account", [](VaultSnapshot& s) { s.accountSyncRevisions["a"] = 1; },
       K::InvalidPublicRecord, "Actor sync revision"},
      {"audit sequence 0", [](VaultSnapshot& s) {
         s.revision = 5;
         s.audit = {AuditEvent{0, "e", "r", "c", "2031-05-04T10:00:00Z"}};
       }, K::InvalidPublicRecord, "bounded audit history"},
      {"audit sequence above revision", [](VaultSnapshot& s) {
         s.revision = 5;
         s.audit = {AuditEvent{6, "e", "r", "c", "2031-05-04T10:00:00Z"}};
       }, K::InvalidPublicRecord, "bounded audit history"},
      {"journal without lineage", [](VaultSnapshot& s) {
         s.migration = MigrationJournal{std::string(kMigrationContract), 2, 1, std::string(64, 'a'),
                                        std::string(kMigrationState),
                                        {MigrationAccountHint{"h", DisplayRecord{"H", {}}, false, "2031-05-04T10:00:00Z"}}};
       }, K::InvalidPublicRecord, "vault migration journal"},
      {"slot under another key", [](VaultSnapshot& s) {
         s.freshIdentityCredentialSlots["desk-1"] = FreshIdentityCredentialSlotRecord{
             std::string(kFreshIdentitySlotContract), "desk-2", "desk-2", "", "", "", "2031-05-04T10:00:00Z"};
       }, K::InvalidPublicRecord, "fresh identity logical credential slot"},
  };
  for (const auto& c : cases) {
    VaultSnapshot s = empty_vault_snapshot();
    c.change(s);
    auto r = validate_vault_snapshot(s);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().detail(), c.detail) << c.name;
  }
  VaultSnapshot ok = testdata::snapshot_with({account("a", true), account("b")});
  ok.revision = 5;
  ok.audit = {AuditEvent{1, "e", "r", "c", "2031-05-04T10:00:00Z"}, AuditEvent{2, "e", "r", "c", "2031-05-04T10:00:00Z"},
              AuditEvent{5, "e", "r", "c", "2031-05-04T10:00:00Z"}};
  EXPECT_TRUE(validate_vault_snapshot(ok));
}

// The byte rules of the vault's identifiers and digests, at every byte
// value and at each place in the text: every place of the texts up to 33
// bytes (read a byte, four, eight or sixteen at a time, the last sixteen
// overlapping), the first, the last and one between of the longest, at the
// length bounds and past them.
TEST(VaultValidation, IdentifierAndDigestByteRules) {
  const auto alnum = [](unsigned c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  const auto hex = [](unsigned c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  const auto in = [](unsigned c, std::string_view extra) { return extra.find(static_cast<char>(c)) != extra.npos; };
  for (unsigned c = 0; c < 256; ++c) {
    const char b = static_cast<char>(c);
    SCOPED_TRACE(::testing::Message() << "byte " << c);
    const bool opaque = alnum(c) || in(c, "-.:_");
    const bool presence = alnum(c) || in(c, "@+-.:_");
    std::vector<std::size_t> lengths(33);
    std::iota(lengths.begin(), lengths.end(), std::size_t{1});
    lengths.insert(lengths.end(), {64, 127, 128});
    for (const std::size_t length : lengths) {
      std::vector<std::size_t> places = {0, length / 2, length - 1};
      if (length <= 33) {
        places.resize(length);
        std::iota(places.begin(), places.end(), std::size_t{0});
      }
      for (const std::size_t at : places) {
        std::string text(length, 'a');
        text[at] = b;
        const bool first_ok = at != 0 || alnum(c);
        EXPECT_EQ(is_opaque_identifier(text), opaque && first_ok) << length << " bytes, at " << at;
        EXPECT_EQ(is_presence_identifier(text), length >= 3 && presence && first_ok) << length << " bytes, at " << at;
      }
    }
    for (std::size_t at = 0; at < 64; ++at) {
      std::string digest(64, 'f');
      digest[at] = b;
      EXPECT_EQ(is_sha256_hex(digest), hex(c)) << "at " << at;
    }
  }
  EXPECT_FALSE(is_opaque_identifier(""));
  EXPECT_FALSE(is_opaque_identifier(std::string(129, 'a')));
  EXPECT_TRUE(is_presence_identifier(std::string(512, 'a')));
  EXPECT_FALSE(is_presence_identifier(std::string(513, 'a')));
  EXPECT_FALSE(is_presence_identifier("ab"));
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'a')));
  EXPECT_FALSE(is_sha256_hex(std::string(65, 'a')));
}

TEST(VaultValidation, AccountProjectionBoundIsItsCompactLength) {
  // Long identifiers and escaped control bytes on both sides of the bound:
  // the account is refused exactly when its compact text exceeds 24576 bytes.
  bool saw_within = false, saw_beyond = false;
  for (int entries = 20; entries <= 64; entries += 2) {
    auto a = account("a", true);
    a.display.label = std::string(40, '\x01') + "Account";
    a.appInstances.clear();
    a.enrollmentHosts.clear();
    for (int i = 0; i < entries; ++i) {
      const std::string app = std::to_string(i) + std::string(120, 'p');
      a.appInstances.push_back(AppInstance{app, std::string(128, 'q'), "active", "2031-05-04T10:00:00Z"});
      a.enrollmentHosts.push_back(
          EnrollmentHost{std::to_string(i) + std::string(120, 'e'), app, "active", "2031-05-04T10:00:00Z"});
    }
    const bool beyond = serialize_device_account_record(a).size() > 24576;
    auto r = validate_vault_snapshot(testdata::snapshot_with({a}));
    EXPECT_EQ(!r && r.error().detail() == "bounded account projection", beyond) << entries;
    if (!beyond) {
      EXPECT_TRUE(r) << entries;
    }
    (beyond ? saw_beyond : saw_within) = true;
  }
  EXPECT_TRUE(saw_within && saw_beyond);
}

TEST(VaultValidation, DeliveryGrantBoundIsItsCompactLength) {
  // A delivery's grant may take 16384 bytes of compact text and not one
  // more, escaped bytes counted as written.
  const auto with_grant = [](std::size_t length) {
    VaultSnapshot s = testdata::snapshot_with({account("a", true)});
    LocalBootstrapRequest q{std::string(kBootstrapRequestContract), "req-1", "a", "enr-desk", "desk-1",
                            "chatterly", "windows", testdata::kChatterly, "chat-1", "signer-1",
                            "p256:x963:" + std::string(88, 'A'), std::string(64, 'c'), {"chatterly"}, "revoked",
                            "2031-05-04T10:00:00Z", "2031-05-04T10:05:00Z"};
    // {"note":"\u0001\"xx...x"}: 11 bytes around the text, 8 for its escapes.
    json::Value::Object grant{{"note", "\x01\"" + std::string(length - 19, 'x')}};
    BootstrapDelivery d{"req-1", "grant-1", "a", testdata::kChatterly, "chat-1", "signer-1",
                        std::string(kActorGrantRefPrefix) + "grant-1", json::Value(std::move(grant)),
                        "2031-05-04T10:00:00Z", "2031-05-04T10:05:00Z", "revoked", std::nullopt};
    EXPECT_EQ(json::write_compact(d.actorGrant).size(), length);
    s.bootstrapRequests["req-1"] = std::move(q);
    s.deliveries["grant-1"] = std::move(d);
    return s;
  };
  EXPECT_TRUE(validate_vault_snapshot(with_grant(16384)));
  auto r = validate_vault_snapshot(with_grant(16385));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "bootstrap delivery");
}

// A stored grant's keys name no secret material at any depth, judged within
// its bound: the grant over the bound is refused as too long whatever its
// keys, one within it with a key that names a secret (capitals lowered,
// blanks, hyphens and underscores left out) is refused as secret material.
// Held against that rule written plainly here, for each name spelled many
// ways, keys close to the names, and keys at every depth and place.
TEST(VaultValidation, GrantKeysNamingSecretsWithinItsBound) {
  const std::vector<std::string> names = {"wif",         "seed",        "password",     "mnemonic",
                                          "privatekey",  "accesstoken", "bearertoken",  "keysteadkey",
                                          "refreshtoken", "sessiontoken", "recoveryfactor"};
  const auto plainly_names_secret = [&](const std::string& key) {
    std::string normal;
    for (char c : key) {
      if (c == ' ' || c == '-' || c == '_') continue;
      normal += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return std::find(names.begin(), names.end(), normal) != names.end();
  };
  std::vector<std::string> keys = {"",         "w",           "wi",          "wifi",       "seeds",
                                   "see d",    "passwords",   "pass word",   "privatekeys", "private",
                                   "token",    "grantId",     "accountSpaceRevision",      "targetPublicKey",
                                   "recoveryfactorx",         "recovery factor x",         "keystead",
                                   "sessiontokensessiontoken", "é", "seed\x01", "s\xc3\xa9" "ed"};
  for (const auto& name : names) {
    std::string upper, spaced, separated;
    for (std::size_t i = 0; i < name.size(); ++i) {
      upper += static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
      spaced += (i % 2 == 0 ? "_" : " -") + std::string(1, i % 3 == 0 ? static_cast<char>(std::toupper(name[i])) : name[i]);
      separated += std::string(1, name[i]) + "-";
    }
    keys.insert(keys.end(), {name, upper, spaced, separated, name.substr(0, name.size() - 1), name + "s",
                             "_" + name + "_", std::string(20, '-') + name});
  }
  const auto delivery_with = [](json::Value grant) {
    VaultSnapshot s = testdata::snapshot_with({account("a", true)});
    LocalBootstrapRequest q{std::string(kBootstrapRequestContract), "req-1", "a", "enr-desk", "desk-1",
                            "chatterly", "windows", testdata::kChatterly, "chat-1", "signer-1",
                            "p256:x963:" + std::string(88, 'A'), std::string(64, 'c'), {"chatterly"}, "revoked",
                            "2031-05-04T10:00:00Z", "2031-05-04T10:05:00Z"};
    BootstrapDelivery d{"req-1", "grant-1", "a", testdata::kChatterly, "chat-1", "signer-1",
                        std::string(kActorGrantRefPrefix) + "grant-1", std::move(grant),
                        "2031-05-04T10:00:00Z", "2031-05-04T10:05:00Z", "revoked", std::nullopt};
    s.bootstrapRequests["req-1"] = std::move(q);
    s.deliveries["grant-1"] = std::move(d);
    return s;
  };
  using Object = json::Value::Object;
  using Array = json::Value::Array;
  // Where the key stands: alone, first or last among others, in an object in
  // an array, deep down; and with the grant filled to its bound, or past it.
  const std::vector<std::pair<const char*, std::function<json::Value(const std::string&)>>> places = {
      {"alone", [](const std::string& k) { return json::Value(Object{{k, "v"}}); }},
      {"among others", [](const std::string& k) {
         return json::Value(Object{{"aaa", 1}, {k, Array{}}, {"zzz", json::Value()}});
       }},
      {"in an array", [](const std::string& k) {
         return json::Value(Object{{"list", Array{json::Value(1), json::Value(Object{{k, true}})}}});
       }},
      {"deep", [](const std::string& k) {
         json::Value v(Object{{k, "v"}});
         for (int i = 0; i < 20; ++i) v = json::Value(Object{{"in" + std::to_string(i), Array{std::move(v)}}});
         return v;
       }},
      {"at the bound", [](const std::string& k) {
         json::Value v(Object{{"a", ""}, {k, 1}});
         const std::size_t size = json::write_compact(v).size();
         v = json::Value(Object{{"a", std::string(16384 - size, 'x')}, {k, 1}});
         return v;
       }},
      {"past the bound", [](const std::string& k) {
         json::Value v(Object{{"a", ""}, {k, 1}});
         const std::size_t size = json::write_compact(v).size();
         v = json::Value(Object{{"a", std::string(16385 - size, 'x')}, {k, 1}});
         return v;
       }},
      {"after the bound is passed", [](const std::string& k) {
         return json::Value(Object{{"a", std::string(20000, 'x')}, {"b", Object{{k, 1}}}});
       }},
  };
  int secrets = 0, refused_long = 0;
  for (const auto& key : keys) {
    for (const auto& [place, make] : places) {
      json::Value grant = make(key);
      const std::string expected = json::write_compact(grant).size() > 16384 ? "bootstrap delivery"
                                   : plainly_names_secret(key)               ? "secret"
                                                                             : "ok";
      EXPECT_EQ(contains_secret_bearing_key(grant), plainly_names_secret(key)) << key << " " << place;
      auto r = validate_vault_snapshot(delivery_with(std::move(grant)));
      const std::string got = r                                                     ? "ok"
                              : r.error().kind() == K::SecretMaterialForbidden ? "secret"
                                                                                    : r.error().detail();
      EXPECT_EQ(got, expected) << "key \"" << key << "\" " << place;
      secrets += expected == "secret";
      refused_long += expected == "bootstrap delivery";
    }
  }
  EXPECT_GT(secrets, 200);
  EXPECT_GT(refused_long, 100);
}

// ---- store and load --------------------------------------------------------------

class VaultStoreTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  DeterministicRandom random{7};
  std::unique_ptr<MemoryVaultKeyProvider> keys = testdata::memory_keys();
  VaultLocation location{(dir.path() / "vault" / "device-account-vault-v3.enc").string(), std::nullopt};
  std::string backup() const { return location.vaultPath + ".backup"; }
  std::string legacy_path() const { return (dir.path() / "device-account-vault-v2.enc").string(); }

  void write_legacy(std::string_view plaintext, std::uint8_t key_fill = 7) {
    Bytes bytes = *seal_legacy_vault_bytes(vault_text_bytes(plaintext),
                                           SecretBytes(std::vector<std::uint8_t>(32, key_fill)), random);
    std::ofstream(legacy_path(), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                          static_cast<std::streamsize>(bytes.size()));
    location.legacyVaultPath = legacy_path();
  }

  // Each case's change of `s` (the snapshot `seen` last stored) is refused
  // by the store through `seen` as the full validation refuses it, with
  // nothing written.
  void expect_refused_as_in_full(const VaultSnapshot& s, SeenVaultFile& seen,
                                 const std::vector<ValidationCase>& cases) {
    const std::string before = slurp(location.vaultPath);
    for (const auto& c : cases) {
      VaultSnapshot changed = s;
      c.change(changed);
      auto full = validate_vault_snapshot(changed);
      ASSERT_FALSE(full) << c.name;
      auto stored = store_vault(location, changed, *keys, random, &seen);
      ASSERT_FALSE(stored) << c.name;
      EXPECT_EQ(stored.error().kind(), c.kind) << c.name;
      EXPECT_EQ(stored.error().detail(), c.detail) << c.name;
      EXPECT_EQ(stored.error().detail(), full.error().detail()) << c.name;
      EXPECT_EQ(slurp(location.vaultPath), before) << c.name;
    }
  }
};

std::string legacy_text(std::string accounts) {
  return R"({"schemaVersion":2,"revision":9,"accounts":{)" + accounts + R"(},"deliveries":{},"audit":[]})";
}
std::string legacy_account(std::string id, bool selected) {
  return "\"" + id + R"(":{"contract":"quillmarsh.device-account.registry-record.v2","deviceAccountId":")" + id +
         R"(","actorRegistrationId":"reg","actorEndpointId":"ep","selected":)" + (selected ? "true" : "false") +
         R"(,"defaultAccount":false,"display":{"label":"L )" + id +
         R"("},"deviceFamilyId":"fam","enrollmentHosts":[],"appInstances":[],"alignmentState":"reconciliation_required",)"
         R"("updatedAt":"2030-01-01T00:00:00Z"})";
}

TEST_F(VaultStoreTest, FirstStartCreatesTheKeyButNoFile) {
  MemoryVaultKeyProvider fresh;
  auto s = load_vault(location, fresh, random);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, empty_vault_snapshot());
  EXPECT_TRUE(fresh.key.has_value());
  EXPECT_FALSE(fs::exists(location.vaultPath));
}

TEST_F(VaultStoreTest, StoreKeepsThePreviousGenerationAsBackup) {
  auto one = testdata::snapshot_with({account("a", true)});
  ASSERT_TRUE(store_vault(location, one, *keys, random));
  EXPECT_FALSE(fs::exists(backup()));  // the first store has nothing to back up
  const std::string first_bytes = slurp(location.vaultPath);
  auto two = one;
  two.accounts["b"] = account("b");
  // A stale temporary file from a crash does not block the store.
  std::ofstream(location.vaultPath + ".tmp") << "stale";
  ASSERT_TRUE(store_vault(location, two, *keys, random));
  EXPECT_EQ(slurp(backup()), first_bytes);
  EXPECT_EQ(slurp(location.vaultPath + ".tmp"), "stale");  // not the store's file: left as it was
  EXPECT_EQ(*load_vault(location, *keys, random), two);
  EXPECT_EQ(*open_vault(backup(), *keys), one);
}

// A store made for a caller that has gone by the time both its files are
// written replaces neither and leaves nothing beside them: the caller was
// told nothing was made. One whose caller still waits is made.
TEST_F(VaultStoreTest, AStoreWhoseCallerWentWhileItsFilesWereWrittenReplacesNothing) {
  auto one = testdata::snapshot_with({account("a", true)});
  ASSERT_TRUE(store_vault(location, one, *keys, random));
  auto two = one;
  two.accounts["b"] = account("b");
  ASSERT_TRUE(store_vault(location, two, *keys, random));
  const std::string vault_before = slurp(location.vaultPath);
  const std::string backup_before = slurp(backup());
  const auto names = [&] {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(fs::path(location.vaultPath).parent_path()))
      out.insert(entry.path().filename().string());
    return out;
  };
  const auto names_before = names();
  auto three = two;
  three.accounts["c"] = account("c");
  int asked = 0;
  {
    const StoreCaller gone([&] {
      ++asked;
      // Asked with nothing replaced yet.
      EXPECT_EQ(slurp(location.vaultPath), vault_before);
      EXPECT_EQ(slurp(backup()), backup_before);
      return false;
    });
    auto stored = store_vault(location, three, *keys, random);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind(), AccountServiceErrorKind::VaultBusy);
  }
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(slurp(location.vaultPath), vault_before);
  EXPECT_EQ(slurp(backup()), backup_before);
  EXPECT_EQ(names(), names_before);
  EXPECT_EQ(*load_vault(location, *keys, random), two);
  {
    const StoreCaller waits([&] {
      ++asked;
      return true;
    });
    ASSERT_TRUE(store_vault(location, three, *keys, random));
  }
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(*load_vault(location, *keys, random), three);
  EXPECT_EQ(*open_vault(backup(), *keys), two);
}

// The vault's folder is made when a store finds it missing, and a folder
// that cannot be made fails the store with the folder's own failure, written
// nowhere else.
TEST_F(VaultStoreTest, AMissingFolderIsMadeAndAnUnmakeableOneIsTheFailure) {
  const auto one = testdata::snapshot_with({account("a", true)});
  ASSERT_TRUE(store_vault(location, one, *keys, random));
  fs::remove_all(fs::path(location.vaultPath).parent_path());
  ASSERT_TRUE(store_vault(location, one, *keys, random));
  EXPECT_EQ(*open_vault(location.vaultPath, *keys), one);

  std::ofstream(dir.path() / "not-a-folder") << "file";
  const VaultLocation blocked{(dir.path() / "not-a-folder" / "vault" / "device-account-vault-v3.enc").string(),
                              std::nullopt};
  const auto folder_failure = platform::create_directories(std::string(platform::path_parent(blocked.vaultPath)));
  ASSERT_FALSE(folder_failure);
  auto stored = store_vault(blocked, one, *keys, random);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind(), K::DurableIo);
  EXPECT_EQ(stored.error().message(), vault_io_error(folder_failure.error()).message());
}

// Stores through `seen` write each text into the room the one before left:
// a shorter text after a longer one is stored, kept and read back whole and
// alone.
TEST_F(VaultStoreTest, EachStoreThroughSeenWritesItsOwnTextWhole) {
  SeenVaultFile seen;
  std::vector<VaultSnapshot> snapshots = {
      testdata::snapshot_with({account("a", true), account("b"), account("c")}),
      testdata::snapshot_with({account("a", true)}),
      testdata::snapshot_with({account("a", true), account("b")}),
      testdata::snapshot_with({account("d", true)}),
  };
  for (const auto& snapshot : snapshots) {
    ASSERT_TRUE(store_vault(location, snapshot, *keys, random, &seen));
    EXPECT_EQ(seen.text, serialize_vault_snapshot(snapshot));
    EXPECT_TRUE(seen.room.empty());
    SeenVaultFile opened;
    ASSERT_EQ(*open_vault(location.vaultPath, *keys, &opened), snapshot);
    EXPECT_EQ(opened.text, seen.text);
  }
  EXPECT_GE(seen.room.capacity(), kMaxVaultFileBytes);  // the room was kept, not given back
}

AuditEvent audit_entry(std::uint64_t sequence, std::string event = "account_selected") {
  return AuditEvent{sequence, std::move(event), "dav_abcdefghijklmnop", testdata::kDesktop, "2031-05-04T10:00:00Z"};
}

// The entry added as the service adds one: the oldest goes once the history
// is full.
void add_entry(VaultSnapshot& v, AuditEvent e) {
  v.audit.push_back(std::move(e));
  if (v.audit.size() > kMaxAuditEvents) v.audit.erase(v.audit.begin(), v.audit.begin() + 1);
}

VaultSnapshot with_full_history() {
  auto s = testdata::snapshot_with({account("a", true), account("b")});
  s.revision = 600;
  for (std::uint64_t n = 89; n <= 600; ++n) s.audit.push_back(audit_entry(n));
  return s;
}

// Changes stored one after another through `seen`, each taking the audit
// entries it still has from the text before: whatever the change did to the
// history (or to a copy of the snapshot, or to one read back from the text),
// the file holds the text of the snapshot as the plain writer writes it.
TEST_F(VaultStoreTest, ChangesThroughSeenStoreTheirOwnTextWhateverTheHistoryWent) {
  VaultSnapshot s = with_full_history();
  VaultSnapshot older;
  SeenVaultFile seen;
  struct Change {
    const char* name;
    std::function<void(VaultSnapshot&, SeenVaultFile&)> change;
  };
  const auto add = [](VaultSnapshot& v, std::string event = "account_selected") {
    v.revision++;
    add_entry(v, audit_entry(v.revision, std::move(event)));
  };
  const std::vector<Change> changes = {
      {"first store", [](VaultSnapshot&, SeenVaultFile&) {}},
      {"one entry", [&](VaultSnapshot& v, SeenVaultFile&) { add(v); }},
      {"a selection and an entry", [&](VaultSnapshot& v, SeenVaultFile&) {
         v.accounts["a"].change([](DeviceAccountRecord& a) { a.selected = a.defaultAccount = false; });
         v.accounts["b"].change([](DeviceAccountRecord& a) { a.selected = a.defaultAccount = true; });
         add(v, "account_removed");
       }},
      {"nothing", [](VaultSnapshot&, SeenVaultFile&) {}},
      {"a copy kept, then one entry", [&](VaultSnapshot& v, SeenVaultFile&) {
         older = v;
         add(v);
       }},
      {"the older copy again", [&](VaultSnapshot& v, SeenVaultFile&) { v = older; }},
      {"a copy changed", [&](VaultSnapshot& v, SeenVaultFile&) {
         VaultSnapshot copy = v;
         add(copy);
         add(copy);
         v = copy;
       }},
      {"the entries given anew with one differing", [&](VaultSnapshot& v, SeenVaultFile&) {
         std::vector<AuditEvent> events(v.audit.begin(), v.audit.end());
         events[7].callerApplicationId = testdata::kChatterly;
         v.audit.assign_read(std::move(events));
       }},
      {"read back from the text stored", [&](VaultSnapshot& v, SeenVaultFile& kept) {
         v = *read_vault_plaintext(kept.text);
         add(v);
       }},
      {"the file opened again", [&](VaultSnapshot& v, SeenVaultFile& kept) {
         v = *open_vault(location.vaultPath, *keys, &kept);
         add(v);
       }},
      {"history cut short", [&](VaultSnapshot& v, SeenVaultFile&) {
         v.audit.erase(v.audit.begin(), v.audit.begin() + 500);
         add(v);
       }},
  };
  for (const auto& c : changes) {
    c.change(s, seen);
    ASSERT_TRUE(store_vault(location, s, *keys, random, &seen)) << c.name;
    EXPECT_EQ(seen.text, serialize_vault_snapshot(s)) << c.name;
    SeenVaultFile opened;
    ASSERT_EQ(*open_vault(location.vaultPath, *keys, &opened), s) << c.name;
    EXPECT_EQ(opened.text, seen.text) << c.name;
  }
}

// An entry stored before passed its own checks then and is that entry
// still; every entry not stored before is checked in full, and every
// entry's order and its bound by the revision are checked at every store.
TEST_F(VaultStoreTest, AuditEntriesNotStoredBeforeAreCheckedInFull) {
  // Made before the entries stored below, so its stamp is older than
  // theirs, and never stored.
  const AuditHistory unstored{audit_entry(1, "not an identifier")};
  VaultSnapshot s = with_full_history();
  SeenVaultFile seen;
  ASSERT_TRUE(store_vault(location, s, *keys, random, &seen));
  const std::vector<ValidationCase> cases = {
      {"an entry with no event", [](VaultSnapshot& v) {
         v.revision++;
         add_entry(v, audit_entry(v.revision, ""));
       }, K::InvalidPublicRecord, "bounded audit history"},
      {"an entry with a bad time", [](VaultSnapshot& v) {
         v.revision++;
         auto e = audit_entry(v.revision);
         e.occurredAt = "yesterday";
         add_entry(v, e);
       }, K::InvalidPublicRecord, "bounded audit history"},
      {"an entry out of order", [](VaultSnapshot& v) { add_entry(v, audit_entry(v.revision)); },
       K::InvalidPublicRecord, "bounded audit history"},
      {"one entry too many", [](VaultSnapshot& v) {
         v.revision++;
         v.audit.push_back(audit_entry(v.revision));
       }, K::InvalidPublicRecord, "bounded vault snapshot"},
      {"stored entries above the revision", [](VaultSnapshot& v) { v.revision = 599; }, K::InvalidPublicRecord,
       "bounded audit history"},
      {"stored entries, one given anew and bad", [](VaultSnapshot& v) {
         std::vector<AuditEvent> events(v.audit.begin(), v.audit.end());
         events[3].accountRef = "not an identifier";
         v.audit.assign_read(std::move(events));
       }, K::InvalidPublicRecord, "bounded audit history"},
      {"an older entry never stored", [&](VaultSnapshot& v) { v.audit = unstored; }, K::InvalidPublicRecord,
       "bounded audit history"},
      {"stored entries and two selected accounts", [](VaultSnapshot& v) {
         v.accounts["b"].change([](DeviceAccountRecord& a) { a.selected = true; });
       }, K::AccountChoiceRequired, ""},
  };
  expect_refused_as_in_full(s, seen, cases);
  // The same after an open: what it read it checked, and no more.
  SeenVaultFile opened_seen;
  auto opened = open_vault(location.vaultPath, *keys, &opened_seen);
  ASSERT_TRUE(opened);
  expect_refused_as_in_full(*opened, opened_seen, cases);
  // The same entries stored before, with one valid one added, store.
  s.revision++;
  add_entry(s, audit_entry(s.revision));
  ASSERT_TRUE(store_vault(location, s, *keys, random, &seen));
  EXPECT_EQ(*open_vault(location.vaultPath, *keys), s);
}

// Two accounts, "a" selected; "b" with a bootstrap request from its desktop
// instance to its sibling and the delivery issued for it.
VaultSnapshot with_delivery() {
  VaultSnapshot s = testdata::snapshot_with({account("a", true), account("b")});
  LocalBootstrapRequest q{std::string(kBootstrapRequestContract), "req-1", "b", "enr-desk", "desk-1",
                          "chatterly", "windows", testdata::kChatterly, "chat-1", "signer-1",
                          "p256:x963:" + std::string(88, 'A'), std::string(64, 'c'), {"chatterly"}, "issued",
                          "2031-05-04T10:00:00Z", "2031-05-04T10:05:00Z"};
  json::Value::Object grant{{"grantId", "grant-1"}, {"accountSpaceId", "as_space"}, {"accountSpaceRevision", 1}};
  BootstrapDelivery d{"req-1", "grant-1", "b", testdata::kChatterly, "chat-1", "signer-1",
                      std::string(kActorGrantRefPrefix) + "grant-1", json::Value(std::move(grant)),
                      "2031-05-04T10:00:00Z", "2031-05-04T10:05:00Z", "issued", std::nullopt};
  s.bootstrapRequests["req-1"] = std::move(q);
  s.deliveries["grant-1"] = std::move(d);
  return s;
}

// The accounts, the deliveries and the requests a store wrote before, or an
// open read, are the very objects that passed their own checks then; what
// ties them to each other (map keys, the selection across the accounts, the
// request and the account a delivery names) is checked at every store, and a
// member changed (a new object) is checked in full. Every refusal is the full validation's,
// nothing written.
TEST_F(VaultStoreTest, DeliveriesAndRequestsStoredBeforeAreCheckedAgainstWhatChanged) {
  const VaultSnapshot s = with_delivery();
  ASSERT_TRUE(validate_vault_snapshot(s));
  SeenVaultFile seen;
  ASSERT_TRUE(store_vault(location, s, *keys, random, &seen));
  const std::vector<ValidationCase> cases = {
      {"the account they name is gone", [](VaultSnapshot& v) { v.accounts.erase("b"); }, K::InvalidPublicRecord,
       "bootstrap delivery"},
      {"the account's desktop host revoked", [](VaultSnapshot& v) {
         v.accounts["b"].change([](DeviceAccountRecord& a) { a.enrollmentHosts[0].state = "revoked"; });
       }, K::InvalidPublicRecord, "bootstrap delivery"},
      {"the account's space moved on", [](VaultSnapshot& v) {
         v.accounts["b"].change([](DeviceAccountRecord& a) { a.actorAccountSpaceRevision = 2; });
       },
       K::InvalidPublicRecord, "bootstrap delivery"},
      {"the request no longer the delivery's audience", [](VaultSnapshot& v) {
         v.bootstrapRequests["req-1"].change([](LocalBootstrapRequest& q) { q.targetSignerIdentity = "signer-2"; });
       }, K::InvalidPublicRecord, "bootstrap delivery"},
      {"the request bad", [](VaultSnapshot& v) { v.bootstrapRequests["req-1"].change([](LocalBootstrapRequest& q) { q.challengeHash = "c"; }); },
       K::InvalidPublicRecord, "local bootstrap request"},
      {"the request under another key", [](VaultSnapshot& v) {
         auto q = v.bootstrapRequests.extract("req-1");
         q.key() = "req-2";
         v.bootstrapRequests.insert(std::move(q));
       }, K::InvalidPublicRecord, "bootstrap delivery"},
      {"the delivery bad", [](VaultSnapshot& v) { v.deliveries["grant-1"].change([](BootstrapDelivery& d) { d.state = "lost"; }); }, K::InvalidPublicRecord,
       "bootstrap delivery"},
      {"the delivery naming a secret", [](VaultSnapshot& v) {
         v.deliveries["grant-1"].change(
             [](BootstrapDelivery& d) { d.actorGrant.as_object().insert_or_assign("privateKey", "k"); });
       }, K::SecretMaterialForbidden, ""},
      {"an account's label emptied", [](VaultSnapshot& v) {
         v.accounts["a"].change([](DeviceAccountRecord& a) { a.display.label.clear(); });
       }, K::InvalidPublicRecord, "top-level fields"},
      {"an account made anew, default but not selected", [](VaultSnapshot& v) {
         DeviceAccountRecord a = *v.accounts["b"];
         a.defaultAccount = true;
         v.accounts["b"] = a;
       }, K::InvalidPublicRecord, "top-level fields"},
      {"an account's projection past its bound", [](VaultSnapshot& v) {
         v.accounts["a"].change([](DeviceAccountRecord& a) {
           a.appInstances.assign(400, a.appInstances.front());
         });
       }, K::InvalidPublicRecord, "bounded account projection"},
      {"an account unchanged under another key", [](VaultSnapshot& v) {
         auto a = v.accounts.extract("a");
         a.key() = "z";
         v.accounts.insert(std::move(a));
       }, K::InvalidPublicRecord, "account map key"},
      {"a second account selected", [](VaultSnapshot& v) {
         v.accounts["b"].change([](DeviceAccountRecord& a) { a.selected = true; });
       }, K::AccountChoiceRequired, ""},
  };
  expect_refused_as_in_full(s, seen, cases);
  // The same after an open: the members it read are the ones it checked,
  // each changed one a new object that is checked in full.
  SeenVaultFile opened_seen;
  auto opened = open_vault(location.vaultPath, *keys, &opened_seen);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened_seen.members.accounts.size(), 2u);
  EXPECT_EQ(opened_seen.members.deliveries.size(), 1u);
  EXPECT_EQ(opened_seen.members.requests.size(), 1u);
  expect_refused_as_in_full(*opened, opened_seen, cases);
  // Another account chosen, the deliveries and the requests as they were:
  // stored.
  VaultSnapshot chosen = s;
  chosen.accounts["a"].change([](DeviceAccountRecord& a) { a.selected = a.defaultAccount = false; });
  chosen.accounts["b"].change([](DeviceAccountRecord& a) { a.selected = a.defaultAccount = true; });
  ASSERT_TRUE(store_vault(location, chosen, *keys, random, &seen));
  EXPECT_EQ(*open_vault(location.vaultPath, *keys), chosen);
}

// A store through what the last store or open left writes the plain
// writer's text whatever befell the accounts, the deliveries and the
// requests: changed, kept in a copy and given back, read anew, removed.
TEST_F(VaultStoreTest, MemberChangesThroughSeenStoreTheirOwnText) {
  VaultSnapshot s = with_delivery();
  VaultSnapshot older;
  SeenVaultFile seen;
  struct Change {
    const char* name;
    std::function<void(VaultSnapshot&, SeenVaultFile&)> change;
  };
  const auto revoke_delivery = [](VaultSnapshot& v) {
    v.deliveries["grant-1"].change([](BootstrapDelivery& d) { d.state = "revoked"; });
  };
  const std::vector<Change> changes = {
      {"first store", [](VaultSnapshot&, SeenVaultFile&) {}},
      {"the delivery delivered, and its request", [](VaultSnapshot& v, SeenVaultFile&) {
         v.deliveries["grant-1"].change([](BootstrapDelivery& d) {
           d.state = "delivered";
           d.deliveredAt = "2031-05-04T10:01:00Z";
         });
         v.bootstrapRequests["req-1"].change([](LocalBootstrapRequest& q) { q.state = "delivered"; });
       }},
      {"nothing", [](VaultSnapshot&, SeenVaultFile&) {}},
      {"a copy kept, then the delivery revoked", [&](VaultSnapshot& v, SeenVaultFile&) {
         older = v;
         revoke_delivery(v);
       }},
      {"the older copy again", [&](VaultSnapshot& v, SeenVaultFile&) { v = older; }},
      {"the file opened again, then the request revoked", [&](VaultSnapshot& v, SeenVaultFile& kept) {
         v = *open_vault(location.vaultPath, *keys, &kept);
         v.bootstrapRequests["req-1"].change([](LocalBootstrapRequest& q) { q.state = "revoked"; });
       }},
      {"read back from the text stored, then the delivery revoked", [&](VaultSnapshot& v, SeenVaultFile& kept) {
         v = *read_vault_plaintext(kept.text);
         revoke_delivery(v);
       }},
      {"another account chosen", [](VaultSnapshot& v, SeenVaultFile&) {
         v.accounts["a"].change([](DeviceAccountRecord& a) { a.selected = a.defaultAccount = false; });
         v.accounts["b"].change([](DeviceAccountRecord& a) { a.selected = a.defaultAccount = true; });
       }},
      {"the file opened again, then an account relabelled", [&](VaultSnapshot& v, SeenVaultFile& kept) {
         v = *open_vault(location.vaultPath, *keys, &kept);
         v.accounts["a"].change([](DeviceAccountRecord& a) { a.display.label = "Another label"; });
       }},
      {"an account added", [](VaultSnapshot& v, SeenVaultFile&) { v.accounts["c"] = account("c"); }},
      {"the delivery and its request gone", [](VaultSnapshot& v, SeenVaultFile&) {
         v.deliveries.clear();
         v.bootstrapRequests.clear();
       }},
      {"an account gone", [](VaultSnapshot& v, SeenVaultFile&) { v.accounts.erase("c"); }},
  };
  for (const auto& c : changes) {
    c.change(s, seen);
    ASSERT_TRUE(store_vault(location, s, *keys, random, &seen)) << c.name;
    EXPECT_EQ(seen.text, serialize_vault_snapshot(s)) << c.name;
    ASSERT_EQ(*open_vault(location.vaultPath, *keys), s) << c.name;
  }
}

// The text `from` with its first `this_text` made `that_text`.
std::string with_replaced(std::string from, std::string_view this_text, std::string_view that_text) {
  const auto at = from.find(this_text);
  EXPECT_NE(at, std::string::npos) << this_text;
  if (at != std::string::npos) from.replace(at, this_text.size(), that_text);
  return from;
}

// A vault file sealed as a store seals it, holding a text written by hand:
// only the text this writer writes of the snapshot tells where it holds each
// member and entry. Any other, even one of the same length with every member
// where the writer puts it (keys in another order), places nothing, and the
// first store after the open writes every member anew; either way the file
// is then the plain writer's text of the changed snapshot, byte for byte,
// sealed and read back into rooms made before it.
TEST_F(VaultStoreTest, AnOpenedTextPlacesItsMembersOnlyWhenItIsTheWritersOwn) {
  VaultSnapshot s = with_delivery();
  s.revision = 2;
  s.audit.push_back(audit_entry(1));
  s.audit.push_back(audit_entry(2));
  ASSERT_TRUE(validate_vault_snapshot(s));
  const std::string own = serialize_vault_snapshot(s);
  struct Case {
    const char* name;
    std::string text;
    bool writers_own;
  };
  const std::vector<Case> cases = {
      {"the writer's own text", own, true},
      {"an account's keys in another order, the same length",
       with_replaced(own, R"("selected":true,"defaultAccount":true)", R"("defaultAccount":true,"selected":true)"),
       false},
      {"an audit entry's keys in another order, the same length",
       with_replaced(own, R"("sequence":1,"event":"account_selected")", R"("event":"account_selected","sequence":1)"),
       false},
      {"a delivery's keys in another order, the same length",
       with_replaced(own, R"("grantId":"grant-1","deviceAccountId":"b")", R"("deviceAccountId":"b","grantId":"grant-1")"),
       false},
      {"spaces the writer does not write", with_replaced(own, R"("accounts":{)", R"("accounts": { )"), false},
      {"an escape the writer does not write", with_replaced(own, "account_selected", R"(\u0061ccount_selected)"),
       false},
  };
  auto key = keys->ensure_vault_key(random);
  ASSERT_TRUE(key);
  fs::create_directories(fs::path(location.vaultPath).parent_path());
  for (const auto& c : cases) {
    auto sealed = seal_vault_bytes(vault_text_bytes(c.text), *key, random);
    ASSERT_TRUE(sealed) << c.name;
    ASSERT_TRUE(platform::write_file_durably(location.vaultPath, *sealed)) << c.name;
    SeenVaultFile seen;
    auto opened = open_vault(location.vaultPath, *keys, &seen);
    ASSERT_TRUE(opened) << c.name;
    ASSERT_EQ(*opened, s) << c.name;
    EXPECT_EQ(place_opened_text(*opened, seen), c.writers_own) << c.name;
    const auto* place = seen.members.accounts.find(opened->accounts.at("a"));
    ASSERT_NE(place, nullptr) << c.name;  // checked by the open either way
    EXPECT_EQ(place->begin < place->end, c.writers_own) << c.name;
    EXPECT_EQ(seen.text, c.text) << c.name;  // the text opened, kept as it was
    // The rooms the first stores seal, read back and write their texts
    // into, made as the service's start makes them, with room for the
    // largest vault.
    make_store_rooms(seen);
    const auto rooms = [&seen] {
      return std::set<const void*>{seen.bytes.data(), seen.sealRoom.data(), seen.readRoom.data(), seen.text.data(),
                                   seen.room.data()};
    };
    const std::set<const void*> made = rooms();
    EXPECT_EQ(made.size(), 5u) << c.name;
    for (const RoomBytes* room : {&seen.bytes, &seen.sealRoom, &seen.readRoom}) {
      EXPECT_GE(room->capacity(), kMaxVaultFileBytes) << c.name;
    }
    EXPECT_GE(seen.text.capacity(), kMaxVaultFileBytes) << c.name;
    EXPECT_GE(seen.room.capacity(), kMaxVaultFileBytes) << c.name;
    EXPECT_EQ(seen.text, c.text) << c.name;  // still the text opened
    // The service's next change: an entry added, every member as it was.
    VaultSnapshot changed = *opened;
    ++changed.revision;
    add_entry(changed, audit_entry(3));
    ASSERT_TRUE(store_vault(location, changed, *keys, random, &seen)) << c.name;
    // Sealed and read back into those rooms, the longer text too: nothing
    // taken from the heap.
    EXPECT_EQ(rooms(), made) << c.name;
    const std::string expected = serialize_vault_snapshot(changed);
    EXPECT_EQ(seen.text, expected) << c.name;
    SeenVaultFile stored;
    ASSERT_EQ(*open_vault(location.vaultPath, *keys, &stored), changed) << c.name;
    EXPECT_EQ(stored.text, expected) << c.name;
    // Nor is anything for the change after it, longer again, whose seal
    // goes into the room of the bytes opened and its text into the room of
    // the text opened.
    ++changed.revision;
    add_entry(changed, audit_entry(4, "account_selected_again"));
    ASSERT_TRUE(store_vault(location, changed, *keys, random, &seen)) << c.name;
    EXPECT_EQ(rooms(), made) << c.name;
  }
}

TEST_F(VaultStoreTest, StoreRefusesInvalidSnapshotsAndForeignVaults) {
  ASSERT_TRUE(store_vault(location, empty_vault_snapshot(), *keys, random));
  const std::string before = slurp(location.vaultPath);
  auto bad = testdata::snapshot_with({account("a", true), account("b", true)});
  EXPECT_EQ(store_vault(location, bad, *keys, random).error().kind(), K::AccountChoiceRequired);
  // The file on disk no longer opens under the key: nothing is written.
  auto other = testdata::memory_keys(9);
  EXPECT_EQ(store_vault(location, empty_vault_snapshot(), *other, random).error().kind(), K::VaultUnavailable);
  EXPECT_EQ(slurp(location.vaultPath), before);
  EXPECT_FALSE(fs::exists(backup()));
}

// A store that knows the file as it last opened or wrote it skips only the
// decryption of those very bytes under that very key: a file changed on
// disk, or a key other than the one they were seen under, is checked as
// before and refused when it does not open.
TEST_F(VaultStoreTest, AFileSeenBeforeIsCheckedAgainWhenItOrTheKeyDiffers) {
  SeenVaultFile seen;
  ASSERT_TRUE(store_vault(location, testdata::snapshot_with({account("a", true)}), *keys, random, &seen));
  EXPECT_EQ(std::string(seen.bytes.begin(), seen.bytes.end()), slurp(location.vaultPath));
  auto two = testdata::snapshot_with({account("a", true), account("b")});
  ASSERT_TRUE(store_vault(location, two, *keys, random, &seen));
  EXPECT_EQ(std::string(seen.bytes.begin(), seen.bytes.end()), slurp(location.vaultPath));
  SeenVaultFile opened;
  ASSERT_EQ(*open_vault(location.vaultPath, *keys, &opened), two);
  EXPECT_EQ(opened.bytes, seen.bytes);
  EXPECT_EQ(opened.keyCheck, seen.keyCheck);

  // The same bytes, another key: decrypted, refused, nothing written.
  const std::string before = slurp(location.vaultPath);
  const std::string backup_before = slurp(backup());
  auto other = testdata::memory_keys(9);
  SeenVaultFile under_mine = seen;
  EXPECT_EQ(store_vault(location, two, *other, random, &under_mine).error().kind(), K::VaultUnavailable);
  EXPECT_EQ(under_mine.bytes, seen.bytes);
  // The file changed on disk since it was seen: decrypted, refused.
  std::string damaged = before;
  damaged[damaged.size() - 1] = static_cast<char>(damaged.back() ^ 1);
  std::ofstream(location.vaultPath, std::ios::binary | std::ios::trunc) << damaged;
  EXPECT_EQ(store_vault(location, two, *keys, random, &seen).error().kind(), K::VaultUnavailable);
  EXPECT_EQ(slurp(location.vaultPath), damaged);
  EXPECT_EQ(slurp(backup()), backup_before);
  EXPECT_EQ(std::string(seen.bytes.begin(), seen.bytes.end()), before);
  // A file that opens, written by something else, is checked and taken.
  std::ofstream(location.vaultPath, std::ios::binary | std::ios::trunc) << before;
  SeenVaultFile stale;
  stale.bytes = RoomBytes(seen.bytes.begin(), seen.bytes.end() - 1);
  stale.keyCheck = seen.keyCheck;
  ASSERT_TRUE(store_vault(location, two, *keys, random, &stale));
  EXPECT_EQ(slurp(backup()), before);
}

// Stores through `seen` seal into and read back into the room it keeps: the
// file bytes each replaces serve the next seal, so changes of one size take
// nothing new from the heap, and every file, backup and refusal is as
// without the rooms.
TEST_F(VaultStoreTest, StoresThroughSeenSealAndReadBackIntoTheRoomItKeeps) {
  SeenVaultFile seen;
  const auto chosen = [](const char* id) {
    return testdata::snapshot_with({account("a", id[0] == 'a'), account("b", id[0] == 'b')});
  };
  std::string previous;
  std::set<const std::uint8_t*> rooms;
  for (int change = 0; change < 6; ++change) {
    SCOPED_TRACE(change);
    const auto snapshot = chosen(change % 2 == 0 ? "a" : "b");
    ASSERT_TRUE(store_vault(location, snapshot, *keys, random, &seen));
    const std::string now = slurp(location.vaultPath);
    EXPECT_EQ(std::string(seen.bytes.begin(), seen.bytes.end()), now);
    if (!previous.empty()) {
      EXPECT_EQ(slurp(backup()), previous);
      EXPECT_EQ(std::string(seen.readRoom.begin(), seen.readRoom.end()), previous);
    }
    EXPECT_EQ(*open_vault(location.vaultPath, *keys), snapshot);
    EXPECT_NE(now, previous);  // sealed anew, under a fresh nonce
    previous = now;
    const std::set<const std::uint8_t*> held = {seen.bytes.data(), seen.sealRoom.data(), seen.readRoom.data()};
    if (change >= 3) {
      EXPECT_EQ(held, rooms);  // the same three rooms, turn about
    }
    rooms = held;
  }
  // A current file that no longer opens is refused as before; what `seen`
  // knows stays, and a larger change after it grows the rooms.
  std::string damaged = previous;
  damaged.back() = static_cast<char>(damaged.back() ^ 1);
  std::ofstream(location.vaultPath, std::ios::binary | std::ios::trunc) << damaged;
  const std::string backup_before = slurp(backup());
  EXPECT_EQ(store_vault(location, chosen("a"), *keys, random, &seen).error().kind(), K::VaultUnavailable);
  EXPECT_EQ(slurp(location.vaultPath), damaged);
  EXPECT_EQ(slurp(backup()), backup_before);
  EXPECT_EQ(std::string(seen.bytes.begin(), seen.bytes.end()), previous);
  std::ofstream(location.vaultPath, std::ios::binary | std::ios::trunc) << previous;
  auto larger = chosen("a");
  for (const char* id : {"c", "d", "e", "f"}) larger.accounts[id] = account(id);
  ASSERT_TRUE(store_vault(location, larger, *keys, random, &seen));
  EXPECT_EQ(slurp(backup()), previous);
  EXPECT_EQ(std::string(seen.bytes.begin(), seen.bytes.end()), slurp(location.vaultPath));
  EXPECT_EQ(*open_vault(location.vaultPath, *keys), larger);
  // Smaller changes after it reuse rooms that held the larger files (their
  // growth writes nothing first): each file, backup and byte read back is
  // the new one's alone, nothing of the larger left past its end.
  previous = slurp(location.vaultPath);
  const std::size_t larger_size = previous.size();
  for (const char* id : {"b", "a", "b"}) {
    SCOPED_TRACE(std::string("smaller, ") + id);
    ASSERT_TRUE(store_vault(location, chosen(id), *keys, random, &seen));
    const std::string now = slurp(location.vaultPath);
    EXPECT_LT(now.size(), larger_size);
    EXPECT_EQ(slurp(backup()), previous);
    EXPECT_EQ(std::string(seen.bytes.begin(), seen.bytes.end()), now);
    EXPECT_EQ(std::string(seen.readRoom.begin(), seen.readRoom.end()), previous);
    EXPECT_EQ(*open_vault(location.vaultPath, *keys), chosen(id));
    previous = now;
  }
}

// A snapshot that writes exactly the plaintext last opened or stored is that
// snapshot, found valid then: only such a one is stored without being
// validated again. Any other is validated, and an invalid one refused with
// nothing written.
TEST_F(VaultStoreTest, OnlyTheSnapshotLastFoundValidIsStoredWithoutValidation) {
  const auto one = testdata::snapshot_with({account("a", true)});
  ASSERT_TRUE(store_vault(location, one, *keys, random));
  SeenVaultFile opened;
  ASSERT_EQ(*open_vault(location.vaultPath, *keys, &opened), one);
  EXPECT_EQ(opened.text, serialize_vault_snapshot(one));
  const std::string before = slurp(location.vaultPath);

  auto bad = testdata::snapshot_with({account("a", true), account("b", true)});
  EXPECT_EQ(store_vault(location, bad, *keys, random, &opened).error().kind(), K::AccountChoiceRequired);
  EXPECT_EQ(slurp(location.vaultPath), before);
  EXPECT_FALSE(fs::exists(backup()));

  ASSERT_TRUE(store_vault(location, one, *keys, random, &opened));
  EXPECT_EQ(slurp(backup()), before);
  EXPECT_EQ(*open_vault(location.vaultPath, *keys), one);
  // The text it leaves is the stored one, and a change from there is
  // validated as any other.
  EXPECT_EQ(opened.text, serialize_vault_snapshot(one));
  EXPECT_EQ(store_vault(location, bad, *keys, random, &opened).error().kind(), K::AccountChoiceRequired);
  EXPECT_EQ(*open_vault(location.vaultPath, *keys), one);
}

TEST_F(VaultStoreTest, ALoneBackupNeverStartsTheService) {
  ASSERT_TRUE(store_vault(location, empty_vault_snapshot(), *keys, random));
  ASSERT_TRUE(store_vault(location, empty_vault_snapshot(), *keys, random));
  fs::remove(location.vaultPath);
  EXPECT_EQ(load_vault(location, *keys, random).error().kind(), K::VaultUnavailable);
  // With a damaged backup the backup's own error is reported.
  std::ofstream(backup(), std::ios::binary) << "short";
  EXPECT_EQ(load_vault(location, *keys, random).error().kind(), K::VaultUnavailable);
  fs::remove(backup());
  fs::create_symlink("/etc/passwd", backup());
  EXPECT_EQ(load_vault(location, *keys, random).error().kind(), K::VaultUnavailable);
}

TEST_F(VaultStoreTest, ALoneLegacyFileHasNoCredential) {
  write_legacy(legacy_text(legacy_account("a", true)));
  EXPECT_EQ(load_vault(location, *keys, random).error().kind(), K::CredentialUnavailable);
}

TEST_F(VaultStoreTest, LegacyMigratesIntoAnEmptyVaultOnce) {
  ASSERT_TRUE(store_vault(location, empty_vault_snapshot(), *keys, random));
  const std::string old_vault = slurp(location.vaultPath);
  write_legacy(legacy_text(legacy_account("c", false) + "," + legacy_account("a", false) + "," +
                           legacy_account("b", true)));
  auto migrated = load_vault(location, *keys, random);
  ASSERT_TRUE(migrated) << migrated.error().message();
  ASSERT_TRUE(migrated->migration && migrated->legacyLineage);
  std::vector<std::string> order;
  for (const auto& h : migrated->migration->pendingAccounts) order.push_back(h.deviceAccountId);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(migrated->migration->sourceRevision, 9u);
  EXPECT_EQ(migrated->revision, 0u);
  EXPECT_EQ(migrated->legacyLineage->sourceFingerprint, lower_hex_encode(crypto::sha256(slurp(legacy_path()))));
  EXPECT_EQ(slurp(backup()), old_vault);
  // The next start sees the same fingerprint and changes nothing.
  const std::string stored = slurp(location.vaultPath);
  EXPECT_EQ(*load_vault(location, *keys, random), *migrated);
  EXPECT_EQ(slurp(location.vaultPath), stored);
}

TEST_F(VaultStoreTest, LegacyNeverReplacesALiveVault) {
  auto live = testdata::snapshot_with({account("a", true)});
  ASSERT_TRUE(store_vault(location, live, *keys, random));
  const std::string before = slurp(location.vaultPath);
  write_legacy(legacy_text(legacy_account("z", true)));
  auto r = load_vault(location, *keys, random);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid public Device Account Vault record: legacy vault would replace a live vault");
  EXPECT_EQ(slurp(location.vaultPath), before);
  EXPECT_FALSE(fs::exists(backup()));

  // Nor one that already carries the lineage of another legacy file.
  auto migrated_once = empty_vault_snapshot();
  migrated_once.legacyLineage = LegacyLineage{std::string(kLineageContract), 2, 1, std::string(64, 'b')};
  ASSERT_TRUE(store_vault(location, migrated_once, *keys, random));
  EXPECT_EQ(load_vault(location, *keys, random).error().detail(), "legacy vault would replace a live vault");
}

TEST_F(VaultStoreTest, LegacyUnderAnotherKeyIsCorrupt) {
  ASSERT_TRUE(store_vault(location, empty_vault_snapshot(), *keys, random));
  write_legacy(legacy_text(""), 3);
  EXPECT_EQ(load_vault(location, *keys, random).error().kind(), K::VaultUnavailable);
}

TEST(LegacyMigration, ContentRules) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {legacy_text(""), true},
      {legacy_text(legacy_account("a", true)), true},
      {R"({"schemaVersion":1,"revision":9,"accounts":{},"deliveries":{},"audit":[]})", false},
      {legacy_text(R"("k":)" + legacy_account("a", true).substr(4)), false},  // key differs from the id
  };
  for (const auto& [text, ok] : cases) {
    auto legacy = read_legacy_vault_snapshot_v2(text);
    ASSERT_TRUE(legacy) << text << legacy.error().sentence();
    auto r = migrate_legacy_vault(std::move(*legacy), vault_text_bytes(text));
    EXPECT_EQ(r.has_value(), ok) << text;
    if (!ok) {
      EXPECT_EQ(r.error().kind(), K::VaultUnavailable);
    }
  }
  auto none = migrate_legacy_vault(*read_legacy_vault_snapshot_v2(legacy_text("")), vault_text_bytes("x"));
  EXPECT_TRUE(none->legacyLineage && !none->migration);
  // The earlier form is read from text: a repeated key is refused there.
  EXPECT_FALSE(read_legacy_vault_snapshot_v2(R"({"schemaVersion":2,"schemaVersion":2,"revision":0,"accounts":{},"deliveries":{},"audit":[]})"));
  EXPECT_TRUE(read_legacy_vault_snapshot_v2(R"([2,7,{},{},{},[]])"));
  EXPECT_FALSE(read_legacy_vault_snapshot_v2(R"([2,7,{},{},[]])"));
}

// ---- between processes -----------------------------------------------------------

TEST_F(VaultStoreTest, ASecondProcessFindsTheLockBusy) {
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = acquire_vault_lock(location.vaultPath);
    char c = lock ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto busy = acquire_vault_lock(location.vaultPath);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), K::VaultBusy);
  EXPECT_EQ(account_service_error_code(busy.error()), "vault_busy");
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(acquire_vault_lock(location.vaultPath));  // released with the process
  EXPECT_TRUE(fs::exists(location.vaultPath + ".lock"));
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST_F(VaultStoreTest, AKilledStoreLeavesTheOldOrTheNewSnapshot) {
  // Generations differ in their revision; each one is a complete snapshot.
  const auto generation = [](std::uint64_t n) {
    auto s = testdata::snapshot_with({account("a", true)});
    s.revision = n;
    for (int i = 0; i < 20; ++i) s.accounts["x" + std::to_string(i)] = account("x" + std::to_string(i));
    return s;
  };
  ASSERT_TRUE(store_vault(location, generation(0), *keys, random));
  for (int round = 0; round < 12; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      DeterministicRandom r(static_cast<std::uint64_t>(round) + 100);
      for (std::uint64_t n = 1;; ++n) (void)store_vault(location, generation(n), *keys, r);
    }
    ::usleep(static_cast<useconds_t>(2000 + round * 1700));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    auto opened = open_vault(location.vaultPath, *keys);
    ASSERT_TRUE(opened) << "round " << round << ": " << opened.error().message();
    EXPECT_EQ(*opened, generation(opened->revision));
    // And the service goes on storing over whatever the crash left.
    ASSERT_TRUE(store_vault(location, generation(0), *keys, random));
  }
}

}  // namespace
}  // namespace quillmarsh::account_service
