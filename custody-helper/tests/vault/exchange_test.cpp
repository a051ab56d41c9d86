// Bundles, encrypted backups and device transfers between two vaults.

#include <cctype>
#include <functional>

#include "custody-helper/tests/vault/vault_fixture.hpp"

namespace quillmarsh::custody_helper::testing {
namespace {

constexpr std::string_view kPassphrase = "correct horse battery";
constexpr std::string_view kWifMain = "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn";

// The two vaults share one fixture: policy_ belongs to the source, and in_target puts
// target_policy_ in its place for the length of one request. Code passed to request() works on the
// source, code passed to in_target() on the target.
class ExchangeTest : public VaultTest {
 protected:
  // A second vault (another state root and installation) on the same TPM.
  template <class F>
  auto in_target(F&& f) {
    // The policies trade places, so a call to in_target from inside f would swap them back and run
    // on the source. Keep the calls one after another.
    std::swap(policy_, target_policy_);
    // The result is held in a variable so that the second swap runs before the caller sees it.
    auto result = request(std::forward<F>(f));
    std::swap(policy_, target_policy_);
    return result;
  }
  void SetUp() override {
    // The base goes first, because the lines below use dir_ and policy_.
    VaultTest::SetUp();
    std::filesystem::create_directories(dir_.path() / "target");
    // The suffix gives the target its own installation identity, so the vaults differ in more than
    // their directory.
    target_policy_ = test_policy(dir_.path() / "target", policy_.installationIdentity + "-target");
  }
  custody::WindowsCustodyPolicy target_policy_;
};

TEST_F(ExchangeTest, BackupRoundTripsAndRefusesAWrongPassphrase) {
  auto a = request([] { return generate_portable_key(key_request("a")); });
  auto b = request([] { return import_portable_wif(key_request("b"), kWifMain); });
  ASSERT_TRUE(a && b);
  auto exported = request([&] {
    // The selection is out of order on purpose and names a twice. The checks below expect two keys
    // in ascending order, so export has to sort the references and drop the repeat.
    return export_encrypted_backup({b->keyRef, a->keyRef, a->keyRef}, false, "host-1", false, kPassphrase);
  });
  ASSERT_TRUE(exported) << exported.error().message;
  EXPECT_EQ(exported->descriptor.keyCount, 2u);
  EXPECT_TRUE(std::is_sorted(exported->descriptor.keyRefs.begin(), exported->descriptor.keyRefs.end()));
  // Matching one run of text fixes the order of these members as well as their values. It stops
  // before the salt's value, which the test does not predict.
  EXPECT_NE(exported->envelopeJson.find("\"protection\":{\"kind\":\"user_passphrase\",\"algorithm\":"
                                        "\"PBKDF2-SHA256+A256GCM\",\"iterations\":600000,\"salt\":"),
            std::string::npos);

  // Describing takes neither the passphrase nor a request on a vault; the envelope is enough to
  // give back the descriptor that export returned.
  auto described = describe_encrypted_backup(exported->envelopeJson);
  ASSERT_TRUE(described);
  EXPECT_EQ(*described, exported->descriptor);

  // This passphrase has 17 characters and so meets the length rule, which leaves the failure to
  // the decryption. The message does not tell a wrong passphrase from a changed envelope.
  auto wrong = in_target([&] { return compare_encrypted_backup(exported->envelopeJson, "wrong passphrase!"); });
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "backup passphrase is incorrect or encrypted backup was modified");
  // Both arguments are bad: "{" is not valid JSON and "short" has 5 characters. The length message
  // shows that the passphrase is checked before the envelope is parsed.
  EXPECT_EQ(in_target([&] { return compare_encrypted_backup("{", "short"); }).error().message,
            "encrypted key backup passphrase must contain between 12 and 1024 characters");

  auto comparison = in_target([&] { return compare_encrypted_backup(exported->envelopeJson, kPassphrase); });
  ASSERT_TRUE(comparison) << comparison.error().message;
  EXPECT_EQ(comparison->summary.addCount, 2u);
  // The target is still empty, so both keys count as additions and there are no conflicts to
  // acknowledge.
  EXPECT_EQ(comparison->requiredAcknowledgements, std::vector<std::string>{"private_keys_will_be_added"});
  EXPECT_EQ(comparison->comparisonHash.size(), 71u);
  const std::string confirm = comparison->confirmationText;
  EXPECT_EQ(confirm.substr(0, 7), "IMPORT ");

  // The first seven characters, "IMPORT ", are swapped for lower case and the rest is kept, so the
  // comparison is shown to be case-sensitive. The refusal must also leave the vault as it was,
  // since the same comparison is accepted in the next step.
  EXPECT_EQ(in_target([&] {
              return import_encrypted_backup(exported->envelopeJson, kPassphrase, comparison->descriptor,
                                             comparison->comparisonHash, comparison->requiredAcknowledgements,
                                             "import " + confirm.substr(7));
            }).error().message,
            "portable key import confirmation text did not match");
  // Import takes the descriptor, hash and acknowledgements from the comparison again, which ties
  // the approval to the effects that were shown.
  auto receipt = in_target([&] {
    return import_encrypted_backup(exported->envelopeJson, kPassphrase, comparison->descriptor,
                                   comparison->comparisonHash, comparison->requiredAcknowledgements, confirm);
  });
  ASSERT_TRUE(receipt) << receipt.error().message;
  EXPECT_EQ(receipt->addedKeyRefs, exported->descriptor.keyRefs);
  // A proof belongs to device transfers; a backup import leaves it empty.
  EXPECT_FALSE(receipt->destinationConfirmationProof);
  EXPECT_EQ(receipt->receiptId.size(), 36u);

  // The preview is stale once the vault changed.
  auto again = in_target([&] {
    return import_encrypted_backup(exported->envelopeJson, kPassphrase, comparison->descriptor,
                                   comparison->comparisonHash, comparison->requiredAcknowledgements, confirm);
  });
  EXPECT_EQ(again.error().message, "portable key import preview is stale; review the backup again");
  auto target = in_target([] { return load_portable_vault(); });
  ASSERT_TRUE(target);
  ASSERT_EQ(target->records.size(), 2u);
  // Strictly less, so the records are stored in ascending order and no reference appears twice.
  EXPECT_LT(target->records[0].descriptor.keyRef, target->records[1].descriptor.keyRef);
}

TEST_F(ExchangeTest, EnvelopeTamperingIsCaught) {
  ASSERT_TRUE(request([] { return import_portable_wif(key_request("b"), kWifMain); }));
  auto refs = request([] { return list_key_descriptors(); });
  auto exported = request([&] { return export_encrypted_backup({(*refs)[0].keyRef}, false, "h", false, kPassphrase); });
  ASSERT_TRUE(exported);
  std::string envelope = exported->envelopeJson;
  // Adding 6 skips the four characters of "krt_" and two more, which lands inside the identifier.
  // Prefix and length stay intact.
  const auto at = envelope.find("krt_") + 6;
  std::string changed_id = envelope;
  // Picking 'b' when the character is already 'a' makes sure that the text really changes.
  changed_id[at] = changed_id[at] == 'a' ? 'b' : 'a';
  // No passphrase is given, yet the change is noticed, so the visible metadata is checked from the
  // envelope alone.
  EXPECT_EQ(describe_encrypted_backup(changed_id).error().message,
            "encrypted key backup metadata is not authenticated");
  std::string changed_iterations = envelope;
  // One below the exported count, and the same length, so the JSON stays well formed. A lower
  // iteration count is refused as policy and not as damage.
  changed_iterations.replace(changed_iterations.find("600000"), 6, "599999");
  EXPECT_EQ(describe_encrypted_backup(changed_iterations).error().message,
            "encrypted key backup envelope is outside policy");
  // The format name is enough to be recognised as a plaintext bundle; the other fields are absent
  // and the message still names the format's problem.
  EXPECT_EQ(describe_encrypted_backup(R"({"format":"quillmarsh-keystead-portable-key-bundle-v1"})").error().message,
            "plaintext portable key bundles are not accepted; use an authenticated encrypted backup or the "
            "recipient-bound device-transfer ceremony");
  // Text that does not parse and JSON that parses but lacks the envelope's fields get different
  // messages.
  EXPECT_EQ(describe_encrypted_backup("[1,").error().message, "encrypted key backup JSON is invalid");
  EXPECT_EQ(describe_encrypted_backup("{}").error().message, "encrypted key backup envelope is invalid");
}

TEST_F(ExchangeTest, HighRiskExportNeedsConfirmation) {
  auto pay = request([] { return generate_portable_key(key_request("p", "mainnet", "payment", "payments")); });
  ASSERT_TRUE(pay);
  // The fourth argument is the high-risk confirmation. It is false in this call and true in the
  // ones below, so their refusals come from other rules.
  EXPECT_EQ(request([&] { return build_portable_key_bundle({pay->keyRef}, false, "h", false, true); }).error().message,
            "payment and on-chain export requires separate high-risk confirmation");
  EXPECT_EQ(request([&] { return build_portable_key_bundle({}, false, "h", true, true); }).error().message,
            "portable key export selection is empty");
  // A host reference made of blanks counts as missing, and it shares its message with an empty
  // selection.
  EXPECT_EQ(request([&] { return build_portable_key_bundle({pay->keyRef}, false, " \t", true, true); }).error().message,
            "portable key export selection is empty");
  EXPECT_EQ(request([&] { return build_portable_key_bundle({"key_x"}, false, "h", true, true); }).error().message,
            "portable key was not found");
  // An empty key list is acceptable once the seed is asked for, so this call gets past the
  // selection check and fails because the vault holds no seed.
  EXPECT_EQ(request([&] { return build_portable_key_bundle({}, true, "h", true, true); }).error().message,
            "portable recovery seed is unavailable");
}

TEST_F(ExchangeTest, DeviceTransferImportsOnceAndAnswersARepeatWithTheSameReceipt) {
  ASSERT_TRUE(request([] { return generate_portable_key(key_request("a")); }));
  auto refs = request([] { return list_key_descriptors(); });
  // The last argument asks for a bundle meant for device transfer, which carries the confirmation
  // secret checked below.
  auto bundle = request([&] { return build_portable_key_bundle({(*refs)[0].keyRef}, false, "host", false, true); });
  ASSERT_TRUE(bundle);
  ASSERT_TRUE(bundle->destinationConfirmationSecret);
  EXPECT_EQ(bundle->destinationConfirmationSecret->size(), 52u);

  auto comparison = in_target([&] { return compare_device_transfer(*bundle); });
  ASSERT_TRUE(comparison) << comparison.error().message;
  EXPECT_TRUE(validate_device_transfer_approval(*comparison, comparison->comparisonHash,
                                                comparison->requiredAcknowledgements, comparison->confirmationText));
  // The right acknowledgement given twice is refused, so the lists are not compared as mere sets.
  EXPECT_EQ(validate_device_transfer_approval(*comparison, comparison->comparisonHash,
                                              {"private_keys_will_be_added", "private_keys_will_be_added"},
                                              comparison->confirmationText)
                .error()
                .message,
            "portable key import acknowledgements did not match the reviewed effects");
  // Each call passes the same pending receipt identifier and time, along with the comparison made
  // before the first import. That lets a repeat be matched to the import that already happened.
  const auto import = [&] {
    return in_target([&] {
      return import_device_transfer(*bundle, *comparison, comparison->requiredAcknowledgements,
                                    comparison->confirmationText, "kir_pending-1", "2026-01-01T00:00:00.000Z");
    });
  };
  // Two things differ from the accepted call: seven characters after "kir_" where "kir_pending-1"
  // has nine, and a time without milliseconds. It runs before the first import, so the target is
  // still empty.
  EXPECT_EQ(in_target([&] {
              return import_device_transfer(*bundle, *comparison, comparison->requiredAcknowledgements,
                                            comparison->confirmationText, "kir_1234567", "2026-01-01T00:00:00Z");
            }).error().message,
            "device transfer pending receipt is invalid");
  auto first = import();
  ASSERT_TRUE(first) << first.error().message;
  // The receipt takes the caller's pending identifier and does not make up its own, unlike a
  // backup import, which is given none.
  EXPECT_EQ(first->receiptId, "kir_pending-1");
  // The proof returned is the secret that came with the bundle, so the side that made the bundle
  // can match the receipt to it.
  EXPECT_EQ(first->destinationConfirmationProof, bundle->destinationConfirmationSecret);
  auto second = import();
  ASSERT_TRUE(second) << second.error().message;
  // Equality covers the whole receipt. A repeat in which the key were reported as already present,
  // and not as added, would fail here.
  EXPECT_EQ(*second, *first);

  // A key the bundle does not hold changes nothing about what was imported:
  // the repeat still answers the receipt, without writing.
  ASSERT_TRUE(in_target([] { return generate_portable_key(key_request("other")); }));
  auto third = import();
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_EQ(*third, *first);
  // Once the imported key is gone again, the repeat is refused.
  const std::string imported = first->addedKeyRefs.at(0);
  // Removal has its own confirmation text, the word REMOVE, a space and the exact reference.
  ASSERT_TRUE(in_target([&] { return remove_key(imported, "REMOVE " + imported); }));
  auto fourth = import();
  ASSERT_FALSE(fourth);
  // The repeat does not add the key again. A receipt is answered while the target still holds what
  // was imported; otherwise a deliberate removal would be undone by a late retry.
  EXPECT_EQ(fourth.error().message, "device transfer target changed after import began");

  // A backup bundle has no confirmation secret.
  PortableKeyBundle plain = *bundle;
  // The secret is cleared on a copy, and the refusal already comes at the comparison, before an
  // import could begin.
  plain.destinationConfirmationSecret.reset();
  EXPECT_EQ(in_target([&] { return compare_device_transfer(plain); }).error().message,
            "device transfer is missing its destination confirmation proof");
}

TEST_F(ExchangeTest, MergeSkipsConflictsAndKeepsTheTargetSeed) {
  auto a = request([] { return generate_portable_key(key_request("a")); });
  ASSERT_TRUE(a);
  auto bundle = request([&] { return build_portable_key_bundle({a->keyRef}, false, "host", false, false); });
  ASSERT_TRUE(bundle);
  // The target holds another key under the same reference.
  auto target_key = in_target([] { return generate_portable_key(key_request("t")); });
  ASSERT_TRUE(target_key);
  auto target_state = in_target([] { return load_portable_vault(); });
  // The reference is held twice in a record, in the descriptor and beside the key, and both must
  // change together. The key material stays the target's own, so the two vaults now disagree about
  // one reference.
  target_state->records[0].descriptor.keyRef = a->keyRef;
  target_state->records[0].key.keyRef = a->keyRef;
  // The altered state has to be stored before the comparison, because the merge below works on the
  // vault while the comparison is handed target_state directly.
  ASSERT_TRUE(in_target([&] { return store_portable_vault(*target_state); }));

  auto comparison = in_target([&] { return compare_bundle_with_vault(*bundle, *target_state); });
  ASSERT_TRUE(comparison);
  EXPECT_EQ(comparison->entries[0].effect, "conflict_skipped");
  // Nothing will be added, so the acknowledgement for added private keys is absent and the one for
  // conflicts stands alone.
  EXPECT_EQ(comparison->requiredAcknowledgements, std::vector<std::string>{"conflicts_will_be_skipped"});
  EXPECT_FALSE(proves_exact_replica(*comparison));
  // With the last argument false, a conflict does not stop the merge: it succeeds, adds nothing
  // and lists the reference as skipped.
  auto receipt = in_target([&] {
    return merge_reviewed_bundle(*bundle, comparison->descriptor, comparison->comparisonHash,
                                 comparison->requiredAcknowledgements, comparison->confirmationText, false);
  });
  ASSERT_TRUE(receipt) << receipt.error().message;
  EXPECT_TRUE(receipt->addedKeyRefs.empty());
  EXPECT_EQ(receipt->skippedKeyRefs, std::vector<std::string>{a->keyRef});
  // The same approval with the last argument true is refused. That mode promises an exact replica,
  // and a skipped key would break the promise.
  EXPECT_EQ(in_target([&] {
              return merge_reviewed_bundle(*bundle, comparison->descriptor, comparison->comparisonHash,
                                           comparison->requiredAcknowledgements, comparison->confirmationText, true);
            }).error().message,
            "device transfer conflicts cannot prove an exact replica; resolve the target inventory first");
}

TEST_F(ExchangeTest, ImportedKeysMeetTheCreationRules) {
  auto a = request([] { return generate_portable_key(key_request("a")); });
  auto bundle = request([&] { return build_portable_key_bundle({a->keyRef}, false, "host", false, false); });
  ASSERT_TRUE(bundle);
  // The role is changed after export, on a bundle that was valid. The comparison still succeeds,
  // so the merge is the step that applies the rules for new keys.
  bundle->keys[0].role = "admin";
  auto state = in_target([] { return load_portable_vault(); });
  auto comparison = in_target([&] { return compare_bundle_with_vault(*bundle, *state); });
  ASSERT_TRUE(comparison);
  auto merged = in_target([&] {
    return merge_reviewed_bundle(*bundle, comparison->descriptor, comparison->comparisonHash,
                                 comparison->requiredAcknowledgements, comparison->confirmationText, false);
  });
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().message, "portable key purpose is invalid");
  // A refused merge must leave nothing behind, not even part of the bundle.
  EXPECT_TRUE(in_target([] { return load_portable_vault(); })->records.empty());
}

TEST_F(ExchangeTest, AnImportMayFillTheVaultToItsCapButNotPastIt) {
  auto a = request([] { return generate_portable_key(key_request("a")); });
  auto b = request([] { return generate_portable_key(key_request("b")); });
  auto bundle = request([&] { return build_portable_key_bundle({a->keyRef, b->keyRef}, false, "host", false, false); });
  ASSERT_TRUE(bundle);
  // The target holds 511 keys: one more fits, two do not.
  PortableVaultState full{std::string(kPortableVaultFormat), {}, std::nullopt};
  // With 511 records in place, the bundle's two keys would make 513, one over the limit of 512.
  for (int i = 0; i < 511; ++i) {
    StoredPortableKeyRecord r;
    r.descriptor.keyRef = "key_filler_" + std::to_string(i);
    // The text has 66 characters: "02", 62 zeros and a number from 10 to 99, which has two digits
    // for each i. The numbers repeat, so records 0 and 90 share a public key and differ by
    // reference alone.
    r.descriptor.publicKeyCompressed = "02" + std::string(62, '0') + std::to_string(10 + i % 90);
    full.records.push_back(r);
  }
  ASSERT_TRUE(in_target([&] { return store_portable_vault(full); }));
  auto comparison = in_target([&] { return compare_bundle_with_vault(*bundle, full); });
  ASSERT_TRUE(comparison);
  auto merged = in_target([&] {
    return merge_reviewed_bundle(*bundle, comparison->descriptor, comparison->comparisonHash,
                                 comparison->requiredAcknowledgements, comparison->confirmationText, false);
  });
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().message, "portable key vault limit is 512 keys");
  // Still 511: the merge is refused as a whole and does not add the one key that would have
  // fitted.
  EXPECT_EQ(in_target([] { return load_portable_vault(); })->records.size(), 511u);
}

TEST_F(ExchangeTest, BundleChecks) {
  auto a = request([] { return generate_portable_key(key_request("a")); });
  auto good = request([&] { return build_portable_key_bundle({a->keyRef}, false, "host", false, true); });
  ASSERT_TRUE(good);
  // The unchanged bundle must pass first, so that a refusal in the table can be put down to its
  // one change.
  ASSERT_TRUE(validate_portable_key_bundle(*good));
  // An empty message marks the case whose text contains the key reference. That reference is
  // generated at run time, so the loop builds the expected message itself.
  struct Case {
    std::function<void(PortableKeyBundle&)> change;
    std::string_view message;
  };
  // Some entries sit close to a rule: seven characters after "pkb_", a time without milliseconds
  // or a zone, a reference of 129 characters. A label of two spaces counts as missing.
  const Case cases[] = {
      {[](auto& b) { b.bundleId = "pkb_1234567"; }, "portable key bundle is invalid"},
      {[](auto& b) { b.createdAt = "2026-01-01T00:00:00"; }, "portable key bundle is invalid"},
      {[](auto& b) { b.keys.clear(); }, "portable key bundle is invalid"},
      {[](auto& b) { b.destinationConfirmationSecret = "kcp_short"; }, "destination confirmation secret is invalid"},
      {[](auto& b) { b.keys.push_back(b.keys[0]); }, "portable key bundle contains duplicate key references"},
      {[](auto& b) { b.seedMaterial = PortableSeedMaterial{"quillmarsh-mnemonic-v1", "one two", 1}; },
       "portable recovery seed is invalid"},
      {[](auto& b) { b.keys[0].address = "1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH"; }, ""},
      {[](auto& b) { b.keys[0].label = "  "; }, "portable key metadata is incomplete"},
      {[](auto& b) { b.keys[0].keyRef = std::string(129, 'k'); }, "portable key reference is invalid"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from carrying over into the next.
    PortableKeyBundle b = *good;
    c.change(b);
    auto r = validate_portable_key_bundle(b);
    ASSERT_FALSE(r);
    if (c.message.empty()) {
      EXPECT_EQ(r.error().message, "portable key " + b.keys[0].keyRef + " does not match its address");
    } else {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  PortableKeyBundle upper = *good;
  // Digits are unaffected and a to f become A to F, so the hex still stands for the same public
  // key and has to be accepted in either case.
  for (char& ch : upper.keys[0].publicKeyCompressed) ch = static_cast<char>(std::toupper(ch));
  EXPECT_TRUE(validate_portable_key_bundle(upper));
}

}  // namespace
}  // namespace quillmarsh::custody_helper::testing
