/*
 * Exercises the custody layer over CNG-style key storage: opening the platform provider, creating
 * or opening a key, judging its policy, then exporting, signing or wrapping with it. The
 * CngKeysTest cases run on real key storage over a software TPM, with an approver whose outcomes
 * the test scripts. The CngKeysScripted case feeds in malformed answers through the fake storage
 * and needs no TPM. Failures surface as fixed sentences, and the tests compare them to tell which
 * step refused. The last test covers the text and binary forms of Windows SIDs.
 */
#include "core/custody/cng_keys.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/crypto/hash.hpp"
#include "core/tests/custody/custody_fixtures.hpp"
#include "tests/support/openssl_p256.hpp"

namespace quillmarsh::custody {
namespace {

using testing::FakeKeyScript;
using testing::FakeKeyStorage;
using testing::TpmTest;
namespace ks = platform;

std::array<std::uint8_t, 32> digest_of(std::string_view text) { return crypto::sha256(text); }

// Makes a key through the platform API directly, with whatever properties a
// test wants: the weak keys the policy checks must refuse.
void seed_key(ks::KeyStorage& storage, std::string_view name, std::string_view algorithm, std::uint32_t export_policy,
              std::optional<std::uint32_t> length, std::optional<ks::UiPolicy> ui) {
  // An ASSERT that fails in here returns from this helper only; the calling test goes on without
  // the key.
  auto provider = storage.open_provider(ks::kPlatformCryptoProvider);
  ASSERT_TRUE(provider);
  auto key = (*provider)->create_persisted_key(algorithm, name);
  ASSERT_TRUE(key);
  ASSERT_TRUE((*key)->set_property(ks::kExportPolicyProperty, ks::encode_u32_property(export_policy)));
  // Leaving out the length or the UI policy means the property is not set at all, which is how a
  // key without a UI policy is made.
  if (length) {
    ASSERT_TRUE((*key)->set_property(ks::kLengthProperty, ks::encode_u32_property(*length)));
  }
  if (ui) {
    ASSERT_TRUE((*key)->set_property(ks::kUiPolicyProperty, ks::encode_ui_policy(*ui)));
  }
  // Finalizing comes last because the export policy, length and UI policy have to be in place
  // before the key is persisted.
  ASSERT_TRUE((*key)->finalize());
}

class CngKeysTest : public TpmTest {};

TEST_F(CngKeysTest, ProtectedKeySignsAfterApprovalAndVerifiesWithItsPublicKey) {
  // A key that does not exist is a success holding an empty optional, not an error. That is why an
  // opened key is checked and dereferenced twice in this file.
  EXPECT_FALSE(*open_protected_p256_key(*keys_, "quillmarsh-cng-signer"));
  auto created = create_protected_p256_key(*keys_, "quillmarsh-cng-signer");
  ASSERT_TRUE(created) << created.error().message;
  auto point = export_p256_public_key(*created);
  ASSERT_TRUE(point);
  // 0x04 is the leading byte of an uncompressed elliptic curve point; the X and Y coordinates
  // follow it.
  EXPECT_EQ((*point)[0], 0x04);

  // Opened again, in a fresh storage as another process would.
  auto storage = make_storage();
  auto opened = open_protected_p256_key(*storage, "quillmarsh-cng-signer");
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ(export_p256_public_key(**opened), point);
  const auto digest = digest_of("approve this");
  auto signature = sign_p256_digest(**opened, digest);
  ASSERT_TRUE(signature) << signature.error().message;
  // OpenSSL checks the signature against the exported point, so signing and export are proved by a
  // separate implementation rather than by each other.
  EXPECT_TRUE(quillmarsh::testing::openssl_p256_verifies(*point, digest, *signature));

  const auto asked = approver_->requests();
  // Both storages share one approver, so this list covers the whole test. One request means that
  // creating, exporting and opening asked nothing and the signing asked once.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Quillmarsh Keystead approval");
  EXPECT_EQ(asked[0].friendly_name, "Quillmarsh protected Keystead key");
  EXPECT_EQ(asked[0].description, "Approve this exact Quillmarsh Keystead operation.");
}

TEST_F(CngKeysTest, SecondCreateOpensTheSameKey) {
  auto first = create_protected_p256_key(*keys_, "k");
  auto second = create_protected_p256_key(*keys_, "k");
  ASSERT_TRUE(first && second);
  // Equal public keys show that the second call returned the existing key; a newly generated one
  // would differ.
  EXPECT_EQ(export_p256_public_key(*first), export_p256_public_key(*second));
}

TEST_F(CngKeysTest, RefusedApprovalFailsTheSigning) {
  auto key = create_protected_p256_key(*keys_, "k");
  ASSERT_TRUE(key);
  // All three outcomes end in the same sentence, so a caller cannot tell a decline from a timeout
  // by the message. The key stays usable between the rounds.
  for (auto outcome : {ks::PresenceOutcome::Declined, ks::PresenceOutcome::Cancelled, ks::PresenceOutcome::TimedOut}) {
    approver_->set_script({outcome});
    auto signature = sign_p256_digest(*key, digest_of("x"));
    ASSERT_FALSE(signature);
    EXPECT_EQ(signature.error().message, "Windows CNG signing failed");
  }
}

TEST_F(CngKeysTest, WrappingKeyRoundTripsAndRefusesForeignInput) {
  auto key = create_rsa_wrapping_key(*keys_, "quillmarsh-cng-credential-0123", false);
  ASSERT_TRUE(key) << key.error().message;
  const std::vector<std::uint8_t> secret(32, 7);
  // The last argument picks the direction: true wraps, false unwraps.
  auto wrapped = cng_rsa_oaep_sha256_crypt(*key->key, secret, true);
  ASSERT_TRUE(wrapped);
  // 256 bytes are 2048 bits, the modulus size of the RSA key; an OAEP result has that length
  // whatever the size of the secret.
  EXPECT_EQ(wrapped->size(), 256u);
  auto plain = cng_rsa_oaep_sha256_crypt(*key->key, wrapped->span(), false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::vector<std::uint8_t>(plain->begin(), plain->end()), secret);
  EXPECT_TRUE(approver_->requests().empty()) << "no approval policy: no prompt";

  // The garbage has the length of a real wrapped value, so it is refused by the decryption itself
  // and not for its size.
  const std::vector<std::uint8_t> garbage(256, 1);
  auto refused = cng_rsa_oaep_sha256_crypt(*key->key, garbage, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Windows CNG key wrapping failed");
}

TEST_F(CngKeysTest, WrappingKeyWithApprovalAsksBeforeUnwrapping) {
  auto key = create_rsa_wrapping_key(*keys_, "portable-vault-root", true);
  ASSERT_TRUE(key);
  auto wrapped = cng_rsa_oaep_sha256_crypt(*key->key, std::vector<std::uint8_t>(32, 1), true);
  ASSERT_TRUE(wrapped);
  approver_->set_script({ks::PresenceOutcome::Declined});
  auto refused = cng_rsa_oaep_sha256_crypt(*key->key, wrapped->span(), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Windows CNG key wrapping failed");
  // The same wrapped bytes that failed after the decline now open, so a refusal damages neither
  // the key nor the value.
  approver_->set_script({ks::PresenceOutcome::Approved});
  EXPECT_TRUE(cng_rsa_oaep_sha256_crypt(*key->key, wrapped->span(), false));
}

TEST_F(CngKeysTest, EmptyUnwrappedValueHasAnInvalidSize) {
  auto key = create_rsa_wrapping_key(*keys_, "k", false);
  ASSERT_TRUE(key);
  // OAEP can encrypt zero bytes, so wrapping succeeds. The unwrap also works but gives an empty
  // value, which is reported as a size error rather than as a failed decryption.
  auto wrapped = cng_rsa_oaep_sha256_crypt(*key->key, std::span<const std::uint8_t>(), true);
  ASSERT_TRUE(wrapped) << wrapped.error().message;
  auto plain = cng_rsa_oaep_sha256_crypt(*key->key, wrapped->span(), false);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, "Windows CNG wrapped value size is invalid");
}

// Weak keys that exist under a name are judged, never replaced.
TEST_F(CngKeysTest, ExistingWeakKeysAreRefusedAndKept) {
  // Both variants start from the required policy and change one thing, so a refusal or a pass can
  // be put down to the flags or to the texts.
  ks::UiPolicy one_bit = approval_policy();
  one_bit.flags = ks::kUiProtectKeyFlag;
  ks::UiPolicy other_texts = approval_policy();
  other_texts.creation_title = "Another title";
  // Each key is made to differ from the accepted form in one respect: export policy 1, no UI
  // policy, a single flag bit, other texts, or an RSA length of 1024.
  seed_key(*keys_, "exportable", ks::kAlgorithmEcdsaP256, 1, std::nullopt, approval_policy());
  seed_key(*keys_, "no-ui", ks::kAlgorithmEcdsaP256, 0, std::nullopt, std::nullopt);
  seed_key(*keys_, "one-bit", ks::kAlgorithmEcdsaP256, 0, std::nullopt, one_bit);
  seed_key(*keys_, "other-texts", ks::kAlgorithmEcdsaP256, 0, std::nullopt, other_texts);
  seed_key(*keys_, "rsa-1024", ks::kAlgorithmRsa, 0, 1024, std::nullopt);
  seed_key(*keys_, "rsa-exportable", ks::kAlgorithmRsa, 1, 2048, std::nullopt);

  struct Case {
    const char* name;
    std::function<Outcome<bool>()> call;
    const char* sentence;
  };
  // Returns a closure that runs later from the table. It holds the name pointer by value, and the
  // names are literals, so nothing dangles once this outer lambda has returned.
  auto p256 = [&](const char* name) {
    return [this, name]() -> Outcome<bool> {
      auto k = create_protected_p256_key(*keys_, name);
      if (!k) return unexpected(k.error());
      return true;
    };
  };
  // If the key were missing, this would give a successful false, and the loop below would fail on
  // it. The expected error therefore also proves that the key was found.
  auto open_p256 = [&](const char* name) {
    return [this, name]() -> Outcome<bool> {
      auto k = open_protected_p256_key(*keys_, name);
      if (!k) return unexpected(k.error());
      return k->has_value();
    };
  };
  auto rsa = [&](const char* name) {
    return [this, name]() -> Outcome<bool> {
      auto k = create_rsa_wrapping_key(*keys_, name, false);
      if (!k) return unexpected(k.error());
      return true;
    };
  };
  const Case cases[] = {
      {"exportable", p256("exportable"), "Windows CNG key policy is weaker than required"},
      {"exportable opened", open_p256("exportable"), "Windows CNG key policy is weaker than required"},
      {"no UI policy", p256("no-ui"), "Windows CNG key property is unavailable"},
      {"one flag bit", p256("one-bit"), "Windows CNG key user-presence policy is weaker than required"},
      {"one flag bit opened", open_p256("one-bit"), "Windows CNG key user-presence policy is weaker than required"},
      {"RSA of 1024 bits", rsa("rsa-1024"), "Windows CNG key policy is weaker than required"},
      {"exportable RSA", rsa("rsa-exportable"), "Windows CNG key policy is weaker than required"},
  };
  for (const auto& c : cases) {
    auto result = c.call();
    // Tests the outcome, not the bool inside it: a successful false would count as success here.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, c.sentence) << c.name;
  }
  // Both flags with other texts pass.
  EXPECT_TRUE(p256("other-texts")());
  // Nothing was replaced.
  auto provider = (*keys_).open_provider(ks::kPlatformCryptoProvider);
  auto exportable = (*provider)->open_key("exportable");
  ASSERT_TRUE(exportable);
  // The export policy is still the 1 that seed_key wrote, so the refused create did not put a
  // stricter key under the same name. The value is stored low byte first, so byte 0 holds it.
  EXPECT_EQ((*(*exportable)->get_property(ks::kExportPolicyProperty))[0], 1);
}

TEST_F(CngKeysTest, ProviderAndCreationFailures) {
  // A provider without the hardware flag is refused before any key.
  testing::RedirectingKeyStorage software(make_storage(), std::string(ks::kSoftwareKeyStorageProvider));
  // Asking for the platform provider yields the software one here, so the request looks normal and
  // the provider's own properties cause the refusal.
  auto soft = create_protected_p256_key(software, "k");
  ASSERT_FALSE(soft);
  EXPECT_EQ(soft.error().message, "Windows sensitive custody requires a hardware TPM provider");

  auto provider = open_platform_crypto_provider(*keys_);
  ASSERT_TRUE(provider);
  auto bad_name = create_persisted_cng_key(**provider, "no/such name", ks::kAlgorithmRsa, true, false);
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().message, "Windows CNG key creation failed");
  // A length on a P-256 key cannot be applied.
  auto not_applied = create_persisted_cng_key(**provider, "p256-with-length", ks::kAlgorithmEcdsaP256, true, false);
  ASSERT_FALSE(not_applied);
  EXPECT_EQ(not_applied.error().message, "Windows CNG key policy could not be applied");

  // The TPM goes away between opening the provider and finalizing.
  tpm_->stop();
  // The provider was opened while the TPM was still running, so this call gets as far as
  // finalization. Opening a provider after the stop fails earlier, with its own sentence.
  auto not_finalized = create_persisted_cng_key(**provider, "late", ks::kAlgorithmEcdsaP256, false, true);
  ASSERT_FALSE(not_finalized);
  EXPECT_EQ(not_finalized.error().message, "Windows CNG key finalization failed");
  auto unavailable = open_platform_crypto_provider(*keys_);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().message, "Windows TPM key storage is unavailable");
  // A stopped TPM is an error, not the empty optional that stands for a missing key; a caller must
  // not take it as a reason to create one.
  auto unavailable_open = open_protected_p256_key(*keys_, "k");
  ASSERT_FALSE(unavailable_open);
  EXPECT_EQ(unavailable_open.error().message, "Windows TPM key storage is unavailable");
}

TEST_F(CngKeysTest, ExportOfANonP256KeyFails) {
  // The result of the RSA call is accepted by the P-256 export at compile time, so the mismatch
  // has to be caught at run time.
  auto rsa = create_rsa_wrapping_key(*keys_, "k", false);
  ASSERT_TRUE(rsa);
  auto exported = export_p256_public_key(*rsa);
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().message, "Windows CNG public key export failed");
}

// Answers no real provider gives, through a scripted one.
TEST(CngKeysScripted, PropertyExportAndSignatureShapesAreChecked) {
  const auto u32 = ks::encode_u32_property;
  std::vector<std::uint8_t> good_policy = ks::encode_ui_policy(approval_policy());
  // Writes magic and length low byte first into the first eight bytes and leaves 0x11 as filler:
  // 0x31534345 becomes 45 43 53 31 and 32 becomes 20 00 00 00. The size must be at least 8, or the
  // loop writes past the end.
  auto blob = [](std::uint32_t magic, std::uint32_t len, std::size_t size) {
    std::vector<std::uint8_t> b(size, 0x11);
    for (int i = 0; i < 4; ++i) {
      b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(magic >> (8 * i));
      b[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(len >> (8 * i));
    }
    return b;
  };
  struct Case {
    const char* name;
    FakeKeyScript script;
    std::function<std::string(FakeKeyStorage&)> call;
    const char* sentence;
  };
  // Gives "ok" for each successful open, even an empty one. The helpers below return "no key" in
  // that case, so a script that is not found cannot pass for an expected sentence.
  auto open = [](FakeKeyStorage& s) {
    auto k = open_protected_p256_key(s, "k");
    return k ? std::string("ok") : k.error().message;
  };
  auto export_key = [](FakeKeyStorage& s) {
    auto k = open_protected_p256_key(s, "k");
    if (!k || !*k) return std::string("no key");
    auto e = export_p256_public_key(**k);
    return e ? std::string("ok") : e.error().message;
  };
  auto sign = [](FakeKeyStorage& s) {
    auto k = open_protected_p256_key(s, "k");
    if (!k || !*k) return std::string("no key");
    auto e = sign_p256_digest(**k, digest_of("x"));
    return e ? std::string("ok") : e.error().message;
  };
  // The fake key ignores its kind and its input and hands back crypt_output, so a key opened as
  // P-256 serves to test the size check on unwrapped data.
  auto unwrap = [](FakeKeyStorage& s) {
    auto k = open_protected_p256_key(s, "k");
    if (!k || !*k) return std::string("no key");
    auto e = cng_rsa_oaep_sha256_crypt(*(*k)->key, std::vector<std::uint8_t>(256, 0), false);
    return e ? std::string("ok") : e.error().message;
  };
  auto props = [&](std::vector<std::uint8_t> export_policy, std::vector<std::uint8_t> ui) {
    FakeKeyScript s;
    s.properties[std::string(ks::kExportPolicyProperty)] = std::move(export_policy);
    s.properties[std::string(ks::kUiPolicyProperty)] = std::move(ui);
    return s;
  };
  // Takes the script by value, so the setter changes a copy and the rows stay independent.
  auto with = [&](FakeKeyScript s, auto setter) {
    setter(s);
    return s;
  };
  // Rows aimed at export, signing or unwrapping use a valid export and UI policy, because
  // otherwise the open would fail first. The accepted blob has 72 bytes: 8 of header and two
  // coordinates of 32. The 104-byte one follows the same sum with 48. The signature row is one
  // byte short of the two 32-byte halves of a P-256 signature.
  const Case cases[] = {
      {"short UI policy", props(u32(0), std::vector<std::uint8_t>(16, 3)), open,
       "Windows CNG key user-presence policy is unavailable"},
      {"empty property", props({}, good_policy), open, "Windows CNG key property size is invalid"},
      {"oversized property", props(std::vector<std::uint8_t>(16385, 0), good_policy), open,
       "Windows CNG key property size is invalid"},
      {"three-byte property", props({0, 0, 0}, good_policy), open, "Windows CNG key property is invalid"},
      {"P-384 blob", with(props(u32(0), good_policy), [&](auto& s) { s.public_blob = blob(0x31534345, 48, 104); }),
       export_key, "Windows CNG P-256 public key is invalid"},
      {"wrong magic", with(props(u32(0), good_policy), [&](auto& s) { s.public_blob = blob(0x32534345, 32, 72); }),
       export_key, "Windows CNG P-256 public key is invalid"},
      {"empty blob", with(props(u32(0), good_policy), [&](auto& s) { s.public_blob = std::vector<std::uint8_t>(); }),
       export_key, "Windows CNG public key size is invalid"},
      {"huge blob", with(props(u32(0), good_policy), [&](auto& s) { s.public_blob = blob(0x31534345, 32, 4097); }),
       export_key, "Windows CNG public key size is invalid"},
      {"good blob", with(props(u32(0), good_policy), [&](auto& s) { s.public_blob = blob(0x31534345, 32, 72); }),
       export_key, "ok"},
      {"short signature",
       with(props(u32(0), good_policy), [&](auto& s) { s.signature = std::vector<std::uint8_t>(63, 1); }), sign,
       "Windows CNG P-256 signature is invalid"},
      {"oversized unwrap",
       with(props(u32(0), good_policy), [&](auto& s) { s.crypt_output = std::vector<std::uint8_t>(16385, 1); }),
       unwrap, "Windows CNG wrapped value size is invalid"},
  };
  for (const auto& c : cases) {
    FakeKeyStorage storage;
    // The key must be stored as "k", the name the helpers open, and before the call, since the
    // storage copies its scripts into each provider it opens.
    storage.keys["k"] = c.script;
    EXPECT_EQ(c.call(storage), c.sentence) << c.name;
  }

  FakeKeyStorage no_impl;
  // With an empty implementation property the provider is refused before a key is looked up, so no
  // script is needed.
  no_impl.impl = {};
  auto provider = open_platform_crypto_provider(no_impl);
  ASSERT_FALSE(provider);
  EXPECT_EQ(provider.error().message, "Windows CNG key property size is invalid");
}

}  // namespace
}  // namespace quillmarsh::custody

namespace quillmarsh::custody {
namespace {

TEST(ProcessIdentity, SidTextsAndTheirBinaryForm) {
  // The binary form is revision 1, the number of sub-authorities, a six-byte authority with the
  // high byte first, then each sub-authority as four bytes with the low byte first: 544 is 0x220,
  // so it is stored as 20 02 00 00.
  const std::pair<std::string_view, std::vector<std::uint8_t>> known[] = {
      {"S-1-5-18", {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}},
      {"S-1-5-32-544", {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0}},
      {"S-1-3-0", {1, 1, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0}},
  };
  for (const auto& [text, bytes] : known) EXPECT_EQ(sid_from_string_sid(text), bytes) << text;
  // The numeric edges are one past what the fields hold: 4294967296 is 2^32 for a sub-authority
  // and 281474976710656 is 2^48 for the authority. The long text has 16 sub-authorities, while a
  // SID can hold 15.
  for (std::string_view bad : {"", "S-1", "S-1-", "S-2-5-18", "S-1-5--18", "S-1-5-18-", "S-1-5-4294967296",
                               "S-1-281474976710656-1", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", "s-1-5-18"}) {
    auto sid = sid_from_string_sid(bad);
    ASSERT_FALSE(sid) << bad;
    EXPECT_EQ(sid.error().message, "Windows custody privileged SID is unavailable");
  }
  auto text = current_user_sid_string();
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("S-1-22-1-"));
  // The SID read from the token and the SID text come from two calls, and both must name the same
  // user.
  EXPECT_EQ(read_token_user_sid(), sid_from_string_sid(*text));
}

}  // namespace
}  // namespace quillmarsh::custody
