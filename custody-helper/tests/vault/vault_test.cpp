/*
 * Drives the vault's routines one request at a time and checks results, exact error texts, the
 * files on disk and the number of approval prompts. Most tests make or import a key, then use a
 * later request to see what was really stored. Others damage the sealed state file, or seal
 * hand-written plaintext through store_vault_state, to show which layer refuses it: the JSON file,
 * its binding, the authenticated ciphertext or the vault text inside. Prompt counts add up over a
 * test, and making a new root asks nobody, so the first prompt comes with the first later request
 * that opens the state.
 */
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "base/crypto/hash.hpp"
#include "base/crypto/secp256k1.hpp"
#include "base/encoding/hex.hpp"
#include "custody-helper/src/request_server.hpp"
#include "custody-helper/tests/vault/vault_fixture.hpp"

namespace quillmarsh::custody_helper::testing {
namespace {

using platform::PresenceOutcome;

// Private key 1 on the two networks, compressed (the well-known vectors).
constexpr std::string_view kVaultWifMain = "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn";
// The same secret as the mainnet text above, so the two stand for one key in the duplicate checks.
constexpr std::string_view kWifTest = "cMahea7zqjxrtgAbB7LSGbcQUr1uX1ojuat9jZodMN87JcbXMTcA";
// The curve's generator point, which is what private key 1 gives; the prefix 02 marks an even y.
constexpr std::string_view kPubOne = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
constexpr std::string_view kAddrMain = "1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH";
constexpr std::string_view kAddrTest = "mrCDrCybB6J1vRfbwM5hemdJz73FwDBC8r";
// A valid BIP39 phrase: the last word carries the checksum, so eleven times "abandon" needs
// "about" at the end.
constexpr std::string_view kPhrase =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

// Binary mode, so that comparisons are of exact bytes. A file that cannot be opened reads as an
// empty string.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// Replaces the whole file, so a shorter text leaves no tail of the longer one behind.
void write_text(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// The whole of a folder: each regular file's name and bytes.
std::map<std::string, std::string> folder_files(const std::filesystem::path& folder) {
  // Keyed by name because a directory is listed in no fixed order; two snapshots can then be
  // compared directly.
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_regular_file()) out[entry.path().filename().string()] = read_text(entry.path());
  }
  return out;
}

// Takes snapshots of both folders, plants leftovers and lookalikes, serves one request that ends
// before it begins, and expects the snapshots back with the lookalikes still there.
TEST_F(VaultTest, AStartRemovesWhatInterruptedWritesLeftAndNothingElse) {
  // An empty but well-formed vault. Sealing it directly creates the root, its key and the state
  // file without making a portable key.
  const std::string plaintext = R"({"format":")" + std::string(kPortableVaultFormat) + R"(","records":[],"seed":null})";
  ASSERT_TRUE(request([&] {
    return store_vault_state(std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()));
  }));
  const auto state_folder = dir_.path() / "state";
  const auto key_folder = dir_.path() / "keys" / "tpm";
  const auto state_before = folder_files(state_folder);
  const auto keys_before = folder_files(key_folder);
  // Guards the later comparison: if the vault wrote elsewhere, two empty snapshots would match and
  // prove nothing.
  ASSERT_TRUE(state_before.contains("portable-vault-root.json") && state_before.contains("portable-vault-state.json"));
  ASSERT_FALSE(keys_before.empty());

  // 32 lower-case hex digits, the random part of a temporary name. The lookalikes below differ
  // from a real leftover in one respect each: 31 digits, upper case, the root's pattern on the
  // state's name, or a further suffix.
  const std::string hex(32, 'e');
  // The two files are written under different patterns: the root's has the digits at the end, the
  // state's has them before ".tmp".
  const std::string leftovers[] = {"portable-vault-root.tmp-" + hex, "portable-vault-state.json." + hex + ".tmp"};
  const std::string key_leftover = "quillmarsh-vault-root.key.tmp-" + hex;
  // Names like theirs that no interrupted write of these files makes.
  const std::string unrelated[] = {
      "portable-vault-root.tmp-" + std::string(31, 'e'), "portable-vault-root.tmp-" + std::string(32, 'E'),
      "portable-vault-state.tmp-" + hex, "portable-vault-state.json." + hex + ".tmp.kept", "notes.txt"};
  for (const auto& name : leftovers) write_text(state_folder / name, "a sealed copy");
  for (const auto& name : unrelated) write_text(state_folder / name, "someone else's");
  write_text(key_folder / key_leftover, "a key copy");
  // Another key's temporary file, with 8 digits, must also survive in the key folder.
  write_text(key_folder / ("other.key.tmp-" + std::string(8, 'e')), "someone else's");

  // A start whose caller sends nothing.
  int input[2];
  int output[2];
  // With the write end of the input closed, the server reads end of file at once instead of
  // waiting for a frame.
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(output), 0);
  ::close(input[1]);
  platform::ByteStream in(input[0], platform::ByteStream::Kind::pipe);
  platform::ByteStream out(output[1], platform::ByteStream::Kind::pipe);
  auto served = serve_checked_request(policy_, in, out, std::chrono::milliseconds(300));
  ::close(output[0]);
  // The request itself fails for want of a header, so the cleanup checked below has to happen
  // before any request is read.
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().message, "Windows custody frame header is unavailable");

  auto state_after = folder_files(state_folder);
  auto keys_after = folder_files(key_folder);
  // Serving leaves its lock file in the state folder, which the earlier snapshot does not have.
  state_after.erase(std::string(kOperationLockFile));
  // extract takes the entry out of the map as it is checked, so that what remains can be compared
  // with the snapshot taken before.
  for (const auto& name : unrelated) EXPECT_EQ(state_after.extract(name).mapped(), "someone else's") << name;
  EXPECT_EQ(keys_after.extract("other.key.tmp-" + std::string(8, 'e')).mapped(), "someone else's");
  EXPECT_EQ(state_after, state_before);
  EXPECT_EQ(keys_after, keys_before);
  // And the vault reads as before.
  EXPECT_TRUE(load().records.empty());
}

// Loading a vault that has no files is not an error and writes nothing: it gives an empty state,
// makes no root and asks nobody.
TEST_F(VaultTest, EmptyVaultLoadsWithoutTouchingTheRoot) {
  auto state = load();
  EXPECT_EQ(state.format, kPortableVaultFormat);
  EXPECT_TRUE(state.records.empty());
  EXPECT_FALSE(state.seed);
  EXPECT_FALSE(std::filesystem::exists(root_file()));
  EXPECT_TRUE(approver_->requests().empty());
}

TEST_F(VaultTest, GenerateStoresAKeyUnderANewRootAndAsksOncePerRequest) {
  // The label is trimmed of its outer spaces, and "MAIN" is accepted as another spelling of
  // "mainnet".
  auto d = request([] { return generate_portable_key(key_request("  Main key  ", "MAIN")); });
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->label, "Main key");
  EXPECT_EQ(d->network, "mainnet");
  EXPECT_EQ(d->keyClass, "principal_authority");
  EXPECT_EQ(d->source, "generated");
  EXPECT_EQ(d->status, "active");
  EXPECT_EQ(d->keyRef.size(), 36u);
  EXPECT_EQ(d->createdAt, "2026-01-01T00:00:00Z");
  EXPECT_TRUE(std::filesystem::exists(root_file()));
  // A new root wraps with the public key only: nobody was asked.
  EXPECT_TRUE(approver_->requests().empty());

  auto state = load();  // a new request: the root is unwrapped after approval
  ASSERT_EQ(state.records.size(), 1u);
  EXPECT_EQ(state.records[0].descriptor, *d);
  // A compressed mainnet key in WIF is 52 base58 characters.
  EXPECT_EQ(state.records[0].key.privateKeyWif.size(), 52u);
  EXPECT_FALSE(state.records[0].key.walletId);
  // None for the generation, one for the load.
  EXPECT_EQ(approver_->requests().size(), 1u);

  auto listed = request([] { return list_key_descriptors(); });
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  // The listing is a request of its own, so the root unwrapped for the load is gone and a second
  // prompt follows.
  EXPECT_EQ(approver_->requests().size(), 2u);
}

// The listing is in the order of the key references whatever the order the
// state holds them in, each key's descriptor whole, and its text reads back
// to the same list.
TEST_F(VaultTest, TheListingIsOrderedByKeyReference) {
  // Five keys, so that an unsorted listing is unlikely to come out right by chance.
  for (int i = 0; i < 5; ++i) {
    auto made = request([i] { return generate_portable_key(key_request("Key " + std::to_string(i))); });
    ASSERT_TRUE(made) << made.error().message;
  }
  auto state = load();
  ASSERT_EQ(state.records.size(), 5u);
  // Built from the stored records and sorted here, so the expectation does not depend on the
  // listing's own sort.
  std::vector<PortableKeyDescriptor> expected;
  for (const auto& r : state.records) expected.push_back(r.descriptor);
  std::sort(expected.begin(), expected.end(),
            [](const PortableKeyDescriptor& a, const PortableKeyDescriptor& b) { return a.keyRef < b.keyRef; });
  // Stored against that order, so that no order of making can pass for it.
  std::sort(state.records.begin(), state.records.end(),
            [](const StoredPortableKeyRecord& a, const StoredPortableKeyRecord& b) {
              return a.descriptor.keyRef > b.descriptor.keyRef;
            });
  ASSERT_TRUE(request([&] { return store_portable_vault(state); }));

  auto listed = request([] { return list_key_descriptors(); });
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(*listed, expected);
  auto text = serialize_portable_key_descriptor_list(*listed);
  // Reading the text back and comparing whole descriptors catches a field lost in writing as well
  // as a changed order.
  auto read = json::read_list_text(portable_key_descriptor_desc(), text);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, expected);
}

TEST_F(VaultTest, DeclinedApprovalLeavesTheVaultClosed) {
  // Making the first key asks nobody, so the scripted refusal is kept for the listing.
  ASSERT_TRUE(request([] { return generate_portable_key(key_request()); }));
  approver_->set_script({PresenceOutcome::Declined});
  auto listed = request([] { return list_key_descriptors(); });
  ASSERT_FALSE(listed);
  // A refusal surfaces as the failure of the root's unwrapping; the caller gets no list, not an
  // empty one.
  EXPECT_EQ(listed.error().message, "Windows CNG key wrapping failed");
}

TEST_F(VaultTest, ImportWifMatchesKnownVectorsAndRefusesDuplicates) {
  auto main = request([] { return import_portable_wif(key_request("one"), kVaultWifMain); });
  ASSERT_TRUE(main) << main.error().message;
  // The import must derive the public key and address itself, since the request carries neither.
  EXPECT_EQ(main->publicKeyCompressed, kPubOne);
  EXPECT_EQ(main->address, std::string(kAddrMain));
  EXPECT_EQ(main->source, "wif_import");
  auto state = load();
  EXPECT_EQ(state.records[0].key.privateKeyWif, kVaultWifMain);

  // Another WIF text and another network, but the same secret: duplicates are found by the key,
  // not by how it is spelled or where it is used. "local" takes the testnet form.
  auto again = request([] { return import_portable_wif(key_request("one", "local"), kWifTest); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "this private key is already present in the Keystead vault");

  struct Case {
    std::string_view wif;
    std::string_view network;
    std::string_view message;
  };
  // Key 1 is already stored, yet these give their own messages, so the WIF and the network are
  // checked before duplicates. The second text differs from the good one in its last character,
  // which breaks the base58 checksum. The last case shows that a network, unlike a label, is not
  // trimmed.
  const Case cases[] = {
      {kVaultWifMain, "testnet", "portable private key WIF is invalid for this network"},
      {"KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWm", "mainnet", "portable private key WIF is invalid"},
      // Key 1, uncompressed (33-byte payload).
      {"5HpHagT65TZzG1PH3CSu63k8DbpvD8s5ip4nEB3kEsreAnchuDf", "mainnet",
       "portable private key WIF is invalid for this network"},
      {kVaultWifMain, " mainnet", "portable key network is invalid"},
  };
  for (const auto& c : cases) {
    auto r = request([&] { return import_portable_wif(key_request("x", std::string(c.network)), c.wif); });
    ASSERT_FALSE(r) << c.wif;
    EXPECT_EQ(r.error().message, c.message) << c.wif;
  }
}

TEST_F(VaultTest, TestnetWifGivesTheTestnetAddress) {
  // "quillmarsh-local" is another spelling of "local", and a local key has a testnet address.
  auto d = request([] { return import_portable_wif(key_request("t", "quillmarsh-local"), kWifTest); });
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->network, "local");
  EXPECT_EQ(d->address, std::string(kAddrTest));
}

TEST_F(VaultTest, CreateRequestRulesInOrder) {
  struct Case {
    PortableKeyCreateRequest request;
    std::string_view message;
  };
  // The longest label allowed; one more character makes 81 and is refused.
  const std::string eighty(80, 'a');
  // Label first, then network, then purpose. The case with an empty label and the network
  // "nowhere" is wrong twice and must report the label. Outer spaces are trimmed, so three spaces
  // count as empty, but a tab at the end is refused. "Payment" fails because purposes, unlike
  // networks, are matched by case.
  const Case cases[] = {
      {key_request(""), "portable key label must contain between 1 and 80 visible characters"},
      {key_request("   "), "portable key label must contain between 1 and 80 visible characters"},
      {key_request(eighty + "a"), "portable key label must contain between 1 and 80 visible characters"},
      {key_request("tab\t"), "portable key label must contain between 1 and 80 visible characters"},
      {key_request("", "nowhere"), "portable key label must contain between 1 and 80 visible characters"},
      {key_request("ok", "main net"), "portable key network is invalid"},
      {key_request("ok", "mainnet", "Payment"), "portable key purpose is invalid"},
      {key_request("ok", "mainnet", "signin", "signin", "admin"), "portable key purpose is invalid"},
  };
  for (const auto& c : cases) {
    auto r = request([&] { return generate_portable_key(c.request); });
    ASSERT_FALSE(r) << c.request.label;
    EXPECT_EQ(r.error().message, c.message) << c.request.label;
  }
  // 40 one-byte and 40 two-byte characters make 120 bytes but 80 characters, so this passes only
  // if the limit counts characters.
  auto accented = request([] { return generate_portable_key(key_request(std::string(40, 'a') + [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "\xC3\xA9";
    return s;
  }())); });
  EXPECT_TRUE(accented) << "80 characters of which 40 take two bytes";
  // One word is enough to raise the class: "payments" outweighs "signin", "transaction" does too,
  // and on-chain wins when payment stands beside it.
  EXPECT_EQ(derive_key_class("payments", "signin"), "payment_hot");
  EXPECT_EQ(derive_key_class("signin", "transaction"), "onchain_application");
  EXPECT_EQ(derive_key_class("onchain", "payment"), "onchain_application");
}

// Signs with a payment key, which needs the separate confirmation flag, and checks the signature
// against the known public key instead of trusting the call's success.
TEST_F(VaultTest, SignVerifiesAndRespectsRiskAndStatus) {
  auto d = request(
      [] { return import_portable_wif(key_request("pay", "mainnet", "payment", "payments"), kVaultWifMain); });
  ASSERT_TRUE(d);
  const std::string digest = base64_encode(std::string(32, '\x42'));
  // The same digest is refused without the flag and signed with it, so the flag alone makes the
  // difference.
  auto refused = request([&] { return sign_digest(d->keyRef, digest, false); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "payment and on-chain signing requires separate high-risk confirmation");
  auto signed1 = request([&] { return sign_digest(d->keyRef, digest, true); });
  ASSERT_TRUE(signed1) << signed1.error().message;
  EXPECT_EQ(signed1->algorithm, "ECDSA_SECP256K1_COMPACT_SHA256");
  EXPECT_FALSE(signed1->recoveryId);
  auto sig = base64_decode(signed1->compactSignature);
  auto pub = crypto::Secp256k1PublicKey::parse(*hex_decode(kPubOne));
  ASSERT_TRUE(sig && pub);
  // Verified over the 32 raw bytes: the digest is signed as given and not hashed again.
  EXPECT_TRUE(pub->verify_digest(std::vector<std::uint8_t>(32, 0x42), *sig));
  auto signed2 = request([&] { return sign_digest(d->keyRef, digest, true); });
  // Signing is deterministic: the same key and digest give the same bytes in another request.
  EXPECT_EQ(signed2->compactSignature, signed1->compactSignature);
  // The missing recovery id is written out as null, not left out of the text.
  EXPECT_TRUE(json::write_text(portable_key_signature_desc(), *signed1).ends_with(R"(,"recoveryId":null})"));

  const struct {
    std::string digest;
    std::string_view message;
  } bad[] = {{base64_encode(std::string(31, 'x')), "signing digest must contain 32 bytes"},
             {base64_encode(std::string(33, 'x')), "signing digest must contain 32 bytes"},
             {base64_encode(std::string(32, 'x')).substr(0, 43), "signing digest is not valid base64"}};
  for (const auto& b : bad) {
    auto r = request([&] { return sign_digest(d->keyRef, b.digest, true); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, b.message);
  }
  // A well-formed digest and a given confirmation, so that the unknown reference is the only thing
  // wrong.
  auto missing = request([&] { return sign_digest("key_nothere", digest, true); });
  EXPECT_EQ(missing.error().message, "portable key was not found");

  // Archived keys do not sign until they are active again.
  ASSERT_TRUE(request([&] { return update_key(d->keyRef, "pay", "archived"); }));
  auto archived = request([&] { return sign_digest(d->keyRef, digest, true); });
  ASSERT_FALSE(archived);
  // The confirmation flag was given here too; it does not override the archived status.
  EXPECT_EQ(archived.error().message, "portable key is archived and cannot sign");
  // Archiving is reversible and keeps the secret, so the same reference signs again.
  ASSERT_TRUE(request([&] { return update_key(d->keyRef, "pay", "active"); }));
  EXPECT_TRUE(request([&] { return sign_digest(d->keyRef, digest, true); }));
}

TEST_F(VaultTest, UpdateAndRemove) {
  auto d = request([] { return generate_portable_key(key_request()); });
  ASSERT_TRUE(d);
  auto updated = request([&] { return update_key(d->keyRef, "  renamed  ", "archived"); });
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->label, "renamed");
  auto state = load();
  // The label and status are held in the key part of the record as well as in its descriptor; an
  // update has to reach both.
  EXPECT_EQ(state.records[0].key.label, "renamed");
  EXPECT_EQ(state.records[0].key.status, "archived");
  // Status words are matched by case, so "Active" is not "active".
  EXPECT_EQ(request([&] { return update_key(d->keyRef, "x", "Active"); }).error().message,
            "portable key status must be active or archived");
  // The confirmation must be "REMOVE ", in capitals, followed by the reference. A correct phrase
  // for a key that does not exist gets past this check and fails on the lookup below.
  EXPECT_EQ(request([&] { return remove_key(d->keyRef, "remove " + d->keyRef); }).error().message,
            "portable key removal confirmation is invalid");
  EXPECT_EQ(request([&] { return remove_key("key_other", "REMOVE key_other"); }).error().message,
            "portable key was not found");
  auto removed = request([&] { return remove_key(d->keyRef, "REMOVE " + d->keyRef); });
  ASSERT_TRUE(removed);
  // Loaded in a new request, so this sees the stored state and not a copy in memory.
  EXPECT_TRUE(load().records.empty());
}

TEST_F(VaultTest, RecoveryPhraseImportAndDerivationAreStableAcrossVaults) {
  // The answers for words 3, 8 and 12. Case and outer spaces do not matter, so " ABANDON "
  // matches.
  std::vector<std::string> words = {" ABANDON ", "abandon", "about"};
  auto wrong = request([&] {
    // Two answers where three are asked for count as a mismatch.
    return import_recovery_phrase(key_request(), kPhrase, std::vector<std::string>{"abandon", "abandon"});
  });
  EXPECT_EQ(wrong.error().message, "recovery phrase confirmation does not match words 3, 8, and 12");
  auto bad = request([&] {
    // Cuts "about" (5 letters) off and puts "abandon" there, which breaks the checksum. The
    // twelfth answer no longer matches either, yet the message is about the phrase: its validity
    // is checked first.
    return import_recovery_phrase(key_request(), std::string(kPhrase.substr(0, kPhrase.size() - 5)) + "abandon", words);
  });
  EXPECT_EQ(bad.error().message, "recovery phrase is invalid");
  EXPECT_EQ(request([] { return generate_from_recovery_phrase(key_request()); }).error().message,
            "this Keystead vault has no recovery phrase");

  // Mixed case, a tab, a newline and outer spaces. The stored seed must still equal kPhrase,
  // because the keys are derived from that text and another spelling would give other keys.
  const std::string typed = "  Abandon abandon\tabandon ABANDON abandon abandon abandon abandon\nabandon abandon "
                            "abandon about ";
  auto first = request([&] { return import_recovery_phrase(key_request("m0"), typed, words); });
  ASSERT_TRUE(first) << first.error().message;
  auto second = request([] { return generate_from_recovery_phrase(key_request("m1")); });
  ASSERT_TRUE(second) << second.error().message;
  auto state = load();
  ASSERT_TRUE(state.seed);
  EXPECT_EQ(state.seed->value, kPhrase);
  // The import took index 0 and the generated key took index 1, so 2 is next. The counter is
  // stored, so that a later request does not derive the same key again.
  EXPECT_EQ(state.seed->nextDerivationIndex, 2);
  EXPECT_EQ(state.records[0].key.derivationPath, std::string("qmk-mnemonic/0"));
  EXPECT_EQ(state.records[1].key.derivationIndex, std::optional<std::int64_t>(1));
  // A second phrase is refused even when it is the same one.
  EXPECT_EQ(request([&] { return import_recovery_phrase(key_request(), kPhrase, words); }).error().message,
            "this Keystead vault already contains a recovery phrase");

  // The derivation of index 0: SHA-256 over the domain, phrase, ':', index
  // and ':' attempt, both 4-byte big-endian.
  auto secret = derive_recovery_phrase_key(kPhrase, 0);
  ASSERT_TRUE(secret);
  // Built by hand so that a change of the format is noticed: vaults restored from a phrase rely on
  // it. The zero bytes are made by count, since a plain literal would end at the first one.
  std::string input = "quillmarsh-keystead:" + std::string(kPhrase) + ":" + std::string(4, '\0') + ":" +
                      std::string(4, '\0');
  const auto expected = crypto::sha256(input);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), secret->begin()));
  // Ties the derived secret to the key that the import stored.
  auto key = crypto::Secp256k1PrivateKey::from_secret(secret->span());
  EXPECT_EQ(lower_hex_encode(key->public_key().compressed()), first->publicKeyCompressed);
}

TEST_F(VaultTest, PreparedPhraseIsTwelveValidWordsAndTouchesNothing) {
  // Called outside any request: no policy is installed and no approval is scripted, so it must
  // work without the vault.
  auto a = prepare_recovery_phrase();
  auto b = prepare_recovery_phrase();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->phrase, b->phrase);
  EXPECT_EQ(a->wordCount, 12u);
  // Counted from 1, as a person would count the words.
  EXPECT_EQ(a->confirmationPositions, (std::vector<std::uint64_t>{3, 8, 12}));
  // The derivation accepts the phrase, which ties what is prepared here to what an import can use.
  EXPECT_TRUE(derive_recovery_phrase_key(a->phrase, 0));
  EXPECT_FALSE(std::filesystem::exists(state_file()));
}

TEST_F(VaultTest, StateFileChecks) {
  ASSERT_TRUE(request([] { return generate_portable_key(key_request()); }));
  const std::string good = read_text(state_file());
  // Swaps in one damaged text, loads it and puts the good file back, so that each case starts from
  // the same state. It returns nothing because ASSERT needs a void function.
  const auto expect_load_error = [&](std::string_view text, std::string_view message) {
    write_text(state_file(), text);
    auto r = request([] { return load_portable_vault(); });
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, message) << text;
    write_text(state_file(), good);
  };
  std::string flipped = good;
  // The search text is 14 characters long, so +20 lands on the seventh character of the
  // ciphertext. Swapping A and B keeps the base64 valid, which leaves the authentication to notice
  // the change.
  const auto at = flipped.find("\"ciphertext\":\"") + 20;
  flipped[at] = flipped[at] == 'A' ? 'B' : 'A';
  expect_load_error(flipped, "Windows Keystead vault state authentication failed");
  // Takes off the closing brace and adds a member before a new one: valid JSON, but with an
  // unknown field.
  expect_load_error(good.substr(0, good.size() - 1) + ",\"extra\":\"x\"}", "Windows Keystead vault state is invalid");
  std::string other_alg = good;
  // Same length and still valid JSON, so the refusal comes from comparing the binding and not from
  // parsing.
  other_alg.replace(other_alg.find("A256GCM"), 7, "A128GCM");
  expect_load_error(other_alg, "Windows Keystead vault state binding is invalid");
  std::string other_identity = good;
  // 19 is the length of the search text, so this overwrites the first four characters of the
  // identity's value.
  other_identity.replace(other_identity.find("\"custodyIdentity\":\"") + 19, 4, "0000");
  expect_load_error(other_identity, "Windows Keystead vault state binding is invalid");
  EXPECT_TRUE(request([] { return load_portable_vault(); }));

  // The ciphertext in other spellings: read where it lies in the file only
  // when it is plain text, and otherwise as every string is, with the same
  // outcome either way.
  const std::size_t text_at = good.find("\"ciphertext\":\"") + 14;
  const std::size_t text_end = good.find('"', text_at);
  const auto with_ciphertext = [&](std::string_view spelled) {
    return good.substr(0, text_at) + std::string(spelled) + good.substr(text_end);
  };
  const std::string ciphertext = good.substr(text_at, text_end - text_at);
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(ciphertext[0]));
  const std::string escaped = with_ciphertext(std::string(escape) + ciphertext.substr(1));
  write_text(state_file(), escaped);
  auto read_escaped = request([] { return load_portable_vault(); });
  EXPECT_TRUE(read_escaped) << escaped;
  write_text(state_file(), good);
  const struct {
    std::string spelled;
    std::string_view message;
  } spellings[] = {
      {ciphertext.substr(0, 8) + "." + ciphertext.substr(9), "Windows Keystead vault state ciphertext is invalid"},
      {ciphertext.substr(0, ciphertext.size() - 1), "Windows Keystead vault state ciphertext is invalid"},
      {ciphertext.substr(0, 8) + "\xc3\xa9" + ciphertext.substr(10), "Windows Keystead vault state ciphertext is invalid"},
      {ciphertext.substr(0, 8) + "\\q" + ciphertext.substr(10), "Windows Keystead vault state is invalid"},
      {ciphertext.substr(0, 8) + "\x01" + ciphertext.substr(9), "Windows Keystead vault state is invalid"},
      {ciphertext.substr(0, 8) + "\xff" + ciphertext.substr(9), "Windows Keystead vault state is invalid"},
      {ciphertext.substr(0, 37) + "\x7f" + ciphertext.substr(38), "Windows Keystead vault state ciphertext is invalid"},
      {ciphertext.substr(0, 37) + "\x1f" + ciphertext.substr(38), "Windows Keystead vault state is invalid"},
      {ciphertext.substr(0, 37) + "\\/" + ciphertext.substr(39), "Windows Keystead vault state ciphertext is invalid"},
      {"", "Windows Keystead vault state ciphertext has an invalid size"},
  };
  for (const auto& spelling : spellings) expect_load_error(with_ciphertext(spelling.spelled), spelling.message);
  // Cuts both quotes away with the text and leaves the number 7 where a string is required.
  expect_load_error(good.substr(0, text_at - 1) + "7" + good.substr(text_end + 1), "Windows Keystead vault state is invalid");
  // Ends the file inside the string, before its closing quote.
  expect_load_error(good.substr(0, text_end), "Windows Keystead vault state is invalid");
  EXPECT_TRUE(request([] { return load_portable_vault(); }));

  // A link in place of the state file.
  std::filesystem::rename(state_file(), dir_.path() / "elsewhere.json");
  std::filesystem::create_symlink(dir_.path() / "elsewhere.json", state_file());
  auto linked = request([] { return load_portable_vault(); });
  EXPECT_EQ(linked.error().message, "Windows custody path is a reparse link");
}

// A state sealed under a lost root cannot be opened again. Making a new root at this point would
// hide that loss, so both reading and generating must fail and leave the files as they are.
TEST_F(VaultTest, StateWithoutRootIsRefusedAndNoRootIsMade) {
  ASSERT_TRUE(request([] { return generate_portable_key(key_request()); }));
  const std::string state_before = read_text(state_file());
  std::filesystem::remove(root_file());
  auto r = request([] { return load_portable_vault(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Windows Keystead vault root is missing");
  auto g = request([] { return generate_portable_key(key_request("second")); });
  EXPECT_EQ(g.error().message, "Windows Keystead vault root is missing");
  EXPECT_FALSE(std::filesystem::exists(root_file()));
  // Byte for byte: the failed generation must not have sealed a new state over the old one.
  EXPECT_EQ(read_text(state_file()), state_before);
}

TEST_F(VaultTest, PlaintextFormatAndUnknownFieldsAreRefusedWithoutRewriting) {
  // Seals any text as it stands, past the vault's own writer, so the file authenticates and the
  // refusal comes from reading the plaintext.
  const auto store_text = [&](const std::string& text) {
    return request([&] {
      return store_vault_state(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                             text.size()));
    });
  };
  struct Case {
    std::string plaintext;
    std::string_view message;
  };
  // An unknown format is named in the message and treated as unsupported, not as damage. A format
  // that is not a string, a list at the top or a seed without its members is corrupt. An unknown
  // field has a message of its own.
  const Case cases[] = {
      {R"({"format":"quillmarsh-keystead-native-portable-vault-v2","records":[],"seed":null})",
       "the desktop portable Keystead vault format quillmarsh-keystead-native-portable-vault-v2 is not supported; no "
       "data was changed"},
      {R"({"format":7,"records":[]})", "the desktop portable Keystead vault is corrupt"},
      {R"([1,2,3])", "the desktop portable Keystead vault is corrupt"},
      {R"({"format":"quillmarsh-keystead-native-portable-vault-v1","records":[],"seed":{}})",
       "the desktop portable Keystead vault is corrupt"},
      {R"({"format":"quillmarsh-keystead-native-portable-vault-v1","records":[],"seed":null,"labels":{}})",
       "the desktop portable Keystead vault holds fields this helper does not know; no data was changed"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store_text(c.plaintext));
    auto r = request([] { return load_portable_vault(); });
    ASSERT_FALSE(r) << c.plaintext;
    EXPECT_EQ(r.error().message, c.message);
    // A change has to read the state first, so it is refused too instead of replacing what could
    // not be read.
    auto g = request([] { return generate_portable_key(key_request()); });
    EXPECT_FALSE(g);
  }
  // A missing seed is read like a null one.
  ASSERT_TRUE(store_text(R"({"format":"quillmarsh-keystead-native-portable-vault-v1","records":[]})"));
  EXPECT_TRUE(request([] { return load_portable_vault(); }));
}

// Where an unknown key stands decides what it means: beside the records'
// own members (at the top, in an entry, in a descriptor) it is a newer
// helper's field and the state is refused as such; inside a key or the seed,
// whose members are fixed, it is damage.
TEST_F(VaultTest, AnUnknownKeyInsideAKeyOrTheSeedIsCorruptionElsewhereANewerWriter) {
  ASSERT_TRUE(request([] { return generate_portable_key(key_request()); }));
  auto loaded = request([] { return load_portable_vault(); });
  ASSERT_TRUE(loaded);
  // Starts from a real state with one key, so that the inserted member is the only thing wrong in
  // the text.
  const std::string good = json::write_text(custody::portable_vault_state_desc(), *loaded);
  const auto edited = [&](std::string_view at, std::string_view with) {
    // Edits the first place where the text occurs and reports it if there is none, so a changed
    // layout cannot pass as a case that tests nothing.
    std::string text = good;
    const auto where = text.find(at);
    EXPECT_NE(where, std::string::npos) << at;
    return text.replace(where, at.size(), with);
  };
  // Left without its closing brace, so that the case can add one more member and close it.
  const std::string seed = R"("seed":{"format":"bip39-seed-v1","value":"00","nextDerivationIndex":0)";
  const std::string_view newer =
      "the desktop portable Keystead vault holds fields this helper does not know; no data was changed";
  const std::string_view corrupt = "the desktop portable Keystead vault is corrupt";
  struct Case {
    const char* where;
    std::string plaintext;
    std::string_view message;
  };
  // One member, "extra", at five depths; only where it stands decides the message.
  const Case cases[] = {
      {"inside a key", edited(R"("key":{)", R"("key":{"extra":1,)"), corrupt},
      {"inside the seed", edited(R"("seed":null)", seed + R"(,"extra":1})"), corrupt},
      {"in a descriptor", edited(R"("descriptor":{)", R"("descriptor":{"extra":1,)"), newer},
      {"in an entry", edited(R"({"descriptor":)", R"({"extra":1,"descriptor":)"), newer},
      {"at the top", edited(R"("seed":null)", R"("seed":null,"extra":1)"), newer},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(request([&] {
      return store_vault_state(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(c.plaintext.data()), c.plaintext.size()));
    }));
    auto r = request([] { return load_portable_vault(); });
    ASSERT_FALSE(r) << c.where;
    EXPECT_EQ(r.error().message, c.message) << c.where;
  }
}

TEST_F(VaultTest, VaultHoldsAtMost512Keys) {
  PortableVaultState state{std::string(kPortableVaultFormat), {}, std::nullopt};
  // The records exist in memory alone; check_vault_room_for_key takes the list itself, so no
  // request or approval is needed.
  for (int i = 0; i < 512; ++i) {
    StoredPortableKeyRecord r;
    r.descriptor.keyRef = "key_" + std::to_string(i);
    r.descriptor.publicKeyCompressed = "02" + std::string(64, 'a');
    state.records.push_back(r);
  }
  // At 512 the limit is reported whatever the key is; "03" is not even a whole public key.
  EXPECT_EQ(check_vault_room_for_key(state.records, "03").error().message, "portable key vault limit is 512 keys");
  state.records.pop_back();
  // With 511 records there is room, so the duplicate check is reached. It ignores the case of hex
  // digits: the records hold 'a', this asks with 'A'.
  EXPECT_EQ(check_vault_room_for_key(state.records, "02" + std::string(64, 'A')).error().message,
            "this private key is already present in the Keystead vault");
  // The same 64 digits after another prefix name a different point, so this is a new key and may
  // take the last place.
  EXPECT_TRUE(check_vault_room_for_key(state.records, "03" + std::string(64, 'a')));
}

}  // namespace
}  // namespace quillmarsh::custody_helper::testing
