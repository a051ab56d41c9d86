// This device's recipient key and the opening of a carrier: the key is made
// once (also when first loads race), opening never makes one, and an
// opening either writes exactly one new file beside the carrier with the
// sender's plaintext or writes nothing, whatever the carrier names.

#include "core/private_objects/recipient.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/crypto/rsa.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/text/digest_text.hpp"
#include "tests/support/fake_private_object_runtime.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::private_objects {
namespace {

namespace fs = std::filesystem;
using json::Value;
using test_support::PrivateObjectSend;

// Runs the recipient key and the opening of carriers against an in-memory credential store and a
// temporary folder. The fixture loads the key first; send() then describes a carrier sealed to
// that key, and open() encrypts it, puts it on disk and hands the same bytes to the decryption.
// The tests vary the send, the typed confirmation or the store, and compare the error message.
// After a refusal they also list the folder, so a stray file fails the test even when the message
// is right.
custody::CredentialStore fresh_store() {
  return custody::CredentialStore::in_memory(std::make_shared<custody::StoredCredentialMap>());
}

std::vector<std::uint8_t> recipient_bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// A set of bare names, so the order of the directory walk does not matter and one comparison shows
// both that the carrier is there and that nothing else is. Hidden names are listed too; the
// iterator skips just "." and "..".
std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so a missing output fails the comparison with the plaintext.
std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// GoogleTest builds a new fixture object for each test, so key, store and folder are not shared
// between tests. Inside one test, repeated open() calls do share them, and a later call meets
// whatever an earlier one wrote.
class RecipientOpening : public ::testing::Test {
 protected:
  void SetUp() override {
    auto descriptor = load_or_create_private_object_recipient(store_);
    // A fatal failure in SetUp keeps the test body from running, so the tests may use descriptor_
    // without checking it.
    ASSERT_TRUE(descriptor) << descriptor.error().message;
    descriptor_ = *descriptor;
    // One level below the temporary directory, so that a name such as "../escape.txt" would land
    // where a test can still look for it.
    folder_ = dir_.path() / "Downloads";
    fs::create_directory(folder_);
  }

  // The key reference and the public key come from the same descriptor; a test that aims at
  // another key has to replace both. Fields not set here keep their defaults, among them the file
  // name, which the tests expect to be "notes.txt".
  PrivateObjectSend send() const {
    PrivateObjectSend s;
    s.recipientKeyRef = descriptor_.recipientRef;
    s.publicKeySpki = descriptor_.publicKeySpki;
    s.plaintext = recipient_bytes_of("the private notes of a meeting\n");
    return s;
  }

  // Writes the carrier into the folder and opens it.
  Outcome<PrivateObjectDecryptionResult> open(const PrivateObjectSend& s, std::string confirmation = {},
                                              const custody::CredentialStore* store = nullptr) {
    // Encrypted once and used twice, so the file on disk and the bytes passed to the decryption
    // are the same carrier.
    const std::string text = test_support::encrypt_private_object(s);
    const fs::path carrier = folder_ / "incoming.quillmarsh-private-object";
    // The unnamed stream closes at the end of this statement, so the file is complete before the
    // opening starts. Truncating lets a test that loops reuse the one name.
    std::ofstream(carrier, std::ios::binary | std::ios::trunc) << text;
    // An empty confirmation stands for the right one, built from the manifest id in the send. A
    // test whose spoil changes that id in the carrier must therefore pass its own text.
    if (confirmation.empty()) confirmation = "OPEN " + s.attachmentManifestId;
    return decrypt_private_object_carrier_bytes(carrier.string(), recipient_bytes_of(text), confirmation,
                                                store != nullptr ? *store : store_);
  }

  quillmarsh::testing::TempDir dir_;
  fs::path folder_;
  custody::CredentialStore store_ = fresh_store();
  PrivateObjectRecipientDescriptor descriptor_;
};

TEST(PrivateObjectRecipient, IsMadeOnceAndDescribedFromItsPublicHalf) {
  auto store = fresh_store();
  // First loads racing in one process store one key between them.
  std::vector<std::string> refs(6);
  std::vector<std::thread> loads;
  for (auto& ref : refs) {
    // The vector has its final size and each thread writes its own element, so refs needs no lock.
    // The store is the one object the threads compete for.
    loads.emplace_back([&store, &ref] {
      auto d = load_or_create_private_object_recipient(store);
      // An error lands in the same slot as its message. One failed load among good ones makes the
      // set below larger than one, and six equal failures are caught by the comparison with
      // refs[0] after the race.
      ref = d ? d->recipientRef : d.error().message;
    });
  }
  // Joined before refs is read; destroying a thread that is still joinable would also end the
  // process.
  for (auto& t : loads) t.join();
  EXPECT_EQ(std::set<std::string>(refs.begin(), refs.end()).size(), 1u) << refs[0];

  auto again = load_or_create_private_object_recipient(store);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->recipientRef, refs[0]);
  EXPECT_EQ(again->algorithm, "RSA_OAEP_256");
  EXPECT_EQ(again->custody, kRecipientCustody);
  ASSERT_EQ(again->recipientRef.size(), 28u);
  auto spki = base64_decode(again->publicKeySpki);
  ASSERT_TRUE(spki);
  // The reference is recomputed from the published key bytes, which ties the two fields of the
  // descriptor together.
  EXPECT_EQ(again->recipientRef, recipient_ref_of(*spki));
  auto key = crypto::RsaPublicKey::from_spki_der(*spki);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->modulus_bits(), 2048);
  EXPECT_TRUE(key->has_exponent_65537());
}

TEST(PrivateObjectRecipient, AStoredTextThatIsNoKeyIsCorrupt) {
  // The three texts fail at different depths: the first has characters outside the base64
  // alphabet, "AAAA" decodes to three zero bytes, and the last decodes to plain words. All must
  // end in the same error, not in a descriptor for a new key.
  for (const std::string& stored : std::vector<std::string>{"not base64!", "AAAA", base64_encode(std::string_view("not a key"))}) {
    auto store = fresh_store();
    ASSERT_TRUE(custody::write_stored_credential(
        store, kRecipientService, kRecipientAccount,
        SecretBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()))));
    EXPECT_EQ(load_or_create_private_object_recipient(store).error().message, kRecipientCorrupt) << stored;
  }
}

TEST_F(RecipientOpening, WritesThePlaintextBesideTheCarrier) {
  const auto s = send();
  auto opened = open(s);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->attachmentManifestId, s.attachmentManifestId);
  EXPECT_EQ(opened->originalFilename, "notes.txt");
  EXPECT_EQ(opened->outputPath, (folder_ / "notes.txt").string());
  EXPECT_EQ(opened->plaintextBytes, s.plaintext.size());
  EXPECT_EQ(read_whole(folder_ / "notes.txt"), std::string(s.plaintext.begin(), s.plaintext.end()));
  // Exactly 0600 after the mask with perms::all (0777) drops the set-id and sticky bits. A file
  // created with the common mode 0644 would fail here.
  EXPECT_EQ(fs::status(folder_ / "notes.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A second opening of the same carrier meets the file it wrote.
  EXPECT_EQ(open(s).error().message, kOutputNotCreated);
}

TEST_F(RecipientOpening, TheConfirmationMustBeExact) {
  const auto s = send();
  // A trailing blank, lower case, a doubled blank, a missing blank and another id: the text is
  // compared as typed, with no trimming or case folding.
  for (const std::string& typed : std::vector<std::string>{"OPEN " + s.attachmentManifestId + " ", "open " + s.attachmentManifestId,
                                  "OPEN  " + s.attachmentManifestId, "OPEN" + s.attachmentManifestId,
                                  std::string("OPEN att_other00000000")}) {
    EXPECT_EQ(open(s, typed).error().message, kConfirmationMismatch) << typed;
  }
  // A carrier that fails its checks says so, even under a wrong confirmation.
  auto broken = s;
  broken.spoil = [](Value::Object& c) { c["contractVersion"] = Value(1); };
  EXPECT_EQ(open(broken, "nonsense").error().message, kCarrierInvalid);
  EXPECT_EQ(entries(folder_), std::set<std::string>{"incoming.quillmarsh-private-object"});
}

TEST_F(RecipientOpening, NeedsThisDevicesKeyAndNeverMakesOne) {
  auto empty = fresh_store();
  EXPECT_EQ(open(send(), {}, &empty).error().message, kRecipientMissing);
  // Reading the store afterwards shows that the failed opening left no key behind, which the error
  // message alone would not prove.
  EXPECT_TRUE(custody::read_stored_credential(empty, kRecipientService, kRecipientAccount).not_found());

  auto other_store = fresh_store();
  auto other = load_or_create_private_object_recipient(other_store);
  ASSERT_TRUE(other);
  // Reference and public key both come from the other store, so the carrier agrees with itself and
  // differs just from this device's key.
  auto s = send();
  s.recipientKeyRef = other->recipientRef;
  s.publicKeySpki = other->publicKeySpki;
  EXPECT_EQ(open(s).error().message, kTargetsAnotherKey);
  EXPECT_EQ(entries(folder_), std::set<std::string>{"incoming.quillmarsh-private-object"});
}

// Re-seals the inventory's digests after a change to chunk 0's bytes, so the
// carrier checks pass and only the decryption can notice.
void reseal_first_chunk(Value::Object& c, const std::function<void(std::vector<std::uint8_t>&)>& change) {
  // A reference into the carrier, so the assignments below change it in place.
  auto& chunk = c["chunks"].as_array()[0].as_object();
  auto bytes = *base64_decode(chunk["ciphertextBase64"].as_string());
  change(bytes);
  chunk["ciphertextBase64"] = Value(base64_encode(bytes));
  chunk["ciphertextHash"] = Value(sha256_prefixed_hex(std::span<const std::uint8_t>(bytes)));
  // The root comes last, from the chunks read back with the new ciphertext and hash. Taken earlier
  // it would still describe the old chunk 0.
  std::vector<NativePrivateObjectChunk> list;
  for (const auto& v : c["chunks"].as_array()) list.push_back(*json::read_value(kNativePrivateObjectChunk, v));
  c["manifest"].as_object()["chunkHashRoot"] = Value(compute_private_object_chunk_root(list));
}

TEST_F(RecipientOpening, ADamagedOrMisboundCarrierWritesNothing) {
  struct Case {
    std::string name;
    std::function<void(Value::Object&)> spoil;
    std::string_view sentence;
  };
  // The sentence tells which step stopped the opening: a changed byte or manifest id fails
  // authentication, a wrong digest is noticed once the plaintext has been recovered, and a bad
  // wrapped key fails before there is a content key to decrypt with.
  const std::vector<Case> cases = {
      {"ciphertext byte", [](Value::Object& c) { reseal_first_chunk(c, [](auto& b) { b[20] ^= 1; }); },
       kAuthenticationFailed},
      {"tag byte", [](Value::Object& c) { reseal_first_chunk(c, [](auto& b) { b.back() ^= 0x80; }); },
       kAuthenticationFailed},
      {"bound to another manifest id",
       [](Value::Object& c) { c["manifest"].as_object()["attachmentManifestId"] = Value("att_fedcba9876543210"); },
       kAuthenticationFailed},
      {"plaintext digest differs",
       [](Value::Object& c) { c["manifest"].as_object()["integrityRoot"] = Value("sha256:" + std::string(64, '1')); },
       kIntegrityFailed},
      {"wrapped key of another key",
       [](Value::Object& c) {
         // 256 bytes is the size of a block under a 2048-bit key (2048 / 8), so the length is
         // right and the unwrapping itself has to fail.
         c["contentKeyEnvelope"].as_object()["wrappedContentKey"] = Value(base64_encode(std::vector<std::uint8_t>(256, 7)));
       },
       kUnwrapFailed},
  };
  for (const auto& c : cases) {
    auto s = send();
    s.spoil = c.spoil;
    std::string typed = "OPEN " + s.attachmentManifestId;
    // This carrier names the changed id, so the confirmation must name it too, or the mismatch
    // would be reported before decryption. The case is found by its name; renaming it means
    // changing this line as well.
    if (c.name == "bound to another manifest id") typed = "OPEN att_fedcba9876543210";
    EXPECT_EQ(open(s, typed).error().message, c.sentence) << c.name;
    EXPECT_EQ(entries(folder_), std::set<std::string>{"incoming.quillmarsh-private-object"}) << c.name;
  }
}

TEST_F(RecipientOpening, HostileOutputNamesAreRefusedWithNothingWritten) {
  struct Case {
    std::string name;
    std::string_view sentence;
  };
  // Separators of both kinds, device names in either case and with an extension, trailing dots and
  // blanks, control characters and a colon are refused as metadata, before the file system is
  // asked. The literal "a\x01" "b" is split because a hex escape would otherwise take the b as a
  // further digit.
  const std::vector<Case> cases = {
      {"..", kCarrierMetadataInvalid},        {".", kCarrierMetadataInvalid},
      {"a/b", kCarrierMetadataInvalid},       {"../escape.txt", kCarrierMetadataInvalid},
      {"a\\b", kCarrierMetadataInvalid},      {"CON", kCarrierMetadataInvalid},
      {"nul.txt", kCarrierMetadataInvalid},   {"x.", kCarrierMetadataInvalid},
      {"x ", kCarrierMetadataInvalid},        {"a\x01" "b", kCarrierMetadataInvalid},
      {"a\nb", kCarrierMetadataInvalid},      {"report.txt:hidden", kCarrierMetadataInvalid},
      // Hidden names, which shells and programs read at start-up.
      {".bash_profile", kCarrierMetadataInvalid}, {".profile", kCarrierMetadataInvalid},
  };
  for (const auto& c : cases) {
    auto s = send();
    s.originalFilename = c.name;
    EXPECT_EQ(open(s).error().message, c.sentence) << c.name;
    EXPECT_EQ(entries(folder_), std::set<std::string>{"incoming.quillmarsh-private-object"}) << c.name;
    // The folder listing cannot show a file written through "..", so the parent is looked at
    // directly.
    EXPECT_FALSE(fs::exists(dir_.path() / "escape.txt"));
  }

  // An existing file keeps its content.
  std::ofstream(folder_ / "existing.txt") << "keep me";
  auto s = send();
  s.originalFilename = "existing.txt";
  // The name itself is acceptable here, so the refusal comes from creating the file and carries a
  // different message from the cases above.
  EXPECT_EQ(open(s).error().message, kOutputNotCreated);
  EXPECT_EQ(read_whole(folder_ / "existing.txt"), "keep me");

  // A link in place is neither followed nor replaced, dangling or not.
  fs::create_symlink(dir_.path() / "elsewhere.txt", folder_ / "linked.txt");
  fs::create_symlink(folder_ / "existing.txt", folder_ / "linked-file.txt");
  for (const std::string& name : std::vector<std::string>{"linked.txt", "linked-file.txt"}) {
    s.originalFilename = name;
    EXPECT_EQ(open(s).error().message, kOutputNotCreated) << name;
    // is_symlink looks at the link and not at its target, so the check also works for the dangling
    // one.
    EXPECT_TRUE(fs::is_symlink(folder_ / name)) << name;
  }
  // Writing through the dangling link would have created this file; writing through the other
  // would have changed existing.txt.
  EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere.txt"));
  EXPECT_EQ(read_whole(folder_ / "existing.txt"), "keep me");
}

}  // namespace
}  // namespace quillmarsh::private_objects
