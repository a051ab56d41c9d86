// The selected device account for an actor session and for a device-native
// session, carrier references and the activation replay test.

#include "core/installation/record_helpers.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace quillmarsh::installation {
namespace {

// The members the rules read of the desktop's device account summary.
struct Account {
  // The defaults describe an aligned account that agrees with "reg-1", "as_main" and revision 4. A
  // test therefore only has to set selected to get a match, or change one more member to get a
  // mismatch. The helpers accept this local type because they are templates, so the member names
  // must stay those they read.
  std::string contract = std::string(kDeviceAccountRegistryContract);
  std::string actorRegistrationId = "reg-1";
  std::string actorAccountSpaceId = "as_main";
  std::uint64_t actorAccountSpaceRevision = 4;
  bool selected = false;
  std::string alignmentState = "aligned";
};

// Built by position in the tests, as in Session{"browser", "reg-1"}, so the order of the two
// members matters. Both are strings and a swap would still compile.
struct Session {
  std::string authProvider = "device_native";
  std::string actorRegistrationId = "reg-1";
};

std::string detail_of(const CoreError& e) { return e.detail(); }

TEST(SelectedDeviceAccount, ActorSession) {
  // The three accounts are identical, so only the selected flag can tell them apart.
  std::vector<Account> accounts(3);
  accounts[1].selected = true;
  auto chosen = require_selected_device_account(accounts, "reg-1", "as_main", 4);
  ASSERT_TRUE(chosen);
  // Compares addresses: the result points into the caller's vector and is valid only while that
  // vector lives and is not reallocated.
  EXPECT_EQ(*chosen, &accounts[1]);

  // Accounts 1 and 2 both match the session, yet the call fails. The selection must be unique; the
  // first match is not taken.
  accounts[2].selected = true;
  EXPECT_EQ(detail_of(require_selected_device_account(accounts, "reg-1", "as_main", 4).error()),
            "multiple device accounts are selected");
  accounts[1].selected = accounts[2].selected = false;
  EXPECT_EQ(detail_of(require_selected_device_account(accounts, "reg-1", "as_main", 4).error()),
            "no device account is selected");
  // For a list with accounts but none selected, the find variant fails just as the require variant
  // does. It differs for an empty list, where it succeeds with a null pointer, as the next check
  // shows.
  EXPECT_EQ(detail_of(find_selected_device_account(accounts, "reg-1", "as_main", 4).error()),
            "no device account is selected");
  EXPECT_EQ(find_selected_device_account(std::vector<Account>{}, "reg-1", "as_main", 4).value(), nullptr);

  const std::string mismatch = "the selected device account does not match the authenticated actor session";
  // One deviation from a matching setup: either the account is altered or the request asks for
  // something else. Rows that give only the function keep the matching request values.
  struct Bend {
    std::function<void(Account&)> account;
    std::string_view registration = "reg-1";
    std::string_view space = "as_main";
    std::uint64_t revision = 4;
  };
  // The second row sets the revision to 0 on both sides, so the values agree and are still
  // refused: zero is not a valid revision. The "main" row shows that the space ID must match
  // whole, with its "as_" prefix.
  const std::vector<Bend> bends = {
      {[](Account& a) { a.alignmentState = "pending"; }},
      {[](Account& a) { a.actorAccountSpaceRevision = 0; }, "reg-1", "as_main", 0},
      {[](Account& a) { a.contract = "quillmarsh.device-account.registry-record.v2"; }},
      {[](Account&) {}, "reg-2"},
      {[](Account&) {}, "reg-1", "as_other"},
      {[](Account&) {}, "reg-1", "main"},
      {[](Account&) {}, "reg-1", "as_main", 5},
  };
  for (const auto& b : bends) {
    // A fresh account for each row keeps one alteration from leaking into the next.
    std::vector<Account> one(1);
    one[0].selected = true;
    b.account(one[0]);
    auto r = require_selected_device_account(one, b.registration, b.space, b.revision);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreErrorKind::AccountServiceRequestFailed);
    EXPECT_EQ(detail_of(r.error()), mismatch);
  }
}

TEST(SelectedDeviceAccount, DeviceNativeSession) {
  std::vector<Account> accounts(2);
  accounts[0].selected = true;
  auto chosen = select_session_device_account(accounts, Session{});
  // Two levels are checked: the call succeeded, and the pointer it carries is not null. Success
  // with a null pointer is a legitimate outcome, as the empty list below shows.
  ASSERT_TRUE(chosen && *chosen);
  EXPECT_EQ((*chosen)->actorAccountSpaceId, "as_main");

  // The account is selected and its registration matches, so the provider alone causes this
  // refusal.
  EXPECT_EQ(select_session_device_account(accounts, Session{"browser", "reg-1"}).error().kind(),
            CoreErrorKind::StoredSessionInvalid);
  EXPECT_FALSE(select_session_device_account(std::vector<Account>{}, Session{}).value());
  accounts[0].selected = false;
  // Accounts exist but none is selected, which makes the stored session invalid. With no accounts
  // at all the same call succeeds with null.
  EXPECT_EQ(select_session_device_account(accounts, Session{}).error().kind(), CoreErrorKind::StoredSessionInvalid);
  accounts[0].selected = accounts[1].selected = true;
  EXPECT_EQ(detail_of(select_session_device_account(accounts, Session{}).error()),
            "multiple device accounts are selected");
  accounts[1].selected = false;
  EXPECT_EQ(detail_of(select_session_device_account(accounts, Session{"device_native", "reg-9"}).error()),
            "the selected device account does not match the authenticated actor session");
  // The session has no revision to compare with, but an account revision of 0 is refused all the
  // same.
  accounts[0].actorAccountSpaceRevision = 0;
  EXPECT_EQ(detail_of(select_session_device_account(accounts, Session{}).error()),
            "the selected device account does not match the authenticated actor session");
}

// Until the switch the account service selects the active identity's
// account: for the candidate that is none, never a mismatch; everything else
// is judged as for any device-native session.
TEST(SelectedDeviceAccount, FreshIdentityCandidate) {
  std::vector<Account> accounts(2);
  accounts[0].selected = true;
  const Session candidate{"device_native", "reg-candidate"};
  // The selected account belongs to "reg-1", not to the candidate. In the test above
  // select_session_device_account answers the same situation, a session for "reg-9", with a
  // mismatch error; here it is success with null.
  auto none = select_fresh_identity_candidate_device_account(accounts, candidate);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(select_fresh_identity_candidate_device_account(std::vector<Account>{}, candidate).value());

  accounts[1].actorRegistrationId = "reg-candidate";
  accounts[0].selected = false;
  accounts[1].selected = true;
  auto own = select_fresh_identity_candidate_device_account(accounts, candidate);
  ASSERT_TRUE(own && *own);
  EXPECT_EQ((*own)->actorRegistrationId, "reg-candidate");

  const std::string mismatch = "the selected device account does not match the authenticated actor session";
  accounts[1].alignmentState = "pending";
  EXPECT_EQ(detail_of(select_fresh_identity_candidate_device_account(accounts, candidate).error()), mismatch)
      << "its own account is checked in full";
  accounts[1].alignmentState = "aligned";
  // One of the two selected accounts is foreign. It is not set aside first to leave the
  // candidate's own as the single choice: having two selected is an error before ownership
  // matters.
  accounts[0].selected = true;
  EXPECT_EQ(detail_of(select_fresh_identity_candidate_device_account(accounts, candidate).error()),
            "multiple device accounts are selected");
  accounts[0].selected = accounts[1].selected = false;
  EXPECT_EQ(select_fresh_identity_candidate_device_account(accounts, candidate).error().kind(),
            CoreErrorKind::StoredSessionInvalid);
  // The foreign account would give "none" for a device-native candidate. The browser session still
  // fails, so the provider is checked before that shortcut.
  accounts[0].selected = true;
  EXPECT_EQ(select_fresh_identity_candidate_device_account(accounts, Session{"browser", "reg-candidate"}).error().kind(),
            CoreErrorKind::StoredSessionInvalid);
}

TEST(CarrierReferences, Rules) {
  using F = CarrierFamily;
  // A transfer reference needs at least 8 characters after its prefix: 7 fail and 8 pass. At the
  // other end, 253 characters plus the 4 of "kri_" make 257, which is refused.
  EXPECT_FALSE(is_valid_carrier_reference(F::transfer, "kri_" + std::string(7, 'a'), "envelope"));
  EXPECT_TRUE(is_valid_carrier_reference(F::transfer, "kri_" + std::string(8, 'a'), "envelope"));
  EXPECT_FALSE(is_valid_carrier_reference(F::transfer, "kri_" + std::string(253, 'a'), "envelope"));
  // The prefix and the kind go together: "krt_" is accepted for an invitation, and the same text
  // is refused for an approval.
  EXPECT_TRUE(is_valid_carrier_reference(F::transfer, "krt_" + std::string(8, 'b'), "invitation"));
  EXPECT_FALSE(is_valid_carrier_reference(F::transfer, "krt_" + std::string(8, 'b'), "approval"));
  EXPECT_FALSE(is_valid_carrier_reference(F::transfer, "krx_" + std::string(8, 'b'), "envelope"));
  // There are 9 characters after the prefix, enough for the minimum, so the slash is what gets
  // this one refused.
  EXPECT_FALSE(is_valid_carrier_reference(F::transfer, "kri_aaaa/aaaa", "envelope"));
  // A replica reference takes 32 characters after "rpcf_". Upper case fails, 31 characters fail,
  // and the accepted text fails again when the kind is "envelope", which belongs to the transfer
  // family.
  EXPECT_TRUE(is_valid_carrier_reference(F::replica, "rpcf_" + std::string(32, 'a'), "candidate"));
  EXPECT_FALSE(is_valid_carrier_reference(F::replica, "rpcf_" + std::string(32, 'A'), "candidate"));
  EXPECT_FALSE(is_valid_carrier_reference(F::replica, "rpcf_" + std::string(31, 'a'), "approval"));
  EXPECT_FALSE(is_valid_carrier_reference(F::replica, "rpcf_" + std::string(32, 'a'), "envelope"));
  // This is the standard SHA-256 test vector for "abc", so it fixes both the hash and its
  // lowercase hex form.
  EXPECT_EQ(sha256_bytes(crypto::as_bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(transfer_frame_encoding_error(), "device transfer frame encoding is invalid");
}

TEST(ActivationReplay, BothIdsMustMatch) {
  const std::deque<std::pair<std::string, std::string>> delivered = {{"d1", "r1"}, {"d2", "r2"}};
  // The match is the second entry, so the search has to go beyond the front of the queue.
  EXPECT_TRUE(activation_already_delivered(delivered, "d2", "r2"));
  // Both IDs occur in the history but in different entries. Checking them separately would report
  // a replay and wrongly drop a new activation.
  EXPECT_FALSE(activation_already_delivered(delivered, "d1", "r2"));
  EXPECT_FALSE(activation_already_delivered({}, "d1", "r1"));
}

}  // namespace
}  // namespace quillmarsh::installation
