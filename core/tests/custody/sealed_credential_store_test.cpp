/*
 * Runs the sealed credential store against a TPM test fixture, an in-memory credential store and a
 * temporary application data folder. A secret is sealed into an envelope whose key is wrapped by a
 * TPM key; a small one stays in the store entry, a larger one goes to a generation file named by a
 * manifest in that entry. Loading takes the same path back. The tests store something real, then
 * damage the entry, the file, the folder or the key, and check the exact sentence and what is left
 * behind. Several depend on the order in which file and entry are written and removed.
 */
#include "core/custody/sealed_credential_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"
#include "core/custody/carrier_folder.hpp"
#include "core/custody/cng_keys.hpp"
#include "core/tests/custody/custody_fixtures.hpp"

namespace quillmarsh::custody {
namespace {

using platform::CredentialFaults;
using platform::InMemoryCredentialStore;
namespace ks = platform;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Adds the application data folder and the credential store to the TPM fixture, which brings the
// keys, the temporary directory and the approver.
class SealedCredentialStoreTest : public testing::TpmTest {
 protected:
  // The base fixture is set up first. The mode is then narrowed explicitly, because
  // create_directories follows the umask and the carrier checks refuse folders that others can
  // write to.
  void SetUp() override {
    TpmTest::SetUp();
    std::filesystem::create_directories(app_data_);
    ::chmod(app_data_.c_str(), 0700);
  }

  // Built anew on each call, so a test that replaces keys_ gets the new storage the next time.
  SealedCredentialPlatform platform() {
    return {*keys_, credentials_, [this] { return std::optional<std::string>(app_data_.string()); }};
  }
  // Dereferences directly, so the account has to be one that derive_cng_credential_name accepts.
  // The service is fixed, which gives the tests' credentials one wrapping key.
  SealedCredentialIdentity identity(std::string_view account = "session-v2:one") {
    return *derive_cng_credential_name("com.tarnwick.desktop.quillmarsh", account);
  }
  // Not created by the fixture; it appears once the store first needs it.
  std::filesystem::path folder() const { return app_data_ / "Quillmarsh" / "SealedCredentials"; }
  // The existence check comes first because iterating over a missing folder throws. The list holds
  // whatever lies in the folder, including things that are not generation files.
  std::vector<std::filesystem::path> generation_files() const {
    std::vector<std::filesystem::path> out;
    if (!std::filesystem::exists(folder())) return out;
    for (const auto& e : std::filesystem::directory_iterator(folder())) out.push_back(e.path());
    return out;
  }
  // An absent entry gives an empty string, the same as an empty one.
  std::string entry(const SealedCredentialIdentity& id) { return credentials_.peek(id.service, id.account).value_or(""); }
  // Gives an empty string for an absent entry, for text that is not a JSON object and for a
  // missing contract, so a comparison simply fails.
  std::string contract_of(const SealedCredentialIdentity& id) {
    auto v = json::parse(entry(id));
    if (!v || !v->is_object() || v->find("contract") == nullptr) return "";
    return v->find("contract")->as_string();
  }
  // Returns "loaded" on success, so an unexpected success shows up readably in a comparison with a
  // sentence.
  std::string load_error(const SealedCredentialIdentity& id) {
    auto loaded = load_sealed_credential(platform(), id);
    return loaded ? std::string("loaded") : loaded.error().sentence();
  }

  // dir_ belongs to the base class and is therefore constructed before this initializer uses it.
  std::filesystem::path app_data_ = dir_.path() / "local-app-data";
  InMemoryCredentialStore credentials_;
};

TEST(SealedCredentialIdentity, BoundsAndCharacters) {
  struct Case {
    std::string service, account;
    bool ok;
  };
  // The limits are 256 characters for the service and 512 for the account, both met exactly by the
  // first case. Line feed, carriage return and zero byte are refused, a tab is not. The zero-byte
  // text needs its explicit length of 5, or it would end at "nul" and be valid. The byte 0xff
  // never occurs in UTF-8.
  const Case cases[] = {
      {std::string(256, 's'), std::string(512, 'a'), true},
      {std::string(257, 's'), "a", false},
      {"s", std::string(513, 'a'), false},
      {"", "a", false},
      {"s", "", false},
      {"s", "line\nfeed", false},
      {"s", "carriage\rreturn", false},
      {"s", std::string("nul\0x", 5), false},
      {"s", "tab\tok", true},
      {"s", "bad\xff utf8", false},
  };
  for (const auto& c : cases) {
    auto id = derive_cng_credential_name(c.service, c.account);
    EXPECT_EQ(id.has_value(), c.ok) << c.account.substr(0, 20);
    if (!id) {
      EXPECT_EQ(id.error().sentence(), "Windows credential identity is invalid");
    }
  }
}

TEST(SealedCredentialIdentity, BindingCoversBothTextsAndKeyNameOnlyTheService) {
  auto a = *derive_cng_credential_name("svc", "acct");
  // The binding is SHA-256 over the label, a zero byte, the service, a zero
  // byte and the account; the key name over the key label and the service.
  const std::string binding_input = std::string("quillmarsh/windows-sealed-credential-binding/v1") + '\0' + "svc" + '\0' + "acct";
  // The lengths guard against a typing slip in the labels, which would otherwise show up as an
  // unexplained digest mismatch.
  EXPECT_EQ(std::string("quillmarsh/windows-sealed-credential-binding/v1").size(), 47u);
  EXPECT_EQ(a.binding, lower_hex_encode(crypto::sha256(binding_input)));
  const std::string key_input = std::string("quillmarsh/windows-sealed-credential-key/v1") + '\0' + "svc";
  EXPECT_EQ(std::string("quillmarsh/windows-sealed-credential-key/v1").size(), 43u);
  const auto key_digest = crypto::sha256(key_input);
  // Just the first 16 digest bytes go into the name: 32 hex digits after a prefix of 26 characters
  // make the 58 checked below.
  EXPECT_EQ(a.key_name, "quillmarsh-cng-credential-" + lower_hex_encode(std::span(key_digest).first(16)));
  EXPECT_EQ(a.key_name.size(), 58u);
  auto b = *derive_cng_credential_name("svc", "other");
  // Two accounts of one service differ in their binding but share the key name, so the key alone
  // cannot tell their envelopes apart.
  EXPECT_NE(a.binding, b.binding);
  EXPECT_EQ(a.key_name, b.key_name);
}

TEST_F(SealedCredentialStoreTest, SmallSecretLivesInTheEntryAndLoadsBack) {
  const auto id = identity();
  // Before the first write, loading reports a missing entry, a result callers can tell from a
  // failure.
  EXPECT_TRUE(load_sealed_credential(platform(), id).error().is_no_entry());
  ASSERT_TRUE(seal_and_store_credential(platform(), id, bytes_of("x")));
  auto envelope = read_sealed_credential_envelope_from_json_text(entry(id));
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->contract, "quillmarsh.desktop.windows-sealed-credential.v1");
  EXPECT_EQ(envelope->algorithm, "TPM-CNG-RSA-OAEP-2048-SHA256+A256GCM");
  EXPECT_EQ(envelope->binding, id.binding);
  // A secret this small needs no file.
  EXPECT_TRUE(generation_files().empty());
  auto loaded = load_sealed_credential(platform(), id);
  ASSERT_TRUE(loaded) << loaded.error().sentence();
  EXPECT_EQ(loaded->view(), "x");
  // No approval is asked for the credential key.
  EXPECT_TRUE(approver_->requests().empty());
}

TEST_F(SealedCredentialStoreTest, PlaintextSizeAndEncodingAreCheckedOnWrite) {
  const auto id = identity();
  // Zero bytes, and one byte more than the limit of 262144 (256 * 1024). The next test stores
  // exactly the limit.
  for (std::size_t size : {std::size_t{0}, std::size_t{262145}}) {
    auto stored = seal_and_store_credential(platform(), id, std::vector<std::uint8_t>(size, 'a'));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().sentence(), "Windows credential plaintext size is invalid");
  }
  // Bytes that could never be read back are refused before anything is
  // written.
  auto not_text = seal_and_store_credential(platform(), id, std::vector<std::uint8_t>{'a', 0xff});
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().sentence(), "Windows sealed credential plaintext is invalid");
  // None of the three refused writes has left an entry.
  EXPECT_EQ(credentials_.size(), 0u);
}

TEST_F(SealedCredentialStoreTest, LargeSecretGoesToAGenerationFileAndRewritesRetireTheOldOne) {
  const auto id = identity();
  // The largest accepted plaintext.
  const std::string big(262144, 'b');
  ASSERT_TRUE(seal_and_store_credential(platform(), id, bytes_of(big)));
  EXPECT_EQ(contract_of(id), "quillmarsh.desktop.windows-credential-file-manifest.v1");
  auto first = read_windows_credential_file_manifest_from_json_text(entry(id));
  ASSERT_TRUE(first);
  // Nothing came before the first write, so there is nothing to retire.
  EXPECT_FALSE(first->retiredGeneration);
  ASSERT_EQ(generation_files().size(), 1u);
  // The name joins binding and generation, so files of different credentials can share the folder.
  EXPECT_EQ(generation_files()[0].filename(), id.binding + "-" + first->generation + ".sealed");
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  // Neither group nor others have any rights to the folder.
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(load_sealed_credential(platform(), id)->view(), big);

  // A small write to an entry that held a manifest still makes a file.
  ASSERT_TRUE(seal_and_store_credential(platform(), id, bytes_of("small")));
  auto second = read_windows_credential_file_manifest_from_json_text(entry(id));
  ASSERT_TRUE(second);
  EXPECT_NE(second->generation, first->generation);
  // The old file is already gone when the store returns, so its name has been cleared from the
  // manifest again. A name still there would mean that cleaning up is outstanding.
  EXPECT_FALSE(second->retiredGeneration);
  ASSERT_EQ(generation_files().size(), 1u);
  EXPECT_EQ(load_sealed_credential(platform(), id)->view(), "small");

  // Deleting removes both the generation file and the entry.
  ASSERT_TRUE(delete_sealed_credential(platform(), id));
  EXPECT_TRUE(generation_files().empty());
  EXPECT_TRUE(load_sealed_credential(platform(), id).error().is_no_entry());
  // Deleting what is no longer there succeeds, so a caller may repeat it.
  EXPECT_TRUE(delete_sealed_credential(platform(), id));
}

// All credentials of one application are sealed under the application's
// one wrapping key: deleting one of them leaves that key, and every other
// credential of the application stays readable.
TEST_F(SealedCredentialStoreTest, DeletingOneCredentialLeavesTheApplicationsOthersReadable) {
  const auto one = identity("acct-one");
  const auto two = identity("acct-two");
  // The test proves something only if both credentials use the same key.
  ASSERT_EQ(one.key_name, two.key_name);
  ASSERT_TRUE(seal_and_store_credential(platform(), one, bytes_of("first")));
  ASSERT_TRUE(seal_and_store_credential(platform(), two, bytes_of("second")));
  ASSERT_TRUE(delete_sealed_credential(platform(), one));
  EXPECT_TRUE(load_sealed_credential(platform(), one).error().is_no_entry());
  auto kept = load_sealed_credential(platform(), two);
  ASSERT_TRUE(kept) << kept.error().sentence();
  EXPECT_EQ(kept->view(), "second");
  auto key = open_rsa_wrapping_key(*keys_, two.key_name, false);
  // Two separate questions: the result says that the lookup worked, the optional inside it that
  // the key exists.
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->has_value());
}

TEST_F(SealedCredentialStoreTest, EnvelopeCopiedToAnotherAccountFailsItsBinding) {
  const auto one = identity("acct-1");
  const auto two = identity("acct-2");
  ASSERT_TRUE(seal_and_store_credential(platform(), one, bytes_of("secret")));
  // Both accounts share the wrapping key, so the copy could be unwrapped; the binding stored in
  // the envelope is what gives it away.
  credentials_.put_raw(two.service, two.account, entry(one));
  EXPECT_EQ(load_error(two), "Windows sealed credential binding is invalid");
}

TEST_F(SealedCredentialStoreTest, DamagedEnvelopesGiveTheirSentences) {
  const auto id = identity();
  ASSERT_TRUE(seal_and_store_credential(platform(), id, bytes_of("secret")));
  auto good = *read_sealed_credential_envelope_from_json_text(entry(id));
  // Copies the good envelope, applies one change and serializes it, so the cases do not affect one
  // another.
  auto with = [&](auto change) {
    auto e = good;
    change(e);
    return serialize_sealed_credential_envelope_json(e);
  };
  // Replaces the first letter or digit with A, or with B where it is A already.
  auto flip_last = [](std::string text) {
    // Changes the encoded bytes but keeps the text canonical base64.
    const auto at = text.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
    // The first character carries six data bits and no padding bits, so the decoded bytes differ
    // and the text still decodes.
    text[at] = text[at] == 'A' ? 'B' : 'A';
    return text;
  };
  // The sentences follow the stages of loading. A wrapped key short of one character is no longer
  // valid base64. The 24-character nonce decodes to 18 bytes, a wrong length, and "AAAA" to 3
  // bytes, less than a 16-byte GCM tag. Text that decodes but was altered fails later, in
  // authentication or unwrapping. The last case is one character over 524288 (512 * 1024) and gets
  // the size sentence although blanks are no JSON either.
  const std::pair<std::string, std::string> cases[] = {
      {"not json at all", "Windows sealed credential is invalid"},
      {with([](auto& e) { e.algorithm = "A256GCM"; }), "Windows sealed credential binding is invalid"},
      {with([](auto& e) { e.contract += "x"; }), "Windows sealed credential binding is invalid"},
      {with([](auto& e) { e.wrappedKey = e.wrappedKey.substr(0, e.wrappedKey.size() - 1); }),
       "Windows wrapped credential key"},
      {with([](auto& e) { e.nonce = "AAAAAAAAAAAAAAAAAAAAAAAA"; }), "Windows sealed credential nonce"},
      {with([](auto& e) { e.ciphertext = "AAAA"; }), "Windows sealed credential ciphertext"},
      {with([&](auto& e) { e.ciphertext = flip_last(e.ciphertext); }), "Windows sealed credential authentication failed"},
      {with([&](auto& e) { e.wrappedKey = flip_last(e.wrappedKey); }), "Windows CNG key wrapping failed"},
      {std::string(524289, ' '), "Windows sealed credential exceeds its size limit"},
  };
  for (const auto& [text, sentence] : cases) {
    credentials_.put_raw(id.service, id.account, text);
    EXPECT_EQ(load_error(id), sentence) << text.substr(0, 60);
  }
}

TEST_F(SealedCredentialStoreTest, UnwrappedKeyOfAnotherSizeIsRefused) {
  const auto id = identity();
  ASSERT_TRUE(seal_and_store_credential(platform(), id, bytes_of("secret")));
  auto envelope = *read_sealed_credential_envelope_from_json_text(entry(id));
  // Uses the key name that loading looks up, so unwrapping succeeds and the length is all that is
  // left to object to.
  auto key = create_rsa_wrapping_key(*keys_, id.key_name, false);
  ASSERT_TRUE(key);
  // 31 bytes are one short of an AES-256 key.
  auto wrapped = cng_rsa_oaep_sha256_crypt(*key->key, std::vector<std::uint8_t>(31, 9), true);
  ASSERT_TRUE(wrapped);
  envelope.wrappedKey = base64_encode(wrapped->span());
  credentials_.put_raw(id.service, id.account, serialize_sealed_credential_envelope_json(envelope));
  EXPECT_EQ(load_error(id), "Windows sealed credential key is invalid");
}

TEST_F(SealedCredentialStoreTest, RetiredFileThatCannotBeRemovedBlocksTheNextWrite) {
  const auto id = identity();
  // 3000 bytes are enough for the file form, which several tests below rely on.
  ASSERT_TRUE(seal_and_store_credential(platform(), id, bytes_of(std::string(3000, 'j'))));
  auto manifest = *read_windows_credential_file_manifest_from_json_text(entry(id));
  const std::string old_generation(32, 'd');
  // A folder where the retired file should be cannot be removed as a file.
  std::filesystem::create_directory(folder() / (id.binding + "-" + old_generation + ".sealed"));
  // The manifest now names a retired generation whose removal is bound to fail.
  manifest.retiredGeneration = old_generation;
  const auto text = serialize_windows_credential_file_manifest_json(manifest);
  credentials_.put_raw(id.service, id.account, text);
  auto stored = seal_and_store_credential(platform(), id, bytes_of("new"));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().sentence(), "Windows credential carrier could not be removed");
  // The refused write leaves the entry unchanged byte for byte, so the current secret stays
  // reachable.
  EXPECT_EQ(entry(id), text);
  // Loading still works and leaves the retired name for later.
  EXPECT_EQ(load_sealed_credential(platform(), id)->view(), std::string(3000, 'j'));
  EXPECT_EQ(entry(id), text);
}

TEST_F(SealedCredentialStoreTest, LoadingNeverCreatesTheWrappingKey) {
  const auto id = identity();
  ASSERT_TRUE(seal_and_store_credential(platform(), id, bytes_of("secret")));
  // Removes the wrapping key behind the store's back while the envelope stays.
  std::filesystem::remove(key_file(id.key_name));
  EXPECT_EQ(load_error(id), "Windows CNG key wrapping failed");
  // A newly made key could not open the old envelope and would hide that the real one is lost.
  EXPECT_FALSE(std::filesystem::exists(key_file(id.key_name)));
}

TEST_F(SealedCredentialStoreTest, CredentialSurvivesATpmRestart) {
  const auto id = identity();
  ASSERT_TRUE(seal_and_store_credential(platform(), id, bytes_of("kept across reboots")));
  ASSERT_TRUE(tpm_->restart());
  // The key storage is opened again after the restart, and the next platform() call picks it up.
  keys_ = make_storage();
  EXPECT_EQ(load_sealed_credential(platform(), id)->view(), "kept across reboots");
}

TEST_F(SealedCredentialStoreTest, AlteredGenerationFilesAreRefused) {
  const auto id = identity();
  ASSERT_TRUE(seal_and_store_credential(platform(), id, bytes_of(std::string(5000, 'c'))));
  ASSERT_EQ(generation_files().size(), 1u);
  const auto file = generation_files()[0];
  std::string content;
  {
    // The stream closes at the end of this block, before the file is rewritten.
    std::ifstream in(file, std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto rewrite = [&](const std::string& text) { std::ofstream(file, std::ios::binary | std::ios::trunc) << text; };
  std::string changed = content;
  // Changes one byte and keeps the length, so the digest has to catch it. The appended "x" below
  // changes the length and gives another sentence.
  changed[10] = changed[10] == 'a' ? 'b' : 'a';
  rewrite(changed);
  EXPECT_EQ(load_error(id), "Windows credential file failed authentication");
  rewrite(content + "x");
  EXPECT_EQ(load_error(id), "Windows credential carrier is invalid");
  std::filesystem::remove(file);
  // Has to follow the removal, since a link cannot be created over an existing name. A link in
  // place of the file is refused as invalid, a missing file as unavailable.
  std::filesystem::create_symlink(dir_.path(), file);
  EXPECT_EQ(load_error(id), "Windows credential carrier is invalid");
  std::filesystem::remove(file);
  EXPECT_EQ(load_error(id), "Windows credential carrier is unavailable");
}

TEST_F(SealedCredentialStoreTest, UntrustedFolderStopsFilesButNotSmallEntries) {
  const auto small = identity("small");
  const auto big = identity("big");
  ASSERT_TRUE(seal_and_store_credential(platform(), big, bytes_of(std::string(3000, 'd'))));
  ::chmod(folder().c_str(), 0777);
  // The file itself is untouched; the folder being writable by others is enough to refuse reading
  // it. Writing is refused in the same way.
  EXPECT_EQ(load_error(big), "Windows credential carrier grants untrusted write access");
  auto stored = seal_and_store_credential(platform(), big, bytes_of(std::string(3000, 'e')));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().sentence(), "Windows credential carrier grants untrusted write access");
  // A small secret lives in the entry and does not depend on the folder.
  ASSERT_TRUE(seal_and_store_credential(platform(), small, bytes_of("fits")));
  EXPECT_EQ(load_sealed_credential(platform(), small)->view(), "fits");
}

TEST_F(SealedCredentialStoreTest, EntryWriteFailureLeavesTheCredentialAsItWas) {
  const auto id = identity();
  ASSERT_TRUE(seal_and_store_credential(platform(), id, bytes_of(std::string(3000, 'f'))));
  // Taken before the fault is switched on, to compare the entry byte for byte later.
  const auto before = entry(id);
  CredentialFaults faults;
  faults.fail_write = true;
  credentials_.set_faults(faults);
  // The file is written before the entry that names it, so a failure at the entry leaves a file
  // that nothing refers to. The store has to remove it again; the count of one file below checks
  // this.
  auto stored = seal_and_store_credential(platform(), id, bytes_of(std::string(3000, 'g')));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().sentence(), "the credential store could not be written");
  credentials_.set_faults({});
  EXPECT_EQ(entry(id), before);
  EXPECT_EQ(generation_files().size(), 1u) << "the new generation file was removed";
  EXPECT_EQ(load_sealed_credential(platform(), id)->view(), std::string(3000, 'f'));
}

TEST_F(SealedCredentialStoreTest, ReadFailuresPassThroughAndNothingIsDeleted) {
  const auto id = identity();
  ASSERT_TRUE(seal_and_store_credential(platform(), id, bytes_of("v")));
  CredentialFaults faults;
  faults.fail_read = true;
  credentials_.set_faults(faults);
  EXPECT_EQ(load_error(id), "the credential store could not be read");
  // If the entry cannot be read, the delete fails as well and removes nothing, which the last load
  // confirms.
  auto deleted = delete_sealed_credential(platform(), id);
  ASSERT_FALSE(deleted);
  credentials_.set_faults({});
  EXPECT_EQ(load_sealed_credential(platform(), id)->view(), "v");
}

TEST_F(SealedCredentialStoreTest, RetiredGenerationLeftBehindIsRemovedByTheNextLoad) {
  const auto id = identity();
  ASSERT_TRUE(seal_and_store_credential(platform(), id, bytes_of(std::string(3000, 'h'))));
  auto manifest = *read_windows_credential_file_manifest_from_json_text(entry(id));
  // A leftover file of an earlier generation, still named as retired.
  const std::string old_generation(32, 'a');
  const auto old_file = folder() / (id.binding + "-" + old_generation + ".sealed");
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // load.
  std::ofstream(old_file) << "old";
  manifest.retiredGeneration = old_generation;
  credentials_.put_raw(id.service, id.account, serialize_windows_credential_file_manifest_json(manifest));
  // Cleaning up is a side effect of the load: the old file goes and the entry is rewritten without
  // its name.
  EXPECT_EQ(load_sealed_credential(platform(), id)->view(), std::string(3000, 'h'));
  EXPECT_FALSE(std::filesystem::exists(old_file));
  EXPECT_FALSE(read_windows_credential_file_manifest_from_json_text(entry(id))->retiredGeneration);

  // Retired and current generation are the same here. Cleaning up after such a manifest would
  // delete the live file, so it is refused as a whole.
  manifest.retiredGeneration = manifest.generation;
  credentials_.put_raw(id.service, id.account, serialize_windows_credential_file_manifest_json(manifest));
  EXPECT_EQ(load_error(id), "Windows credential file manifest is invalid");
}

TEST_F(SealedCredentialStoreTest, ChunkedCredentialLoadsAndMovesToAFile) {
  const auto id = identity();
  // Make a real envelope, then lay it out as the older layout would have.
  ASSERT_TRUE(seal_and_store_credential(platform(), id, bytes_of(std::string(2500, 'i'))));
  const auto file = generation_files().at(0);
  std::string envelope;
  {
    std::ifstream in(file, std::ios::binary);
    envelope.assign(std::istreambuf_iterator<char>(in), {});
  }
  // With the file gone, the load below has to work from the chunks, and a file found afterwards
  // must be a new one.
  std::filesystem::remove(file);
  const std::string generation(32, 'c');
  std::uint64_t count = 0;
  // Cuts the envelope into pieces of 1024 characters, the last one shorter. Base64 of 2500 bytes
  // alone takes 3336 characters, so there are at least four pieces.
  for (std::size_t at = 0; at < envelope.size(); at += 1024, ++count) {
    char index[8];
    // The index has three digits with leading zeros: "000", "001" and so on. It ends the account
    // name under which the piece is stored.
    std::snprintf(index, sizeof index, "%03llu", static_cast<unsigned long long>(count));
    credentials_.put_raw(id.service, id.account + ".chunk-v1." + generation + "." + index, envelope.substr(at, 1024));
  }
  // Count, length and digest describe the joined envelope text, not the single pieces. The retired
  // generation is optional and left out.
  const std::string manifest = "{\"contract\":\"quillmarsh.desktop.windows-credential-chunk-manifest.v1\",\"binding\":\"" +
                               id.binding + "\",\"generation\":\"" + generation + "\",\"chunkCount\":" +
                               std::to_string(count) + ",\"totalChars\":" + std::to_string(envelope.size()) +
                               ",\"sha256\":\"" + lower_hex_encode(crypto::sha256(envelope)) + "\"}";
  credentials_.put_raw(id.service, id.account, manifest);
  // The next step removes piece 001, so there have to be at least two.
  ASSERT_GE(count, 2u);

  // One chunk missing: the no-entry result.
  const auto chunk1 = id.account + ".chunk-v1." + generation + ".001";
  const auto saved = *credentials_.peek(id.service, chunk1);
  ASSERT_TRUE(credentials_.remove(id.service, chunk1));
  // The failed load must leave the other pieces alone, since putting back this one is enough for
  // the load below.
  EXPECT_TRUE(load_sealed_credential(platform(), id).error().is_no_entry());
  credentials_.put_raw(id.service, chunk1, saved);

  auto loaded = load_sealed_credential(platform(), id);
  ASSERT_TRUE(loaded) << loaded.error().sentence();
  EXPECT_EQ(loaded->view(), std::string(2500, 'i'));
  // Loading has replaced the chunk manifest with a file manifest; the secret itself is unchanged.
  EXPECT_EQ(contract_of(id), "quillmarsh.desktop.windows-credential-file-manifest.v1");
  EXPECT_EQ(credentials_.size(), 1u) << "the chunk entries are gone";
  EXPECT_EQ(generation_files().size(), 1u);
  // This second load reads from the new file.
  EXPECT_EQ(load_sealed_credential(platform(), id)->view(), std::string(2500, 'i'));
}

TEST_F(SealedCredentialStoreTest, ConcurrentWritersAndReadersOfOneCredentialTakeTurns) {
  // Two writers store the same credential over and over (in the file form)
  // while a reader loads it: every store and every load succeeds, each load
  // gives one of the written values, and the last store's value stays.
  const auto id = identity();
  // Stored before the threads start, so the reader finds an entry from its first load on.
  ASSERT_TRUE(seal_and_store_credential(platform(), id, bytes_of(std::string(3000, 'z'))));
  // The letter names the writer and the number at the end the round, so a value is 3001 or 3002
  // characters long.
  auto value = [](int writer, int round) { return std::string(3000, static_cast<char>('a' + writer)) + std::to_string(round); };
  constexpr int kRounds = 12;
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::vector<std::string> faults;
  std::mutex faults_lock;
  // Called from three threads; the mutex guards the list and the counter is atomic.
  auto note = [&](std::string what) {
    ++failures;
    std::lock_guard hold(faults_lock);
    faults.push_back(std::move(what));
  };
  auto writer = [&](int w) {
    for (int round = 0; round < kRounds; ++round) {
      auto stored = seal_and_store_credential(platform(), id, bytes_of(value(w, round)));
      if (!stored) note("store: " + stored.error().sentence());
    }
  };
  std::thread reader([&] {
    while (writing) {
      auto loaded = load_sealed_credential(platform(), id);
      if (!loaded) {
        note("load: " + loaded.error().sentence());
      } else if (loaded->view().size() < 3000) {
        note("load: a value nobody wrote");
      }
    }
  });
  std::thread first(writer, 0), second(writer, 1);
  // The writers are joined before the flag is cleared, which keeps the reader loading as long as
  // they write. Joining the reader first would wait forever.
  first.join();
  second.join();
  writing = false;
  reader.join();
  // The list is read without the lock because the threads have ended by now.
  EXPECT_EQ(failures.load(), 0) << (faults.empty() ? "" : faults.front());
  auto last = load_sealed_credential(platform(), id);
  ASSERT_TRUE(last) << last.error().sentence();
  // Each writer stores its rounds in order, so whichever store comes last overall is the final
  // round, number 11, of one of the two.
  EXPECT_TRUE(last->view() == value(0, kRounds - 1) || last->view() == value(1, kRounds - 1));
  // Exactly the one generation the entry names is left.
  ASSERT_EQ(generation_files().size(), 1u);
  auto manifest = read_windows_credential_file_manifest_from_json_text(entry(id));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(generation_files()[0].filename(), id.binding + "-" + manifest->generation + ".sealed");
}

TEST_F(SealedCredentialStoreTest, CarrierFolderChecks) {
  const auto id = identity();
  const auto p = platform();
  // The generations are held as strings for the whole loop: views of
  // temporaries made in the list would dangle before the first pass.
  for (const std::string& bad :
       {std::string("ABCDEF0123456789ABCDEF0123456789"), std::string(31, 'a'), std::string(33, 'a')}) {
    // Refused are capital hex digits, a length of 31 and a length of 33: a generation is exactly
    // 32 characters.
    auto path = resolve_credential_carrier_path(p, id, bad);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().sentence(), "Windows credential carrier generation is invalid");
  }
  const std::string generation(32, 'e');
  auto path = resolve_credential_carrier_path(p, id, generation);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (folder() / (id.binding + "-" + generation + ".sealed")).string());
  // Resolving a path creates the folder but not the file.
  EXPECT_TRUE(std::filesystem::is_directory(folder()));
  EXPECT_FALSE(std::filesystem::exists(*path));

  // Stands for a system that cannot name a local application data folder.
  SealedCredentialPlatform unset{*keys_, credentials_, [] { return std::optional<std::string>(); }};
  EXPECT_EQ(resolve_credential_carrier_path(unset, id, generation).error().sentence(),
            "Windows local application data is unavailable");

  const auto linked = dir_.path() / "linked-app-data";
  std::filesystem::create_symlink(app_data_, linked);
  // The link leads to the folder accepted above, so the link itself is the reason for the refusal.
  // The lambda captures linked by reference, and linked outlives it here.
  SealedCredentialPlatform via_link{*keys_, credentials_, [&] { return std::optional<std::string>(linked.string()); }};
  EXPECT_EQ(resolve_credential_carrier_path(via_link, id, generation).error().sentence(),
            "Windows credential carrier directory is invalid");

  ::chmod((app_data_ / "Quillmarsh").c_str(), 0755);
  EXPECT_TRUE(resolve_credential_carrier_path(p, id, generation)) << "read and execute for others is fine";
  ::chmod((app_data_ / "Quillmarsh").c_str(), 0775);
  // The changed mode is that of the parent folder, so the check reaches further up than the folder
  // holding the files. Group write is what 0775 adds to the accepted 0755.
  EXPECT_EQ(resolve_credential_carrier_path(p, id, generation).error().sentence(),
            "Windows credential carrier grants untrusted write access");
}

}  // namespace
}  // namespace quillmarsh::custody
