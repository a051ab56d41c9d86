// The contact controller in the credential store: its account name, loading
// with its bindings checked, creation only where nothing is stored, the
// replacement after a rehome, and the verification material of a live set.

#include "core/contacts/contact_controller.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/encoding/base64.hpp"
#include "core/contacts/contact_point_set.hpp"

namespace quillmarsh::contacts {
namespace {

using json::Value;

// Seconds since the Unix epoch. The fixture's clock stands at this value, so sets signed in these
// tests are issued at it and expiries are given relative to it.
constexpr std::int64_t kNow = 1'800'000'000;
const ContactScope kScope{"public", "home", "lane-1", std::nullopt};

// Deterministic randomness: each draw fills with the next byte value.
crypto::FillRandom counting_random() {
  // The counter is shared, so copies of the returned function continue one sequence. A new call of
  // counting_random starts again at 1 and repeats the same bytes.
  auto next = std::make_shared<std::uint8_t>(1);
  return [next](std::span<std::uint8_t> out) {
    for (auto& b : out) b = *next;
    // Advances once per draw and not per byte, so a draw can be recognized by its value: 32 bytes
    // of 1, then 32 bytes of 2.
    ++*next;
  };
}

std::vector<ContactPointInput> points() {
  return {{"p1", "actor-1", "https://one.example", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}};
}

// Runs the controller code against an in-memory store and keeps hold of the map behind it, so a
// test can place any text in the entry, read it back raw, or make the store fail.
class ContactController : public ::testing::Test {
 public:
  std::string account() const { return contact_controller_account("prn_1", "subject-1", kScope); }
  // Writes the text directly, past the controller code, which is how invalid records get in. The
  // assertion is fatal for this helper only; the calling test goes on.
  void put(std::string_view account_name, std::string_view text) {
    ASSERT_TRUE(custody::write_stored_credential(
        store_, kContactApplicationId, account_name,
        SecretBytes{std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())}));
  }
  // An empty string stands for any read that finds nothing, so it does not tell a missing entry
  // from a failed read.
  std::string stored_text() {
    auto read = custody::read_stored_credential(store_, kContactApplicationId, account());
    return read.found() ? std::string(read.bytes().begin(), read.bytes().end()) : "";
  }
  void poison_store() {
    try {
      // The guard must be alive when the exception is thrown. Unwinding releases it in the middle
      // of the failure, which leaves the map poisoned, and later use of the store reports it as
      // unavailable. The fixture has no way back from this state.
      auto guard = map_->lock();
      throw 1;
    } catch (int) {
    }
  }

  // Declared before the store, which is built from it; members are initialized in order of
  // declaration.
  std::shared_ptr<custody::StoredCredentialMap> map_ = std::make_shared<custody::StoredCredentialMap>();
  custody::CredentialStore store_ = custody::CredentialStore::in_memory(map_);
  ManualClock clock_{UtcTime::from_unix_seconds(kNow)};
};

TEST_F(ContactController, AccountNameDependsOnPrincipalSubjectAndScope) {
  const std::string base = account();
  EXPECT_TRUE(base.starts_with(kControllerAccountPrefix));
  // The part after the prefix has a fixed 32 characters, however long the ids and the scope are.
  EXPECT_EQ(base.size(), kControllerAccountPrefix.size() + 32);
  EXPECT_NE(base, contact_controller_account("prn_2", "subject-1", kScope));
  EXPECT_NE(base, contact_controller_account("prn_1", "subject-2", kScope));
  // Differs from kScope only in the last, optional member, so a scope with it and one without it
  // lead to separate entries.
  EXPECT_NE(base, contact_controller_account("prn_1", "subject-1", {"public", "home", "lane-1", "ctx"}));
  EXPECT_EQ(base, contact_controller_account("prn_1", "subject-1", kScope));
  EXPECT_EQ(contact_principal_digest("prn_1"),
            contact_domain_digest("quillmarsh.desktop.contact-principal.v1\n", "prn_1"));
}

TEST_F(ContactController, CreatedOnlyWhereNothingIsStored) {
  auto created = load_or_create_contact_controller(store_, "prn_1", "subject-1", kScope, counting_random());
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(created->authorityEpoch, 1);
  // The seed takes the first draw, the anchor the second.
  std::string anchor_hex;
  // The second draw is 32 bytes of 2, which as hex is "02" 32 times.
  for (int i = 0; i < 32; ++i) anchor_hex += "02";
  EXPECT_EQ(created->anchorRef, "sha256:" + anchor_hex);
  EXPECT_EQ(created->seedBase64.view(), base64_encode(std::vector<std::uint8_t>(32, 1)));
  EXPECT_EQ(stored_text(), serialize_controller_record(*created));

  // Loaded again, it is the same controller, not a new one.
  auto again = load_or_create_contact_controller(store_, "prn_1", "subject-1", kScope, counting_random());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *created);
  EXPECT_EQ(load_contact_controller(store_, "prn_1", "subject-1", kScope).value(), *created);
}

TEST_F(ContactController, AnythingButAMissingEntryStopsTheEnrollment) {
  auto original = load_or_create_contact_controller(store_, "prn_1", "subject-1", kScope, counting_random());
  ASSERT_TRUE(original);
  const std::string kept = stored_text();
  using Spoil = std::function<void(ContactController&)>;
  struct Case {
    const char* name;
    Spoil spoil;
    std::string_view error;
  };
  // In each row an entry exists but cannot be accepted. Creating a controller over it would
  // destroy a key that may still be in use, so the call must fail and leave the entry as it is.
  const Case cases[] = {
      {"unreadable record", [](ContactController& t) { t.put(t.account(), "{not json"); }, kControllerInvalid},
      {"bound to another subject",
       [&original](ContactController& t) {
         // Starts from the valid record and changes one field, so the text still parses and it is
         // the binding that is refused.
         auto other = *original;
         other.subjectId = "subject-2";
         t.put(t.account(), serialize_controller_record(other));
       },
       kControllerInvalid},
      {"another contract",
       [&original](ContactController& t) {
         auto other = *original;
         other.contract = "x";
         t.put(t.account(), serialize_controller_record(other));
       },
       kControllerInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil(*this);
    // Taken after the entry was spoiled: the bad text itself has to survive the call.
    const std::string before = stored_text();
    auto loaded = load_or_create_contact_controller(store_, "prn_1", "subject-1", kScope, counting_random());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, c.error);
    EXPECT_EQ(stored_text(), before);  // nothing overwritten
    // Puts the good record back, so each row starts from the same entry.
    put(account(), kept);
  }
  // Comes last because the store stays unusable afterwards.
  poison_store();
  auto unavailable = load_or_create_contact_controller(store_, "prn_1", "subject-1", kScope, counting_random());
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().message, kContactStorageUnavailable);
  // For the same broken store, the plain load says only that no controller is held, while the call
  // that may create one names the storage.
  EXPECT_EQ(load_contact_controller(store_, "prn_1", "subject-1", kScope).error().message, kControllerNotHeld);
}

TEST_F(ContactController, AShortSeedLoadsButCannotSign) {
  auto created = load_or_create_contact_controller(store_, "prn_1", "subject-1", kScope, counting_random());
  ASSERT_TRUE(created);
  auto short_seed = *created;
  // 31 bytes are still valid base64, so the record parses and its bindings hold. The length of the
  // seed matters only when a key is made from it, which is why loading succeeds and signing fails.
  short_seed.seedBase64 = SecretString(base64_encode(std::vector<std::uint8_t>(31, 1)));
  put(account(), serialize_controller_record(short_seed));
  auto loaded = load_contact_controller(store_, "prn_1", "subject-1", kScope);
  ASSERT_TRUE(loaded);
  const auto pts = points();
  EXPECT_EQ(sign_contact_point_set(*loaded, "subject-1", kScope, 1, std::nullopt, pts, kNow + 60, clock_)
                .error()
                .message,
            kControllerUnavailable);
}

// Prepares a complete rehome: the stored controller, its replacement, a set signed by the
// replacement, and the pending mutation that ties them together. The tests store it as it is or
// with one part changed.
class Rehome : public ContactController {
 protected:
  void SetUp() override {
    // One generator serves both controllers. A second one would start at 1 again, the byte that
    // filled the current seed, and the two seeds would no longer differ.
    const auto random = counting_random();
    current_ = *load_or_create_contact_controller(store_, "prn_1", "subject-1", kScope, random);
    replacement_ = new_replacement_contact_controller(current_, random);
    const auto pts = points();
    // Signed with the replacement and not with the stored controller, so the set agrees with the
    // next public key and epoch in the authorization.
    auto set = sign_contact_point_set(replacement_, "subject-1", kScope, 2, "sha256:" + std::string(64, 'e'), pts,
                                      kNow + 3600, clock_);
    // A fatal failure in SetUp keeps the test body from running on a half-filled mutation.
    ASSERT_TRUE(set);
    pending_.principalDigest = contact_principal_digest("prn_1");
    pending_.request = Value(Value::Object{
        {"principalId", "prn_1"},
        {"operation", "rehome"},
        {"set", *set},
        {"authorization",
         Value(Value::Object{{"nextControllerPublicKey", *contact_controller_public_key(replacement_.seedBase64)},
                             {"nextAuthorityEpoch", std::uint64_t{2}},
                             {"nextSetDigest", set->find("digest")->as_string()}})}});
    pending_.intent.contactPointMutation.subjectId = "subject-1";
    pending_.intent.contactPointMutation.scope = kScope;
    // The same digest stands in the set, in the authorization and here. All three must agree, as
    // must the subject, the scope and the principal with the replacement.
    pending_.intent.contactPointMutation.proposedSetDigest = set->find("digest")->as_string();
    pending_.replacementController = replacement_;
  }
  ControllerRecord current_;
  ControllerRecord replacement_;
  PendingMutation pending_;
};

TEST_F(Rehome, TheAcceptedReplacementTakesOverTheEntry) {
  // The anchor is carried over, while the epoch goes from 1 to 2 and the seed is new.
  EXPECT_EQ(replacement_.anchorRef, current_.anchorRef);
  EXPECT_EQ(replacement_.authorityEpoch, 2);
  EXPECT_NE(replacement_.seedBase64, current_.seedBase64);
  ASSERT_TRUE(store_replacement_contact_controller(store_, pending_));
  // Principal, subject and scope are unchanged, so the account name is too, and the replacement is
  // found where the old controller was.
  EXPECT_EQ(load_contact_controller(store_, "prn_1", "subject-1", kScope).value(), replacement_);
}

TEST_F(Rehome, AReplacementThatDoesNotMatchIsRefusedAndTheOldOneStays) {
  using Edit = std::function<void(PendingMutation&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string_view error;
  };
  // Each row breaks one link. The epoch row writes 3 where the replacement has 2, so the two must
  // be equal and not merely higher than before. The undecodable seed gets the sentence for an
  // unusable key, not the one for a mismatch.
  const Case cases[] = {
      {"missing", [](PendingMutation& p) { p.replacementController.reset(); }, kReplacementMissing},
      {"not a rehome", [](PendingMutation& p) { p.request.as_object()["operation"] = "advance"; }, kReplacementInvalid},
      {"other principal", [](PendingMutation& p) { p.principalDigest = contact_principal_digest("prn_2"); },
       kReplacementInvalid},
      {"other subject", [](PendingMutation& p) { p.intent.contactPointMutation.subjectId = "subject-2"; },
       kReplacementInvalid},
      {"epoch not advanced",
       [](PendingMutation& p) { p.request.as_object()["authorization"].as_object()["nextAuthorityEpoch"] = 3; },
       kReplacementInvalid},
      {"other proposed set",
       [](PendingMutation& p) { p.intent.contactPointMutation.proposedSetDigest = "sha256:" + std::string(64, 'f'); },
       kReplacementInvalid},
      {"undecodable seed", [](PendingMutation& p) { p.replacementController->seedBase64 = SecretString("x"); },
       kControllerUnavailable},
  };
  const std::string before = stored_text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy, so no edit carries over into the next row.
    PendingMutation pending = pending_;
    c.edit(pending);
    auto stored = store_replacement_contact_controller(store_, pending);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message, c.error);
    // The current controller must remain byte for byte, since a refused replacement would
    // otherwise leave nothing able to sign.
    EXPECT_EQ(stored_text(), before);
  }
}

TEST_F(ContactController, VerificationMaterialOnlyForALiveSetOfThisController) {
  auto controller = *load_or_create_contact_controller(store_, "prn_1", "subject-1", kScope, counting_random());
  const auto pts = points();
  auto set = *sign_contact_point_set(controller, "subject-1", kScope, 1, std::nullopt, pts, kNow + 3600, clock_);
  const Value record(Value::Object{{"disabled", false}, {"set", set}});
  auto material = contact_verification_material(record, controller, kNow);
  ASSERT_TRUE(material) << material.error().message;
  EXPECT_EQ(material->item, record);
  EXPECT_EQ(material->controllerPublicKey, *contact_controller_public_key(controller.seedBase64));

  Value disabled = record;
  disabled.as_object()["disabled"] = true;
  EXPECT_EQ(contact_verification_material(disabled, controller, kNow).error().message, kOnlyCurrentPointsShared);
  // The expiry is exclusive: at kNow + 3600 the set no longer counts as current.
  EXPECT_EQ(contact_verification_material(record, controller, kNow + 3600).error().message, kOnlyCurrentPointsShared);
  // One second before it was issued the set is refused too, so its lifetime is bounded at both
  // ends.
  EXPECT_EQ(contact_verification_material(record, controller, kNow - 1).error().message, kOnlyCurrentPointsShared);
  // Another seed under the same binding did not sign this set.
  auto other = new_replacement_contact_controller(controller, [](std::span<std::uint8_t> out) {
    for (auto& b : out) b = 9;
  });
  // A replacement comes with the next epoch. Setting it back leaves the key as the only
  // difference, so the failure comes from the signature and not from the epoch.
  other.authorityEpoch = controller.authorityEpoch;
  auto forged = contact_verification_material(record, other, kNow);
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().message, kCurrentSetSignatureInvalid);
}

}  // namespace
}  // namespace quillmarsh::contacts
