// The stored session credential of a linked session: accepted only while it
// describes exactly that session, for this caller, and has not expired; each
// refusal with its sentence, and the stored entry left as it was.

#include "core/installation/session_credential.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "base/crypto/hash.hpp"
#include "base/json/writer.hpp"
#include "base/time/rfc3339.hpp"
#include "core/custody/default_credential_store.hpp"
#include "quillmarsh/platform/credential_store_memory.hpp"
#include "tests/support/scripted_presence.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::installation {
namespace {

using services::CoreErrorKind;
using session::DesktopLinkedSession;

constexpr std::string_view kApp = "com.tarnwick.desktop.quillmarsh";
constexpr std::string_view kInstance = "inst-0001";
// A std::string rather than a view, because credential_text joins it with + at run time. It goes
// into JSON unescaped, so it has to stay free of quotes and backslashes.
const std::string kToken = "tok_" + std::string(40, 'k');
constexpr std::string_view kStoredInvalid =
    "the stored desktop actor session is invalid, expired, or belongs to another installation";
constexpr std::string_view kLinkRequired = "this desktop application must be linked to a Quillmarsh actor account";

// Dereferences the parse result unchecked, so pass only well-formed timestamps. The unreadable
// expiry "soon" used below goes into a session field and never through here.
UtcTime at(std::string_view text) { return *parse_rfc3339(text); }

// The reference session from which the tests derive their variants, one changed field at a time.
// Its expiresAt is tied to the clock values below: moving it means moving those as well.
DesktopLinkedSession linked() {
  return DesktopLinkedSession{
      .contract = std::string(session::kLinkedSessionContract),
      .principalId = "prn_0001",
      .accountSpaceId = "as_0001",
      .accountSpaceRevision = 2,
      .actorRegistrationId = "reg-0001",
      .actorBaseUrl = "https://actor.example/",
      .deviceId = "device text",
      .appInstanceId = std::string(kInstance),
      .applicationId = std::string(kApp),
      .platform = "windows",
      .signerIdentity = "CN=Tarnwick",
      .runtimeFamilies = {"quillmarsh-rt-userauth"},
      .authProvider = "device_native",
      .assuranceClass = "device_key_unattested_desktop",
      .linkedAt = "2029-05-01T00:00:00Z",
      .expiresAt = "2029-06-01T00:00:00Z",
  };
}

// The stored text of a credential for `stored`, written by hand so that a
// test can store what the product would never write.
std::string credential_text(const DesktopLinkedSession& stored) {
  // The first raw literal ends inside the opening quote of the token and the second begins with
  // its closing quote. The session part goes through the product's own descriptor, so a field
  // changed in `stored` reaches the text without the contract or token changing.
  return R"({"contract":"quillmarsh.desktop.installed-session-credential.v2","accessToken":")" + kToken +
         R"(","session":)" + json::write_text(session::kDesktopLinkedSession, stored) + "}";
}

custody::CredentialStore empty_store() {
  return custody::CredentialStore::in_memory(std::make_shared<custody::StoredCredentialMap>());
}

class LinkedSessionCredential : public ::testing::Test {
 protected:
  custody::CredentialStore store = empty_store();
  // One second before the expiry in linked(), the last whole second at which the credential is
  // still accepted.
  ManualClock clock{at("2029-05-31T23:59:59Z")};
  // Derived from the unchanged linked() and kept for every case, so a refusal comes from the
  // stored text, the session asked for or the time, not from a different caller.
  services::VerifiedApplicationIdentity identity = session::linked_session_own_identity(linked());

  void put(std::string_view text, std::string_view instance = kInstance) { put_into(store, text, instance); }
  // Static and given its store, so that the table test can fill a new store for each row while
  // put() writes to the fixture's own.
  static void put_into(const custody::CredentialStore& target, std::string_view text,
                       std::string_view instance = kInstance) {
    SecretBytes value(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // A failed ASSERT leaves only this helper, not the test that called it. The test would carry
    // on with the entry unwritten, so read this failure first when both are reported.
    ASSERT_TRUE(custody::write_stored_credential(target, kApp, session::installed_session_entry_name(instance),
                                                 std::move(value)));
  }
  static std::string stored_text(const custody::CredentialStore& source) {
    auto read = custody::read_stored_credential(source, kApp, session::installed_session_entry_name(kInstance));
    // The marker makes "nothing stored" comparable as text. It differs from every text the tests
    // store, so an entry that appears or vanishes shows up as a difference.
    if (!read.found()) return "<none>";
    return {reinterpret_cast<const char*>(read.bytes().data()), read.bytes().size()};
  }
};

// The counterpart to the refusals: with the same session, identity and clock the load succeeds.
// Without it, a loader that refused everything would pass the table below.
TEST_F(LinkedSessionCredential, AcceptsTheCredentialOfExactlyThisSession) {
  put(credential_text(linked()));
  auto loaded = load_linked_session_credential_from(store, linked(), identity, clock);
  ASSERT_TRUE(loaded) << loaded.error().sentence();
  EXPECT_EQ(loaded->session, linked());
  EXPECT_EQ(loaded->accessToken.view(), kToken);
}

TEST_F(LinkedSessionCredential, Refusals) {
  // Returns a copy of linked() with one change applied, so each row shows just the field in which
  // it differs.
  const auto with = [](auto change) {
    auto s = linked();
    change(s);
    return s;
  };
  const struct {
    const char* what;
    std::optional<std::string> stored;  // none: nothing stored
    // Matches linked() except in the "unreadable expiry" row. There the stored and asked sessions
    // both say "soon", so the refusal is due to the expiry itself and not to a mismatch between
    // the two.
    DesktopLinkedSession asked;
    // The two expiry rows fix the boundary. With expiresAt at 00:00:00Z, a clock at 00:00:00Z
    // already counts as expired, while 23:59:59Z the day before is accepted in the test above.
    std::string_view now;
    // An absent or expired credential asks for linking; one that is unreadable or describes
    // something else is called invalid. A row with the wrong one of the two sentences fails even
    // though the load was refused.
    std::string_view sentence;
  } cases[] = {
      {"nothing stored", std::nullopt, linked(), "2029-05-31T23:59:59Z", kLinkRequired},
      {"not a credential", "{", linked(), "2029-05-31T23:59:59Z", kStoredInvalid},
      {"expired one second ago", credential_text(linked()), linked(), "2029-06-01T00:00:01Z", kLinkRequired},
      {"expiring this very second", credential_text(linked()), linked(), "2029-06-01T00:00:00Z", kLinkRequired},
      {"unreadable expiry", credential_text(with([](auto& s) { s.expiresAt = "soon"; })),
       with([](auto& s) { s.expiresAt = "soon"; }), "2029-05-31T23:59:59Z", kStoredInvalid},
      {"differs only in linkedAt", credential_text(with([](auto& s) { s.linkedAt = "2029-05-02T00:00:00Z"; })),
       linked(), "2029-05-31T23:59:59Z", kStoredInvalid},
      {"differs in the account-space revision", credential_text(with([](auto& s) { s.accountSpaceRevision = 3; })),
       linked(), "2029-05-31T23:59:59Z", kStoredInvalid},
      {"names another app instance", credential_text(with([](auto& s) { s.appInstanceId = "inst-0009"; })),
       linked(), "2029-05-31T23:59:59Z", kStoredInvalid},
      {"bound to another signer", credential_text(with([](auto& s) { s.signerIdentity = "CN=Other"; })),
       linked(), "2029-05-31T23:59:59Z", kStoredInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new store for each row, so an entry left by an earlier row cannot answer for a later one,
    // least of all for "nothing stored".
    const auto fresh = empty_store();
    if (c.stored) put_into(fresh, *c.stored);
    const std::string before = stored_text(fresh);
    // The fixture's clock is shared by all rows and moves backwards after the expiry rows, so it
    // has to be set in every round.
    clock.set(at(c.now));
    auto loaded = load_linked_session_credential_from(fresh, c.asked, identity, clock);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().sentence(), c.sentence);
    EXPECT_EQ(stored_text(fresh), before);  // a refused credential stays as it was
  }
}

// The credential is stored under inst-0002 and asked for under inst-0001. The answer is "link
// required" and not "invalid", which shows that the loader found no entry at all, rather than
// opening the other one and rejecting its contents.
TEST_F(LinkedSessionCredential, ReadsOnlyTheEntryOfTheSessionsAppInstance) {
  auto other = linked();
  other.appInstanceId = "inst-0002";
  put(credential_text(other), "inst-0002");
  auto loaded = load_linked_session_credential_from(store, linked(), identity, clock);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().sentence(), kLinkRequired);
}

// The default form reads through the store the program registered: nothing
// registered reads as link required; once a sealed store over a real TPM is
// registered, every outcome is exactly the one the explicit form gives.
TEST(DefaultLinkedSessionCredential, ReadsThroughTheRegisteredStoreOnly) {
  ManualClock clock{at("2029-05-31T23:59:59Z")};
  const auto identity = session::linked_session_own_identity(linked());
  // The registration belongs to the whole process and cannot be replaced once made. This part must
  // therefore come first, and nothing else in the same process may have registered a store
  // earlier.
  ASSERT_FALSE(custody::default_credential_store());
  auto unregistered = load_linked_session_credential(linked(), identity, clock);
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error().sentence(), kLinkRequired);

  // Declared before tpm, so it is destroyed after the TPM whose state path lies beneath it.
  quillmarsh::testing::TempDir dir;
  auto tpm = quillmarsh::testing::Swtpm::start(dir.path() / "tpm-state");
  ASSERT_NE(tpm, nullptr) << "swtpm did not start";
  const auto app_data = dir.path() / "app-data";
  std::filesystem::create_directories(app_data);
  ::chmod(app_data.c_str(), 0700);
  auto approver = std::make_shared<quillmarsh::testing::ScriptedPresenceApprover>();
  EXPECT_FALSE(custody::register_default_credential_platform({}));  // every part is needed
  // The refused empty attempt has not used up the registration, as this one still succeeds. The
  // callback holds app_data by value, so it does not depend on the local variable.
  ASSERT_TRUE(custody::register_default_credential_platform(
      {platform::make_key_storage({tpm->tcti(), dir.path() / "keys", approver}),
       std::make_unique<platform::InMemoryCredentialStore>(),
       [app_data] { return std::optional<std::string>(app_data.string()); }}));
  EXPECT_FALSE(custody::register_default_credential_platform(
      {platform::make_key_storage({tpm->tcti(), dir.path() / "other", approver}),
       std::make_unique<platform::InMemoryCredentialStore>(), custody::local_app_data_from_environment}))
      << "a store in use never changes";
  const auto store = custody::default_credential_store();
  ASSERT_TRUE(store);

  // Expires almost a day before the clock, and so also differs from the linked() that is asked
  // for. Which sentence results is not fixed here, only that both forms give the same one.
  auto expired = linked();
  expired.expiresAt = "2029-05-31T00:00:00Z";
  auto other_revision = linked();
  other_revision.accountSpaceRevision = 3;
  // There is no column for the expected result: the explicit form, run on the same store, supplies
  // it for each row.
  const struct {
    const char* what;
    std::optional<std::string> stored;
  } cases[] = {
      {"nothing stored", std::nullopt},
      {"exactly this session", credential_text(linked())},
      {"not a credential", "{"},
      {"expired", credential_text(expired)},
      {"differs in the account-space revision", credential_text(other_revision)},
  };
  const std::string entry = session::installed_session_entry_name(kInstance);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One store serves all rows, so the previous entry has to go first. In the first round nothing
    // has been written yet, and deleting a missing entry must still succeed.
    ASSERT_TRUE(custody::delete_stored_credential(*store, kApp, entry));
    if (c.stored) {
      ASSERT_TRUE(custody::write_stored_credential(
          *store, kApp, entry,
          SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(c.stored->data()), c.stored->size()))));
    }
    auto by_default = load_linked_session_credential(linked(), identity, clock);
    auto explicit_form = load_linked_session_credential_from(*store, linked(), identity, clock);
    // An ASSERT, because the branches below read the value or the error of both results on the
    // strength of by_default alone.
    ASSERT_EQ(by_default.has_value(), explicit_form.has_value());
    if (by_default) {
      EXPECT_EQ(by_default->session, explicit_form->session);
      EXPECT_EQ(by_default->accessToken.view(), kToken);
    } else {
      EXPECT_EQ(by_default.error().sentence(), explicit_form.error().sentence());
    }
  }
}

}  // namespace
}  // namespace quillmarsh::installation
