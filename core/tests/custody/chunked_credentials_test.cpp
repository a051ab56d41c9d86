/*
 * Checks how one long credential is kept as numbered chunk entries described by a manifest, from
 * naming the entries to reading, joining and deleting them. Most tests build a consistent
 * manifest, change one thing and compare the exact error sentence, so those sentences are part of
 * the contract here. Helpers supply a manifest whose length and digest match a given text, and the
 * tests write entries straight into an in-memory store that the code under test reaches through
 * the platform value. gtest builds a new fixture for each test, so no stored entry carries over.
 */
#include "core/custody/chunked_credentials.hpp"

#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/hex.hpp"
#include "core/custody/sealed_credential_store.hpp"
#include "core/tests/custody/custody_fixtures.hpp"

namespace quillmarsh::custody {
namespace {

class ChunkedCredentialsTest : public ::testing::Test {
 protected:
  // Builds a new value on each call over the same fixture store, so entries put in directly are
  // seen by the next call and deletions show up in store_.size().
  SealedCredentialPlatform platform() {
    return {keys_, store_, [] { return std::optional<std::string>(); }};
  }
  // The count is taken as given, while the length and digest come from the joined text: "abcd"
  // gives a total of 4 and the SHA-256 of those four bytes. A test can therefore pair any count
  // with any text.
  WindowsCredentialChunkManifest manifest(std::uint64_t count, std::string_view joined) {
    return {std::string(kChunkManifestContract), id_.binding, std::string(32, 'a'), count, joined.size(),
            lower_hex_encode(crypto::sha256(joined)), std::nullopt};
  }
  std::vector<SecretString> texts(std::initializer_list<std::string_view> parts) {
    std::vector<SecretString> out;
    for (auto p : parts) out.emplace_back(p);
    return out;
  }

  testing::FakeKeyStorage keys_;
  platform::InMemoryCredentialStore store_;
  // The manifest helper copies its binding from this identity, and the raw entries are stored
  // under the same "svc" and "acct"; changing one without the others makes the binding checks
  // fail.
  SealedCredentialIdentity id_ = *derive_cng_credential_name("svc", "acct");
};

TEST_F(ChunkedCredentialsTest, ChunkAccountsAreNumberedFromZeroWithThreeDigits) {
  const auto m = manifest(3, "abc");
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto account = credential_chunk_account(m, "acct", i);
    ASSERT_TRUE(account);
    EXPECT_EQ(*account, "acct.chunk-v1." + std::string(32, 'a') + ".00" + std::to_string(i));
  }
  // Indexes run from 0 to count - 1, so 3 is the first one refused for a count of 3.
  EXPECT_EQ(credential_chunk_account(m, "acct", 3).error().sentence(), "Windows credential chunk index is invalid");
  // Index 0 is valid here, so the length alone is at fault: 480 characters plus ".chunk-v1.", 32
  // for the generation and ".000" make 526.
  EXPECT_EQ(credential_chunk_account(m, std::string(480, 'x'), 0).error().sentence(),
            "Windows credential chunk account is too long");

  EXPECT_EQ(retired_credential_chunk_account(m, "acct", 0).error().sentence(),
            "Windows credential retired generation is unavailable");
  auto with_retired = m;
  // The retired generation carries its own count. Index 2 is refused below because that count is
  // 2, although the live manifest has 3 chunks.
  with_retired.retiredGeneration = WindowsCredentialRetiredGeneration{std::string(32, 'b'), 2};
  EXPECT_EQ(*retired_credential_chunk_account(with_retired, "acct", 1), "acct.chunk-v1." + std::string(32, 'b') + ".001");
  EXPECT_EQ(retired_credential_chunk_account(with_retired, "acct", 2).error().sentence(),
            "Windows credential retired chunk index is invalid");
}

TEST_F(ChunkedCredentialsTest, ManifestChecks) {
  auto m = manifest(1, "a");
  EXPECT_TRUE(validate_credential_chunk_manifest(m));
  // Each change is applied to a new copy, so the breaks do not add up. A retired generation equal
  // to the live one is refused because both would yield the same chunk account names, and deleting
  // the retired chunks would then remove live ones.
  const std::function<void(WindowsCredentialChunkManifest&)> breaks[] = {
      [](auto& x) { x.chunkCount = 0; },
      [](auto& x) { x.chunkCount = 513; },
      [](auto& x) { x.totalChars = 524289; },
      [](auto& x) { x.generation = std::string(32, 'A'); },
      [](auto& x) { x.retiredGeneration = WindowsCredentialRetiredGeneration{x.generation, 1}; },
      [](auto& x) { x.retiredGeneration = WindowsCredentialRetiredGeneration{std::string(32, 'b'), 0}; },
  };
  for (const auto& change : breaks) {
    auto broken = m;
    change(broken);
    EXPECT_EQ(validate_credential_chunk_manifest(broken).error().sentence(),
              "Windows credential chunk manifest is invalid");
  }
}

TEST_F(ChunkedCredentialsTest, ChunkSetIsCheckedAndAuthenticated) {
  EXPECT_EQ(assemble_credential_chunk_set(id_, manifest(2, "abcd"), texts({"ab", "cd"}))->view(), "abcd");
  struct Case {
    std::vector<SecretString> chunks;
    const char* sentence;
  };
  // Shape is judged before content. Too few chunks, an empty one, a non-ASCII one and one of 1025
  // characters are invalid; "cde" makes five characters instead of four and "ce" keeps the length
  // but changes the digest, so both fail authentication.
  const Case cases[] = {
      {texts({"ab"}), "Windows credential chunk set is invalid"},
      {texts({"ab", ""}), "Windows credential chunk set is invalid"},
      {texts({"ab", "c\xc3\xa9"}), "Windows credential chunk set is invalid"},
      {texts({"ab", std::string(1025, 'c')}), "Windows credential chunk set is invalid"},
      {texts({"ab", "cde"}), "Windows credential chunk set failed authentication"},
      {texts({"ab", "ce"}), "Windows credential chunk set failed authentication"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(assemble_credential_chunk_set(id_, manifest(2, "abcd"), c.chunks).error().sentence(), c.sentence);
  // The manifest and chunks are the ones accepted above; the identity's binding alone differs.
  auto other = *derive_cng_credential_name("svc", "other");
  EXPECT_EQ(assemble_credential_chunk_set(other, manifest(2, "abcd"), texts({"ab", "cd"})).error().sentence(),
            "Windows credential chunk set is invalid");
}

TEST_F(ChunkedCredentialsTest, ReadStopsAtTheFirstMissingChunkAndDeleteIgnoresGoneEntries) {
  const auto m = manifest(3, "abc");
  // Chunk 1 is left out on purpose: the read must report a missing entry rather than return a
  // partial list, and the delete must go past the gap to remove chunk 2.
  store_.put_raw("svc", *credential_chunk_account(m, "acct", 0), "a");
  store_.put_raw("svc", *credential_chunk_account(m, "acct", 2), "c");
  auto read = read_credential_chunks(platform(), id_, m);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is_no_entry());

  EXPECT_TRUE(delete_credential_chunks(platform(), id_, m));
  EXPECT_EQ(store_.size(), 0u);
  // Nothing is left by now, so success here means a cleanup can be repeated. The retired delete
  // also succeeds when the manifest names no retired generation.
  EXPECT_TRUE(delete_credential_chunks(platform(), id_, m));
  EXPECT_TRUE(delete_retired_credential_chunks(platform(), id_, m));
}

TEST_F(ChunkedCredentialsTest, ManifestInTheEntryIsFoundOnlyByItsContract) {
  // No entry and an entry with another contract both count as success with an empty value, which
  // is why the result is dereferenced first. Once the contract matches, missing members become an
  // error.
  EXPECT_FALSE(*read_credential_chunk_manifest(platform(), id_));
  store_.put_raw("svc", "acct", "{\"contract\":\"something else\"}");
  EXPECT_FALSE(*read_credential_chunk_manifest(platform(), id_));
  store_.put_raw("svc", "acct", "{\"contract\":\"quillmarsh.desktop.windows-credential-chunk-manifest.v1\"}");
  EXPECT_EQ(read_credential_chunk_manifest(platform(), id_).error().sentence(),
            "Windows credential chunk manifest is invalid");
  const auto other = *derive_cng_credential_name("svc", "other");
  store_.put_raw("svc", "acct",
                 "{\"contract\":\"quillmarsh.desktop.windows-credential-chunk-manifest.v1\",\"binding\":\"" +
                     other.binding + "\",\"generation\":\"" + std::string(32, 'a') +
                     "\",\"chunkCount\":1,\"totalChars\":1,\"sha256\":\"" + std::string(64, '0') + "\"}");
  EXPECT_EQ(read_credential_chunk_manifest(platform(), id_).error().sentence(),
            "Windows credential chunk binding is invalid");
}

// A stored manifest that names a member twice is refused by the readers the
// store and its rotation use, as the load refuses it, instead of being taken
// at the member's last value.
TEST_F(ChunkedCredentialsTest, AManifestWithARepeatedMemberIsRefused) {
  // Both generations are well formed, so the repeat is the one thing that can be refused.
  const std::string chunk = "{\"contract\":\"quillmarsh.desktop.windows-credential-chunk-manifest.v1\",\"binding\":\"" +
                            id_.binding + "\",\"generation\":\"" + std::string(32, 'a') + "\",\"generation\":\"" +
                            std::string(32, 'b') + "\",\"chunkCount\":1,\"totalChars\":1,\"sha256\":\"" +
                            std::string(64, '0') + "\"}";
  store_.put_raw("svc", "acct", chunk);
  EXPECT_EQ(read_credential_chunk_manifest(platform(), id_).error().sentence(),
            "Windows credential chunk manifest is invalid");
  const std::string file = "{\"contract\":\"quillmarsh.desktop.windows-credential-file-manifest.v1\",\"binding\":\"" +
                           id_.binding + "\",\"generation\":\"" + std::string(32, 'a') + "\",\"totalBytes\":5,\"sha256\":\"" +
                           std::string(64, '0') + "\",\"totalBytes\":6}";
  store_.put_raw("svc", "acct", file);
  EXPECT_EQ(read_credential_file_manifest(platform(), id_).error().sentence(),
            "Windows credential file manifest is invalid");
  // The same manifest without the repeat is read.
  store_.put_raw("svc", "acct", file.substr(0, file.rfind(",\"totalBytes\":6")) + "}");
  // The cut removes the trailing second totalBytes and puts the closing brace back, leaving the
  // value 5. Acceptance shows that the refusal above came from the repeat alone.
  EXPECT_TRUE(read_credential_file_manifest(platform(), id_).has_value());
}

}  // namespace
}  // namespace quillmarsh::custody
