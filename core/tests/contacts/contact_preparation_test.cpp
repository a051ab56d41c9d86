// Preparing the four contact-point changes against a controller held in the
// credential store: the requests they build, the successor sets, the rehome
// authorisation signed by the current controller, and the refusals.

#include "core/contacts/contact_preparation.hpp"

#include <gtest/gtest.h>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "core/contacts/contact_controller.hpp"
#include "core/contacts/contact_point_set.hpp"
#include "core/tests/contacts/contact_preparation_records.hpp"

namespace quillmarsh::contacts {
namespace {

using json::Value;

using testing::kPreparedAt;
using testing::kPreparedScope;

// Enrolment puts a controller into the fixture's credential store and returns the request built
// from it. That request, turned into a public record, is the current head handed to the advance,
// rehome and revoke preparations, so a test that needs a head calls enrolled() first. The tests
// then load the controller from the same store and check keys, epochs and signatures against it
// rather than against fixed text. Each test gets a fresh fixture, so no controller carries over
// from one to the next.
std::vector<ContactPointInput> preparation_points(std::string id = "p1") {
  return testing::contact_points(std::move(id));
}

class ContactPreparation : public ::testing::Test {
 protected:
  // Uses EXPECT because an ASSERT returns from the function without a value and cannot stand in
  // one that returns a Value. The error text is streamed only on failure, since a successful
  // outcome has no error to read.
  Value enrolled() {
    auto request = held_.enroll();
    EXPECT_TRUE(request) << (request ? "" : request.error().message);
    return request ? *request : Value();
  }
  // With disabled set, the same signed set becomes a revoked head, which is how the refusal test
  // gets one without preparing a revocation.
  static Value record_of(const Value& request, bool disabled = false) {
    return testing::public_record_of(request, disabled);
  }

  // Must stay the first member: the two references below bind to its parts, and members are
  // initialised in declaration order.
  testing::HeldContactAuthority held_;
  custody::CredentialStore& store_ = held_.store;
  ContactPreparationEnvironment& environment_ = held_.environment;
};

TEST_F(ContactPreparation, EnrollCreatesTheControllerAndBindsIt) {
  const Value request = enrolled();
  EXPECT_EQ(request.find("operation")->as_string(), "enroll");
  const Value& binding = *request.find("controllerBinding");
  auto controller = load_contact_controller(store_, "prn_1", "subject-1", kPreparedScope);
  ASSERT_TRUE(controller);
  // Derives the public key from the stored seed, so the request is shown to name the controller
  // that was really kept and not merely some valid key.
  EXPECT_EQ(binding.find("controllerPublicKey")->as_string(), *contact_controller_public_key(controller->seedBase64));
  EXPECT_EQ(binding.find("setDigest")->as_string(), request.find("set")->find("digest")->as_string());
  // A first enrolment starts at authority epoch 1; an advance keeps that number and a rehome
  // raises it.
  EXPECT_EQ(binding.find("authorityEpoch")->as_unsigned(), 1u);
  EXPECT_TRUE(verify_contact_point_set_signature(*request.find("set"), controller->seedBase64));
}

TEST_F(ContactPreparation, EnrollNeverOverwritesAControllerItCannotRead) {
  const std::string junk = "{broken";
  // Written straight into the entry that enrolment would use for this principal, subject and
  // scope, bypassing the record serializer, which could not produce such text.
  ASSERT_TRUE(custody::write_stored_credential(
      store_, kContactApplicationId, contact_controller_account("prn_1", "subject-1", kPreparedScope),
      SecretBytes{std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size())}));
  const auto pts = preparation_points();
  auto request =
      prepare_contact_enroll(store_, "prn_1", "subject-1", kPreparedScope, pts, kPreparedAt + 3600, environment_);
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().message, kControllerInvalid);
  // The refusal alone would not show that the entry survived, so the raw bytes are read back and
  // compared with what was written.
  auto kept = custody::read_stored_credential(store_, kContactApplicationId,
                                              contact_controller_account("prn_1", "subject-1", kPreparedScope));
  EXPECT_EQ(std::string(kept.bytes().begin(), kept.bytes().end()), junk);
}

TEST_F(ContactPreparation, AdvanceSignsTheNextRevisionWithTheSameController) {
  const Value first = enrolled();
  const auto pts = preparation_points("p2");
  // Subject and scope are not passed separately; the record of the head is what carries them to
  // the lookup of the held controller.
  auto advance = prepare_contact_advance(store_, "prn_1", record_of(first), pts, kPreparedAt + 3600, environment_);
  ASSERT_TRUE(advance) << advance.error().message;
  const Value& set = *advance->find("set");
  EXPECT_EQ(set.find("revision")->as_unsigned(), 2u);
  // The successor is chained to the head by digest as well as by number: revision 1 becomes 2, and
  // previousDigest repeats the digest of the enrolled set.
  EXPECT_EQ(set.find("previousDigest")->as_string(), first.find("set")->find("digest")->as_string());
  EXPECT_EQ(set.find("authorityEpoch")->as_unsigned(), 1u);
  EXPECT_EQ(advance->find("controllerPublicKey")->as_string(),
            first.find("controllerBinding")->find("controllerPublicKey")->as_string());
}

TEST_F(ContactPreparation, RehomeHandsTheNextRevisionToANewController) {
  const Value first = enrolled();
  // Copied before the rehome so that the last check can compare the store with the state it had
  // then.
  const auto old_controller = *load_contact_controller(store_, "prn_1", "subject-1", kPreparedScope);
  const auto pts = preparation_points("p2");
  auto rehome = prepare_contact_rehome(store_, "prn_1", record_of(first), pts, kPreparedAt + 3600, environment_);
  ASSERT_TRUE(rehome) << rehome.error().message;
  const Value& set = *rehome->request.find("set");
  const Value& authorization = *rehome->request.find("authorization");
  // The replacement comes back beside the request because it is not in the store yet. Its epoch is
  // the old one plus one, 1 to 2, while the anchor reference carries over unchanged.
  EXPECT_EQ(rehome->replacement.authorityEpoch, 2);
  EXPECT_EQ(rehome->replacement.anchorRef, old_controller.anchorRef);
  EXPECT_EQ(set.find("authorityEpoch")->as_unsigned(), 2u);
  // Two keys are at work: the replacement signs the new set, and the old controller signs the
  // authorisation checked further down.
  EXPECT_TRUE(verify_contact_point_set_signature(set, rehome->replacement.seedBase64));
  EXPECT_EQ(authorization.find("nextAuthorityEpoch")->as_unsigned(), 2u);
  // The authorisation has its own lifetime of 300 seconds, although the call asked for an expiry
  // 3600 seconds after kPreparedAt.
  EXPECT_EQ(authorization.find("expiresAt")->as_unsigned() - authorization.find("issuedAt")->as_unsigned(), 300u);
  EXPECT_EQ(rehome->request.find("controllerPublicKey")->as_string(),
            *contact_controller_public_key(old_controller.seedBase64));

  // The authorisation is signed by the current controller over its
  // canonical bytes without the signature.
  Value unsigned_auth = authorization;
  // A signature cannot cover itself, so it is taken out of a copy and stays in the original, where
  // it is read for the verification.
  unsigned_auth.as_object().erase("signature");
  // The domain text goes in front of the canonical bytes. Leaving it out, or putting the members
  // in another order, would give a different message and the verification would fail.
  const std::string message = std::string(kRehomeDomain) + *canonical_contact_bytes(unsigned_auth);
  auto old_key = crypto::Ed25519PublicKey::from_bytes(*base64_decode(*contact_controller_public_key(old_controller.seedBase64)));
  ASSERT_TRUE(old_key);
  EXPECT_TRUE(old_key->verify(crypto::as_bytes(message), *base64_decode(authorization.find("signature")->as_string())));
  // Nothing is stored until the rehome is applied.
  EXPECT_EQ(load_contact_controller(store_, "prn_1", "subject-1", kPreparedScope).value(), old_controller);
}

TEST_F(ContactPreparation, RevokeCopiesTheCurrentHead) {
  const Value first = enrolled();
  // Takes no points, expiry or environment: what a revocation needs comes from the head and the
  // store.
  auto revoke = prepare_contact_revoke(store_, "prn_1", record_of(first));
  ASSERT_TRUE(revoke) << revoke.error().message;
  EXPECT_EQ(*revoke->find("expectedRevision"), *first.find("set")->find("revision"));
  EXPECT_EQ(*revoke->find("expectedDigest"), *first.find("set")->find("digest"));
  EXPECT_EQ(*revoke->find("scope"), serialize_contact_scope(kPreparedScope));
}

TEST_F(ContactPreparation, RefusalsOnTheCurrentHead) {
  const Value first = enrolled();
  const auto pts = preparation_points("p2");
  // The same signed set as the head above, differing only in the disabled flag, so the three
  // refusals that follow come from that flag.
  const Value revoked = record_of(first, true);
  EXPECT_EQ(prepare_contact_revoke(store_, "prn_1", revoked).error().message, kAlreadyRevoked);
  EXPECT_EQ(prepare_contact_advance(store_, "prn_1", revoked, pts, kPreparedAt + 60, environment_).error().message,
            kTerminallyRevoked);
  EXPECT_EQ(prepare_contact_rehome(store_, "prn_1", revoked, pts, kPreparedAt + 60, environment_).error().message,
            kTerminallyRevoked);
  // No controller held for another principal.
  EXPECT_EQ(
      prepare_contact_rehome(store_, "prn_2", record_of(first), pts, kPreparedAt + 60, environment_).error().message,
      kControllerNotHeld);

  // A head signed by an earlier generation than the controller held here.
  auto controller = *load_contact_controller(store_, "prn_1", "subject-1", kPreparedScope);
  // The head was signed at epoch 1; raising only the stored record to 2 leaves key, subject and
  // scope matching, so the epoch alone causes the refusal.
  controller.authorityEpoch = 2;
  const std::string text = serialize_controller_record(controller);
  ASSERT_TRUE(custody::write_stored_credential(
      store_, kContactApplicationId, contact_controller_account("prn_1", "subject-1", kPreparedScope),
      SecretBytes{std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())}));
  EXPECT_EQ(
      prepare_contact_advance(store_, "prn_1", record_of(first), pts, kPreparedAt + 60, environment_).error().message,
      kControllerNotCurrentHead);
}

}  // namespace
}  // namespace quillmarsh::contacts
