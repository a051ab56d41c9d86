// Installed locations, the bootstrap cache and endpoint discovery, against
// real files in a temporary folder and documents signed by the test key.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/bootstrap/bootstrap_cache.hpp"
#include "core/bootstrap/discovery.hpp"
#include "core/bootstrap/installed_locations.hpp"
#include "tests/support/bootstrap_fixture.hpp"

namespace quillmarsh::bootstrap {
namespace {

namespace fs = std::filesystem;
namespace t = quillmarsh::testing;
using json::Value;
// Passed in explicitly as the present time, so validity windows do not depend on the machine's
// clock.
constexpr std::uint64_t kNow = t::kBootstrapNow;

// The key must already exist, because the result of find is dereferenced without a check. Calls
// nest to reach deeper values.
Value& at(Value& v, std::string_view key) { return v.as_object().find(key)->second; }

// Turns a result into text that can be compared. An unexpected success shows up as "accepted" in
// the test output instead of reading an error that is not there.
template <class T>
std::string failure(const Outcome<T>& r) {
  return r ? "accepted" : r.error().message;
}

// Directory iteration has no defined order, so the names are sorted before tests compare them with
// a fixed list.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct CacheScene {
  t::TempFolder temp;
  // Initialised from temp, so it has to be declared after it.
  fs::path cache = temp.path() / "cache";
  std::string policy = t::pretty(t::bootstrap_policy());
  CacheScene() { fs::create_directory(cache); }
  // Opens the profile anew on every call, so a test that assigns policy has it applied from the
  // next load on.
  BootstrapCacheProfile profile() const {
    auto p = open_bootstrap_cache_profile(cache, policy);
    EXPECT_TRUE(p) << p.error().message;
    return *p;
  }
  fs::path cache_file() const { return profile().cache_file; }
  Outcome<VerifiedNetworkBootstrap> load(const std::string& document, std::uint64_t now = kNow) const {
    return load_verified_bootstrap(profile(), document, now);
  }
};

// Tests compare the stored wire text with a second call of this function, so the same sequence has
// to give the same signed text each time.
std::string doc(std::uint64_t sequence) { return t::sign_bootstrap(t::bootstrap_payload(sequence)); }

TEST(BootstrapCache, FirstDiscoveryStoresTheDocumentOnce) {
  CacheScene s;
  const auto profile = s.profile();
  // The profile id is the SHA-256 of the compact JSON array of network id and scope. The cache
  // file and lock names are built from it, so another network or scope gets files of its own.
  EXPECT_EQ(profile.profile_id, t::sha256_hex(R"(["quillmarsh-main","public"])"));
  EXPECT_EQ(profile.lock_name, "Local\\QuillmarshBootstrap-" + profile.profile_id);
  ASSERT_TRUE(s.load(doc(7)));
  auto record = read_record(t::read_file_text(s.cache_file()));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->wire, doc(7));
  EXPECT_EQ(record->checkpoint.sequence, 7u);
  Value policy = t::bootstrap_policy();
  EXPECT_EQ(record->genesis, at(policy, "chainGenesis"));
  // Loading the same document a second time must not write the file again, so its modification
  // time has to stay the same.
  const auto written = fs::last_write_time(s.cache_file());
  const auto inode_before = fs::hard_link_count(s.cache_file());
  ASSERT_TRUE(s.load(doc(7)));
  EXPECT_EQ(fs::last_write_time(s.cache_file()), written);
  EXPECT_EQ(fs::hard_link_count(s.cache_file()), inode_before);
  // Only the cache file and its lock: no temporary file stays behind.
  EXPECT_EQ(folder_names(s.cache),
            (std::vector<std::string>{".QuillmarshBootstrap-" + profile.profile_id + ".lock",
                                      profile.profile_id + ".json"}));
}

// The sequence does not go backwards: with 9 cached, loading 8 succeeds but returns 9 and leaves
// the file byte for byte as it was.
TEST(BootstrapCache, OlderInstalledDocumentUsesTheCachedOne) {
  CacheScene s;
  ASSERT_TRUE(s.load(doc(9)));
  const std::string before = t::read_file_text(s.cache_file());
  auto used = s.load(doc(8));
  ASSERT_TRUE(used) << used.error().message;
  EXPECT_EQ(used->sequence, 9u);
  EXPECT_EQ(t::read_file_text(s.cache_file()), before);
  // A newer one replaces it.
  auto newer = s.load(doc(10));
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->sequence, 10u);
  EXPECT_EQ(read_record(t::read_file_text(s.cache_file()))->checkpoint.sequence, 10u);
}

TEST(BootstrapCache, ExpiredInstalledDocumentUsesTheCachedOne) {
  CacheScene s;
  Value lasting = t::bootstrap_payload(8);
  // Seven days, so this document is still valid at kNow + 20, when the short-lived one below has
  // been expired for ten seconds.
  at(lasting, "expiresAt") = Value(kNow + 7 * 86400);
  ASSERT_TRUE(s.load(t::sign_bootstrap(lasting)));
  Value short_lived = t::bootstrap_payload(9);
  at(short_lived, "expiresAt") = Value(kNow + 10);
  ASSERT_TRUE(s.load(t::sign_bootstrap(short_lived)));  // now sequence 9 is cached
  // Sequence 9 expires; the cache holds 9, so nothing older serves either.
  EXPECT_EQ(failure(s.load(t::sign_bootstrap(short_lived), kNow + 20)), "Bootstrap validity window");

  // In this second scene sequence 9 has not been seen while valid, so the cache still holds 8. The
  // expired 9 then falls back to 8, which was not possible above, where 9 had replaced it.
  CacheScene fresh;
  ASSERT_TRUE(fresh.load(t::sign_bootstrap(lasting)));
  auto used = fresh.load(t::sign_bootstrap(short_lived), kNow + 20);
  ASSERT_TRUE(used) << used.error().message;
  EXPECT_EQ(used->sequence, 8u);
}

// Both documents carry a good signature and sequence 7 but differ in content. Neither can be
// called newer, so the load is refused instead of choosing one.
TEST(BootstrapCache, Equivocation) {
  CacheScene s;
  ASSERT_TRUE(s.load(doc(7)));
  Value other = t::bootstrap_payload(7);
  at(other, "releaseId") = "release-forked";
  EXPECT_EQ(failure(s.load(t::sign_bootstrap(other))), "Bootstrap equivocation");
}

TEST(BootstrapCache, GenesisChanges) {
  CacheScene s;
  ASSERT_TRUE(s.load(doc(7)));
  Value wider = t::bootstrap_policy();
  at(wider, "chainGenesis").as_object().emplace("chain-2", Value(std::string(64, '2')));
  // Network id and scope are unchanged, so the new policy leads to the same cache file and meets
  // the entry written under the old one.
  s.policy = t::pretty(wider);
  ASSERT_TRUE(read_bootstrap_cache(s.profile()));
  // The document is the one already cached, yet the record is written again, because the stored
  // genesis has to follow the wider policy.
  ASSERT_TRUE(s.load(doc(7)));
  EXPECT_EQ(read_record(t::read_file_text(s.cache_file()))->genesis, at(wider, "chainGenesis"));

  Value changed = t::bootstrap_policy();
  // Adding a chain is accepted, but changing the value of a known one is not. Both reading the
  // cache and loading a document then report the mismatch.
  at(at(changed, "chainGenesis"), "chain-1") = std::string(64, '3');
  s.policy = t::pretty(changed);
  EXPECT_EQ(failure(read_bootstrap_cache(s.profile())), "Bootstrap cached genesis mismatch");
  EXPECT_EQ(failure(s.load(doc(7))), "Bootstrap cached genesis mismatch");
}

TEST(BootstrapCache, DamagedEntryIsNeverTrustedButAFreshDocumentReplacesIt) {
  CacheScene s;
  ASSERT_TRUE(s.load(doc(9)));
  std::string text = t::read_file_text(s.cache_file());
  // The replacement has the same 15 characters in length and leaves the JSON well formed, so the
  // entry still reads as a record and fails only against its checkpoint.
  text.replace(text.find("release-2026.12"), 15, "release-2026.13");
  t::write_file(s.cache_file(), text);
  EXPECT_EQ(failure(read_bootstrap_cache(s.profile())), "Bootstrap cache checkpoint corrupt");
  // An installed document that fails on its own finds the damage reported.
  EXPECT_EQ(failure(s.load(doc(9), kNow + 100 * 86400)), "Bootstrap cache checkpoint corrupt");
  // The failed load has left the damaged entry in place.
  EXPECT_EQ(failure(read_bootstrap_cache(s.profile())), "Bootstrap cache checkpoint corrupt");
  // One that verifies replaces the damaged entry (the damaged one is never
  // used, even though its sequence is higher).
  auto used = s.load(doc(7));
  ASSERT_TRUE(used) << used.error().message;
  EXPECT_EQ(used->sequence, 7u);
  auto record = read_bootstrap_cache(s.profile());
  // The outer test is for an error, the inner one for an empty result.
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->wire, doc(7));

  // The first text is not JSON at all and the second is JSON of the wrong shape. Both give the
  // same message, and a document that verifies replaces either.
  for (const std::string garbage : {"not json", "{\"network\":1}"}) {
    t::write_file(s.cache_file(), garbage);
    EXPECT_EQ(failure(read_bootstrap_cache(s.profile())), "Bootstrap cache corrupt");
    EXPECT_TRUE(s.load(doc(8)));
    EXPECT_TRUE(read_bootstrap_cache(s.profile()));
  }
  // Just the cache file and its lock, so the replacements above left no temporary file.
  EXPECT_EQ(folder_names(s.cache).size(), 2u);
}

TEST(BootstrapCache, SizeBound) {
  CacheScene s;
  ASSERT_TRUE(s.load(doc(7)));
  const std::string text = t::read_file_text(s.cache_file());
  // Trailing spaces keep the JSON valid, so only the length matters. The padding brings the file
  // to exactly kCacheMaxBytes, which is still accepted; one byte more is refused.
  t::write_file(s.cache_file(), text + std::string(kCacheMaxBytes - text.size(), ' '));
  EXPECT_TRUE(read_bootstrap_cache(s.profile()));
  t::write_file(s.cache_file(), text + std::string(kCacheMaxBytes + 1 - text.size(), ' '));
  EXPECT_EQ(failure(read_bootstrap_cache(s.profile())), "Bootstrap cache exceeds limit");
}

TEST(BootstrapCache, ProfileMismatchAndUnsafeStorage) {
  CacheScene s;
  ASSERT_TRUE(s.load(doc(7)));
  std::string text = t::read_file_text(s.cache_file());
  // The entry now names another scope than the profile its file belongs to. Unlike a damaged
  // entry, this one is not replaced by a good document: the load fails.
  text.replace(text.find("\"public\""), 8, "\"local\"");
  t::write_file(s.cache_file(), text);
  EXPECT_EQ(failure(s.load(doc(7))), "Bootstrap cache profile mismatch");
  fs::remove(s.cache_file());
  // The target does not exist, so it is the link itself that is refused and not anything it leads
  // to.
  fs::create_symlink(s.temp.path() / "elsewhere.json", s.cache_file());
  EXPECT_EQ(failure(s.load(doc(7))), "Bootstrap storage is not a non-reparse regular file/directory");

  t::write_file(s.temp.path() / "plain-file", "x");
  EXPECT_EQ(failure(open_bootstrap_cache_profile(s.temp.path() / "plain-file", s.policy)),
            "Bootstrap storage is not a non-reparse regular file/directory");
  // The link leads to a real cache folder that works when opened directly, and is still refused.
  fs::create_directory_symlink(s.cache, s.temp.path() / "linked-cache");
  EXPECT_EQ(failure(open_bootstrap_cache_profile(s.temp.path() / "linked-cache", s.policy)),
            "Bootstrap storage is not a non-reparse regular file/directory");
}

TEST(BootstrapCache, PolicyShapeForTheProfile) {
  CacheScene s;
  Value numeric = t::bootstrap_policy();
  // A value of the wrong type is reported in the same way as a missing one.
  at(numeric, "networkId") = Value(std::uint64_t{5});
  EXPECT_EQ(failure(open_bootstrap_cache_profile(s.cache, t::pretty(numeric))), "Bootstrap network missing");
  Value no_scope = t::bootstrap_policy();
  no_scope.as_object().erase("scope");
  EXPECT_EQ(failure(open_bootstrap_cache_profile(s.cache, t::pretty(no_scope))), "Bootstrap scope missing");
  // One byte more than 256 * 1024. Blanks alone are not JSON, so the message shows that the size
  // is checked before parsing.
  EXPECT_EQ(failure(open_bootstrap_cache_profile(s.cache, std::string(262145, ' '))), "Bootstrap policy exceeds limit");
}

TEST(BootstrapCache, AnotherProcessHoldingTheCacheMakesItBusy) {
  CacheScene s;
  const auto profile = s.profile();
  // Two pipes keep the processes in step: held tells the parent that the child has tried the lock,
  // and release keeps the child alive until the parent closes its end.
  int held[2];
  int release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  // A second process is needed because threads of one process wait for each other, as the next
  // test shows, while a lock held by another process is reported as busy.
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(held[0]);
    ::close(release[1]);
    // The lock lives in this local variable while the child blocks in read. The child has closed
    // its own copy of release[1]; otherwise it would never see the end of the pipe when the parent
    // closes its copy.
    auto lock = lock_bootstrap_cache(profile);
    const char got = lock ? '1' : '0';
    (void)!::write(held[1], &got, 1);
    char ignored;
    (void)!::read(release[0], &ignored, 1);
    ::_exit(0);
  }
  ::close(held[1]);
  ::close(release[0]);
  char got = 0;
  // Blocks until the child has written its answer, so the lock is known to be held before the
  // parent tries it, without any sleeping.
  ASSERT_EQ(::read(held[0], &got, 1), 1);
  EXPECT_EQ(got, '1');
  EXPECT_EQ(failure(s.load(doc(7))), "Bootstrap cache is busy; retry");
  EXPECT_EQ(failure(store_bootstrap_cache(profile, doc(7), kNow)), "Bootstrap cache is busy; retry");
  // A document that fails verification fails before any lock is taken.
  EXPECT_EQ(failure(store_bootstrap_cache(profile, "{}", kNow)), "Bootstrap invalid fields");
  ::close(release[1]);
  int status = 0;
  // Waiting for the child to end makes the final load certain to come after the lock is gone.
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ::close(held[0]);
  // The holder is gone, and with it the lock.
  EXPECT_TRUE(s.load(doc(7)));
}

TEST(BootstrapCache, CallersInOneProcessTakeTurnsInsteadOfFailing) {
  CacheScene s;
  const auto profile = s.profile();
  const std::string document = doc(7);
  {
    // The one thread that holds the cache is refused at once rather than
    // waiting on itself.
    auto held = lock_bootstrap_cache(profile);
    // The lock is released at the end of this block, before the threads start.
    ASSERT_TRUE(held);
    EXPECT_EQ(failure(load_verified_bootstrap(profile, document, kNow)), "Bootstrap cache is busy; retry");
  }
  // Eight threads with 25 rounds make 200 loads of the same document. The count is atomic because
  // the threads share it, and it must stay at zero: callers on other threads wait for their turn.
  std::atomic<int> refused{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      for (int round = 0; round < 25; ++round) {
        if (!load_verified_bootstrap(profile, document, kNow)) ++refused;
      }
    });
  }
  // The threads use locals of this test by reference, so they must be joined before it returns and
  // before the count is read.
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(refused.load(), 0);
}

// ---- installed locations ----------------------------------------------------

class ScopedEnv {
 public:
  // Sets the variable, or removes it when value is nullopt, until the end of the scope. Being
  // absent and being empty are kept apart.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string, because the pointer from getenv may no longer be valid after the
    // setenv or unsetenv below.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back the old value, or removes the variable if there was none, so that later tests in the
  // same process see the earlier environment.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; callers pass literals or
  // constants.
  const char* name_;
  std::optional<std::string> old_;
};

constexpr const char* kDocVar = "QUILLMARSH_BOOTSTRAP_DOCUMENT_FILE";
constexpr const char* kPolicyVar = "QUILLMARSH_BOOTSTRAP_POLICY_FILE";
constexpr const char* kPinVar = "QUILLMARSH_BOOTSTRAP_POLICY_SHA256";
constexpr const char* kCacheVar = "QUILLMARSH_BOOTSTRAP_CACHE_DIR";
constexpr std::string_view kTogether =
    "Bootstrap installation requires document, pinned policy and protected cache paths together";

TEST(BootstrapLocations, OverridesOnlyAsACompleteSet) {
  const std::string pin(64, 'a');
  {
    // All four variables are fixed even where only one matters, so settings of the calling shell
    // cannot change the outcome.
    ScopedEnv a(kDocVar, std::nullopt), b(kPolicyVar, std::nullopt), c(kPinVar, std::nullopt), d(kCacheVar, "/c");
    EXPECT_EQ(failure(bootstrap_locations_from_environment()), kTogether);
  }
  {
    ScopedEnv a(kDocVar, std::nullopt), b(kPolicyVar, std::nullopt), c(kPinVar, std::nullopt),
        d(kCacheVar, std::nullopt);
    auto none = bootstrap_locations_from_environment();
    // Having no variable set is a success with an empty result, unlike a partial set, which is an
    // error.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
  {
    ScopedEnv a(kDocVar, "/d.json"), b(kPolicyVar, "/p.json"), c(kPinVar, pin), d(kCacheVar, "/cache");
    auto all = bootstrap_locations_from_environment();
    ASSERT_TRUE(all && *all);
    EXPECT_EQ(**all, (BootstrapInstalledLocations{"/d.json", "/p.json", pin, "/cache"}));
  }
  // Each pair breaks one rule: a pin in capitals, a pin of 63 characters, a relative path and an
  // empty path. All of them give the same message as an incomplete set.
  for (const auto& [p, doc_path] : std::vector<std::pair<std::string, std::string>>{
           {std::string(64, 'A'), "/d.json"}, {std::string(63, 'a'), "/d.json"}, {pin, "d.json"}, {pin, ""}}) {
    ScopedEnv a(kDocVar, doc_path), b(kPolicyVar, "/p.json"), c(kPinVar, p), d(kCacheVar, "/cache");
    EXPECT_EQ(failure(bootstrap_locations_from_environment()), kTogether);
  }
  {
    // The byte 0xff never occurs in UTF-8. The path is otherwise absolute and the set complete, so
    // only the encoding can be refused.
    ScopedEnv a(kDocVar, "/d-\xff.json"), b(kPolicyVar, "/p.json"), c(kPinVar, pin), d(kCacheVar, "/cache");
    EXPECT_EQ(failure(bootstrap_locations_from_environment()), "Bootstrap installation variable is not UTF-8");
  }
}

TEST(BootstrapLocations, InstalledFoldersAreProbedInOrder) {
  t::TempFolder temp;
  const fs::path resources = temp.path() / "resources";
  const fs::path data = temp.path() / "data";
  const InstalledFolders folders{resources, data};
  fs::create_directories(resources);
  // An empty resource folder means that nothing is installed, which is a success without
  // locations.
  auto none = default_bootstrap_locations_from(folders);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // The files directly in the resource folder are found through the second
  // candidate; the cache folder is created.
  const std::string policy = t::pretty(t::bootstrap_policy());
  t::write_bootstrap_installation(resources, doc(7), policy);
  auto found = default_bootstrap_locations_from(folders);
  ASSERT_TRUE(found && *found) << (found ? "none" : found.error().message);
  EXPECT_EQ((*found)->document_path, (resources / "network-bootstrap.json").string());
  EXPECT_EQ((*found)->policy_pin, t::sha256_hex(policy));
  // The test has not created this folder; the search did so when it found the files.
  EXPECT_TRUE(fs::is_directory(data / "network-bootstrap"));
  EXPECT_EQ(read_pinned_bootstrap_policy(**found).value(), policy);

  // An incomplete sub-folder ends the search.
  fs::create_directories(resources / "network-bootstrap");
  // Document and policy are written here without the .sha256 file. The complete set one level up,
  // found a moment ago, is not used as a substitute.
  t::write_file(resources / "network-bootstrap" / "network-bootstrap.json", doc(7));
  t::write_file(resources / "network-bootstrap" / "network-bootstrap-policy.json", policy);
  EXPECT_EQ(failure(default_bootstrap_locations_from(folders)), "Bootstrap installed resources are incomplete");

  // A pin with a capital letter is refused; one byte of policy changed fails the pin.
  t::write_file(resources / "network-bootstrap" / "network-bootstrap-policy.sha256", std::string(64, 'A'));
  EXPECT_EQ(failure(default_bootstrap_locations_from(folders)), kTogether);
  // The line break after the pin is accepted, although capitals are not.
  t::write_file(resources / "network-bootstrap" / "network-bootstrap-policy.sha256", t::sha256_hex(policy) + "\n");
  auto sub = default_bootstrap_locations_from(folders);
  ASSERT_TRUE(sub && *sub);
  EXPECT_EQ((*sub)->document_path, (resources / "network-bootstrap" / "network-bootstrap.json").string());
  // The added space does not change the meaning of the JSON, but the pin covers the bytes.
  t::write_file(resources / "network-bootstrap" / "network-bootstrap-policy.json", policy + " ");
  EXPECT_EQ(failure(read_pinned_bootstrap_policy(**sub)),
            "Bootstrap installation policy differs from its independent release pin");
}

TEST(BootstrapLocations, RegistrationIsSetOnce) {
  InstalledFoldersCell cell;
  // A refused call leaves the cell empty, so a later call with absolute paths can still set it.
  EXPECT_EQ(failure(cell.configure("relative", "/data")), "Bootstrap installed locations must be absolute");
  EXPECT_FALSE(cell.get());
  EXPECT_TRUE(cell.configure("/res", "/data"));
  // Repeating the same folders is allowed. Different ones are refused, and the first registration
  // stays in force.
  EXPECT_TRUE(cell.configure("/res", "/data"));
  EXPECT_EQ(failure(cell.configure("/res", "/other")), "Bootstrap installed locations were already configured differently");
  EXPECT_EQ(cell.get()->local_data_folder, "/data");
}

TEST(BootstrapLocations, PublicResourceBounds) {
  t::TempFolder temp;
  // The limit is inclusive: exactly the maximum is read and one byte more is refused.
  t::write_file(temp.path() / "exact", std::string(kInstalledResourceMaxBytes, 'a'));
  EXPECT_EQ(read_public_installation_resource(temp.path() / "exact")->size(), kInstalledResourceMaxBytes);
  t::write_file(temp.path() / "over", std::string(kInstalledResourceMaxBytes + 1, 'a'));
  EXPECT_EQ(failure(read_public_installation_resource(temp.path() / "over")),
            "Bootstrap public installation resource exceeds limit");
  EXPECT_EQ(failure(read_public_installation_resource("relative/path")), "Bootstrap installed path must be absolute");
  EXPECT_EQ(failure(read_public_installation_resource(temp.path())),
            "Bootstrap public installation resource has unsafe permissions");
  // The first three bytes are ASCII, so the bad one is at offset 3. 0xe9 opens a three-byte
  // sequence that the text does not complete.
  t::write_file(temp.path() / "latin1", "caf\xe9");
  EXPECT_EQ(failure(read_public_installation_resource(temp.path() / "latin1")), "invalid UTF-8 sequence at byte 3");
}

// ---- discovery ----------------------------------------------------------------

struct DiscoveryScene {
  t::TempFolder temp;
  BootstrapInstalledLocations locations;
  // The pin is computed from the same policy text that is written to disk, so the installation
  // agrees with itself and a failure comes from the document or the selection.
  explicit DiscoveryScene(const std::string& document, const std::string& policy = t::pretty(t::bootstrap_policy())) {
    t::write_bootstrap_installation(temp.path() / "res", document, policy);
    fs::create_directories(temp.path() / "cache");
    locations = {temp.path() / "res" / "network-bootstrap.json", temp.path() / "res" / "network-bootstrap-policy.json",
                 t::sha256_hex(policy), temp.path() / "cache"};
  }
  Outcome<BootstrapEndpoint> select(std::string_view kind, std::string_view configured, std::uint64_t now = kNow) {
    return select_bootstrap_endpoint(locations, kind, kind, configured, now);
  }
};

TEST(BootstrapDiscovery, SelectsTheDefaultServiceThatAgreesWithTheConfiguredAuthority) {
  DiscoveryScene s(doc(7));
  auto userauth = s.select("userauth", "https://auth.quillmarsh.example/");
  ASSERT_TRUE(userauth) << userauth.error().message;
  EXPECT_EQ(userauth->url.href(), "https://auth.quillmarsh.example/");
  EXPECT_EQ(userauth->id, "userauth-main");
  EXPECT_EQ(userauth->actorRealmId, "realm-main");
  // An explicit :443 and a missing slash still match, because both sides are compared as parsed
  // URLs and 443 is the default port of https.
  EXPECT_TRUE(s.select("actor", "https://actor.quillmarsh.example:443"));
  // The first four have the right host with a path, query, user or fragment added; the last two
  // have another host or scheme. The extra parts are refused, not stripped.
  for (const char* bad : {"https://auth.quillmarsh.example/api", "https://auth.quillmarsh.example/?x=1",
                          "https://user@auth.quillmarsh.example/", "https://auth.quillmarsh.example/#f",
                          "https://actor.quillmarsh.example/", "http://auth.quillmarsh.example/"}) {
    EXPECT_EQ(failure(s.select("userauth", bad)),
              "Bootstrap discovered endpoint differs from the independently configured authority")
        << bad;
  }
  EXPECT_EQ(failure(s.select("userauth", "not a url")), "Bootstrap configured authority is invalid");
}

TEST(BootstrapDiscovery, SelectionFailures) {
  Value no_realm = t::bootstrap_payload();
  // An empty realm is refused even though the configured address agrees, with the same message as
  // a wrong address.
  at(at(no_realm, "services").as_array()[1], "actorRealmId") = "";
  DiscoveryScene realm(t::sign_bootstrap(no_realm));
  EXPECT_EQ(failure(realm.select("actor", "https://actor.quillmarsh.example/")),
            "Bootstrap discovered endpoint differs from the independently configured authority");

  Value crossed = t::bootstrap_payload();
  // The default for userauth now points to the actor service. The configured address is that
  // service's own, so only the mismatch of kind can cause the failure.
  at(at(crossed, "defaults"), "userauth") = "actor-main";
  DiscoveryScene cross(t::sign_bootstrap(crossed));
  EXPECT_EQ(failure(cross.select("userauth", "https://actor.quillmarsh.example/")),
            "Bootstrap authority/scope mismatch");
  EXPECT_EQ(failure(cross.select("recovery", "https://actor.quillmarsh.example/")), "Bootstrap missing selection");

  Value ahead = t::bootstrap_payload();
  // Issued five minutes in the future and still accepted, which allows for clocks that differ
  // slightly.
  at(ahead, "issuedAt") = Value(kNow + 300);
  DiscoveryScene early(t::sign_bootstrap(ahead));
  EXPECT_TRUE(early.select("userauth", "https://auth.quillmarsh.example/"));

  Value tampered = t::bootstrap_payload();
  // The payload is the usual one; only the signing key differs.
  DiscoveryScene forged(t::sign_bootstrap(tampered, t::bootstrap_other_key()));
  EXPECT_EQ(failure(forged.select("userauth", "https://auth.quillmarsh.example/")), "Bootstrap invalid signature");
}

TEST(BootstrapDiscovery, SelectDefaultServiceRepeatsTheWindow) {
  auto verified = verify_network_bootstrap(doc(7), t::pretty(t::bootstrap_policy()), kNow, std::nullopt);
  ASSERT_TRUE(verified);
  EXPECT_TRUE(select_default_service(*verified, "userauth", "userauth", kNow));
  // The document passed verification at kNow, yet the selection checks the time again and refuses
  // it a day later.
  EXPECT_EQ(failure(select_default_service(*verified, "userauth", "userauth", kNow + 86400)),
            "Bootstrap validity window");
  // kNow - 3901 is refused while kNow - 3900, checked next, is accepted, so the lower edge of the
  // window is inclusive.
  EXPECT_EQ(failure(select_default_service(*verified, "userauth", "userauth", kNow - 3600 - 301)),
            "Bootstrap validity window");
  EXPECT_TRUE(select_default_service(*verified, "userauth", "userauth", kNow - 3600 - 300));
  // The verified copy is edited after its signature was checked, which lets the selection be
  // tested with a default that names no existing service.
  auto missing = *verified;
  at(at(missing.payload, "defaults"), "userauth") = "nobody";
  EXPECT_EQ(failure(select_default_service(missing, "userauth", "userauth", kNow)), "Bootstrap missing service");
}

TEST(BootstrapDiscovery, OverridesDriveTheWholeDiscovery) {
  DiscoveryScene s(doc(7));
  // Set to kNow so that the signed document is inside its validity window whenever the test runs.
  ManualClock clock(UtcTime::from_unix_seconds(static_cast<std::int64_t>(kNow)));
  {
    ScopedEnv a(kDocVar, s.locations.document_path), b(kPolicyVar, s.locations.policy_path),
        c(kPinVar, s.locations.policy_pin), d(kCacheVar, s.locations.cache_folder);
    auto url = discover_bootstrap_endpoint("actor", "actor", "https://actor.quillmarsh.example/", clock);
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(url->href(), "https://actor.quillmarsh.example/");
    // With a bootstrap installed there is no fallback to the configured address.
    EXPECT_EQ(failure(discover_bootstrap_endpoint("actor", "actor", "https://other.example.org/", clock)),
              "Bootstrap discovered endpoint differs from the independently configured authority");
  }
  {
    // With only the cache folder set, discovery reports the incomplete set and does not fall back
    // to the configured address.
    ScopedEnv a(kDocVar, std::nullopt), b(kPolicyVar, std::nullopt), c(kPinVar, std::nullopt),
        d(kCacheVar, s.locations.cache_folder);
    EXPECT_EQ(failure(discover_bootstrap_endpoint("actor", "actor", "https://actor.quillmarsh.example/", clock)),
              kTogether);
  }
}

TEST(BootstrapDiscovery, NothingInstalledGivesTheConfiguredAddress) {
  t::TempFolder home;
  // HOME points to an empty folder, so files belonging to the user who runs the test are not
  // picked up.
  ScopedEnv a(kDocVar, std::nullopt), b(kPolicyVar, std::nullopt), c(kPinVar, std::nullopt),
      d(kCacheVar, std::nullopt), h("HOME", home.path().string());
  // The configured address comes back whole, including its path, which an installed bootstrap
  // would have refused.
  auto url = discover_bootstrap_endpoint("userauth", "userauth", "https://auth.example.org/base/path");
  ASSERT_TRUE(url) << url.error().message;
  EXPECT_EQ(url->href(), "https://auth.example.org/base/path");
  // Even with nothing installed the configured address has to parse, and the URL parser's own
  // message is passed on.
  EXPECT_EQ(failure(discover_bootstrap_endpoint("userauth", "userauth", "no scheme")),
            std::string(sentence(UrlError::RelativeUrlWithoutBase)));
}

}  // namespace
}  // namespace quillmarsh::bootstrap
