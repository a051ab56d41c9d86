// The installed session credential in a credential store: stored, read back
// with every check, opened as working sessions, forgotten.

#include "core/session/installed_session.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/tests/session/session_test_support.hpp"

namespace quillmarsh::session {
namespace {

using namespace testing;
using services::CoreErrorKind;

// Follows one credential record through its life: built and written for a gateway client, read
// back with its checks, opened as a userauth or gateway session, and removed together with its
// key. The fixture shares one in-memory store and one hand-set clock, so a test can change the
// stored text or the time between two calls and see which refusal comes back. The raw helpers go
// round the checked store function, which is how damaged records get in. A second suite feeds
// hand-written texts straight to the record parser, without a store or a clock.
const std::string kBearer = "tok_" + std::string(40, 'k');

class InstalledSessionTest : public ::testing::Test {
 protected:
  custody::CredentialStore store =
      custody::CredentialStore::in_memory(std::make_shared<custody::StoredCredentialMap>());
  // Seven months before good_session() expires at 2030-01-01T00:00:00Z, so expiry plays no part
  // until a test moves the clock or the session's end.
  ManualClock clock{at("2029-06-01T00:00:00Z")};
  Url userauth = *Url::parse("https://auth.example/");

  // Opening makes the instance's key when there is none yet, so calling this also changes the
  // store.
  gateway::GatewayClient gateway_for(std::string_view instance = kInstance) {
    return *gateway::open_gateway_client(store, kApp, instance);
  }
  // Writes the text under the instance's entry name without parsing it, so a test can plant a
  // record that the checked store function would refuse.
  void put_raw(std::string_view text, std::string_view instance = kInstance) {
    SecretBytes value(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(custody::write_stored_credential(store, kApp, installed_session_entry_name(instance), std::move(value)));
  }
  // Gives the stored bytes exactly as they are, or nullopt when the read finds no entry, so tests
  // can compare the text before and after a load.
  std::optional<std::string> raw(std::string_view instance = kInstance) {
    auto read = custody::read_stored_credential(store, kApp, installed_session_entry_name(instance));
    if (!read.found()) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(read.bytes().data()), read.bytes().size());
  }
  // The identity comes from an unchanged good_session(), so a load fails on what is stored, on the
  // instance asked for or on the clock, and not on the caller.
  Result<DesktopLinkedSession, services::CoreError> load(std::string_view instance = kInstance) {
    return load_installed_session_credential_from(store, kApp, instance, linked_session_own_identity(good_session()),
                                                  clock);
  }
};

TEST_F(InstalledSessionTest, StoresCompactJsonAndLoadsItBack) {
  const auto session = good_session();
  const auto attestation = attestation_for(kBearer);
  ASSERT_TRUE(store_installed_session_credential(gateway_for(), kBearer, attestation, session, clock));
  const auto text = raw();
  ASSERT_TRUE(text);
  // Comparing the start of the text fixes both the member order and the absence of white space; a
  // parsed comparison would miss either change.
  EXPECT_TRUE(text->starts_with(R"({"contract":"quillmarsh.desktop.installed-session-credential.v2","accessToken":")" +
                                kBearer + R"(","routingAttestation":)"))
      << *text;
  EXPECT_NE(text->find(R"(,"session":{"contract":"quillmarsh.desktop.linked-actor-session.v2",)"), std::string::npos);
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().sentence();
  EXPECT_EQ(*loaded, session);

  // Without an attestation the key is left out.
  ASSERT_TRUE(store_installed_session_credential(gateway_for(), kBearer, std::nullopt, session, clock));
  // This second store replaced the first record under the same entry name, so the attestation
  // written earlier must be gone as well.
  EXPECT_EQ(raw()->find("routingAttestation"), std::string::npos);
  EXPECT_TRUE(load());

  // Another app instance keeps its own entry under the same service.
  auto other = good_session();
  other.appInstanceId = "inst-0002";
  // The gateway client is opened for inst-0002 too, matching the instance that the session names.
  ASSERT_TRUE(store_installed_session_credential(gateway_for("inst-0002"), kBearer, std::nullopt, other, clock));
  EXPECT_TRUE(load("inst-0002"));
  // The first instance's record must still read back unchanged after the second one was written.
  EXPECT_EQ(*load(), session);
}

TEST_F(InstalledSessionTest, RefusesToStoreWhatItCouldNotLoad) {
  const auto gateway = gateway_for();
  auto expiring = good_session();
  // Exactly the clock's present time. A session is valid strictly before its end, so it already
  // counts as expired here and is refused before writing.
  expiring.expiresAt = "2029-06-01T00:00:00Z";
  EXPECT_EQ(store_installed_session_credential(gateway, kBearer, std::nullopt, expiring, clock).error().kind(),
            CoreErrorKind::ActorAccountLinkRequired);
  EXPECT_EQ(store_installed_session_credential(gateway, "short", std::nullopt, good_session(), clock).error().kind(),
            CoreErrorKind::StoredSessionInvalid);
  // The attestation is made for a different token than the one being stored; the two must belong
  // together, even though each is well formed.
  EXPECT_EQ(store_installed_session_credential(gateway, kBearer,
                                               attestation_for("other-token-000000000000000000000000"), good_session(),
                                               clock)
                .error()
                .kind(),
            CoreErrorKind::StoredSessionInvalid);
  // None of the three refusals may leave an entry behind, not even a partial one.
  EXPECT_FALSE(raw());
}

// A store that refuses the write (here its map poisoned by a holder that
// stopped abnormally): the credential that was built is not stored, and the
// failure is the store's own kind, whatever the store said.
TEST_F(InstalledSessionTest, AStoreThatRefusesTheWriteIsCredentialStorageFailed) {
  // Opened while the map still works, because opening a client goes through the same store.
  const auto gateway = gateway_for();
  try {
    // The guard is still held when the exception leaves the block, so it is released during
    // unwinding, and that is what marks the map as poisoned.
    auto guard = store.map()->lock();
    throw std::runtime_error("holder stops abnormally");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(store.map()->is_poisoned());
  // Run without and with an attestation, since both shapes of the record have to end in the same
  // error kind.
  for (const std::optional<std::string>& attestation : {std::optional<std::string>(), std::optional(attestation_for(kBearer))}) {
    auto stored = store_installed_session_credential(gateway, kBearer, attestation, good_session(), clock);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind(), CoreErrorKind::CredentialStorageFailed);
  }
}

TEST_F(InstalledSessionTest, LoadFailures) {
  // An empty store means that no account is linked yet, which is a different kind from a record
  // that is there but damaged.
  EXPECT_EQ(load().error().kind(), CoreErrorKind::ActorAccountLinkRequired);

  // Stored under one app instance, naming another.
  auto foreign = good_session();
  foreign.appInstanceId = "inst-0009";
  ASSERT_TRUE(store_installed_session_credential(gateway_for("inst-0009"), kBearer, std::nullopt, foreign, clock));
  // Copies a record that is valid for inst-0009 into the entry of the default instance. The text
  // itself is sound, so the refusal comes from comparing the instance it names with the one asked
  // for.
  put_raw(*raw("inst-0009"));
  EXPECT_EQ(load().error().kind(), CoreErrorKind::StoredSessionInvalid);

  const std::string session_json = json::write_text(kDesktopLinkedSession, good_session());
  // The extra text goes between the token and the session, so it has to bring its own leading
  // comma.
  const auto credential = [&](std::string token, std::string extra = "") {
    return R"({"contract":"quillmarsh.desktop.installed-session-credential.v2","accessToken":")" + token + "\"" +
           extra + R"(,"session":)" + session_json + "}";
  };
  // ActorAccountLinkRequired marks the one good row, which is loaded and then expired; the other
  // rows must fail at once. The "other contract" row keeps everything from the first comma on, so
  // only the contract value differs from a good record.
  const struct {
    const char* what;
    std::string stored;
    CoreErrorKind kind;
  } cases[] = {
      {"good, trailing white space", credential(kBearer) + " \n", CoreErrorKind::ActorAccountLinkRequired},
      {"attestation of another token",
       credential(kBearer, R"(,"routingAttestation":)" + json::write_compact(json::Value(attestation_for("x")))),
       CoreErrorKind::StoredSessionInvalid},
      {"not JSON", "{", CoreErrorKind::StoredSessionInvalid},
      {"unknown member", credential(kBearer, R"(,"extra":1)"), CoreErrorKind::StoredSessionInvalid},
      {"bad token", credential("short"), CoreErrorKind::StoredSessionInvalid},
      {"other contract", "{\"contract\":\"v1\"" + credential(kBearer).substr(credential(kBearer).find(',')),
       CoreErrorKind::StoredSessionInvalid},
  };
  for (const auto& c : cases) {
    put_raw(c.stored);
    auto loaded = load();
    if (c.kind == CoreErrorKind::ActorAccountLinkRequired) {
      // The good one loads now, and is expired once the clock passes its end.
      EXPECT_TRUE(loaded) << c.what;
      // Moves to the very moment the session ends, which already counts as expired.
      clock.set(at("2030-01-01T00:00:00Z"));
      EXPECT_EQ(load().error().kind(), c.kind) << c.what;
      // The clock goes back so that the rows after this one fail for their stored text and not for
      // their age.
      clock.set(at("2029-06-01T00:00:00Z"));
      continue;
    }
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_EQ(loaded.error().kind(), c.kind) << c.what;
    // Comparing with the planted text shows that a failed load leaves the entry as it was.
    EXPECT_EQ(raw(), c.stored) << c.what;  // nothing is repaired or deleted
  }
}

TEST_F(InstalledSessionTest, OpensTheUserauthSessionOnlyForTheSessionInUse) {
  const auto session = good_session();
  ASSERT_TRUE(store_installed_session_credential(gateway_for(), kBearer, attestation_for(kBearer), session, clock));
  // The caller passes the session it is working with, and the stored one must equal it. Identity
  // and clock are checked as in a plain load.
  auto opened = open_installed_userauth_session_from(userauth, session, linked_session_own_identity(session), store,
                                                     clock);
  ASSERT_TRUE(opened) << opened.error().sentence();
  EXPECT_EQ(opened->access_token.view(), kBearer);
  EXPECT_EQ(opened->routing_attestation, attestation_for(kBearer));
  EXPECT_EQ(opened->http.settings().total_timeout, services::kInstalledSessionClientTimeout);

  auto replaced = session;
  // The stored session has revision 2. Only the session in use differs and the identity still
  // matches, so the refusal comes from comparing the two sessions.
  replaced.accountSpaceRevision = 3;
  EXPECT_EQ(open_installed_userauth_session_from(userauth, replaced, linked_session_own_identity(session), store, clock)
                .error()
                .kind(),
            CoreErrorKind::StoredSessionInvalid);
}

TEST_F(InstalledSessionTest, GatewaySessionNeedsTheSessionAndTheExistingKey) {
  // Neither a session nor a key exists yet, and the answer is the gateway's own error kind instead
  // of the one a plain load gives.
  EXPECT_EQ(load_application_session_credential(store, userauth, kApp, kInstance, clock).error().kind(),
            CoreErrorKind::GatewayProofUnavailable);
  const auto gateway = gateway_for();
  ASSERT_TRUE(store_installed_session_credential(gateway, kBearer, std::nullopt, good_session(), clock));
  auto opened = load_application_session_credential(store, userauth, kApp, kInstance, clock);
  ASSERT_TRUE(opened) << opened.error().sentence();
  // The opened session must carry the key made above; a different text would mean that a second
  // key had been created.
  EXPECT_EQ(opened->app_instance_public_key, gateway.public_key_text());
  EXPECT_EQ(opened->principal_id, "prn_0001");
  EXPECT_FALSE(opened->authority_pin);

  // One year past the end. Expiry is also reported as GatewayProofUnavailable here, while a plain
  // load reports it as ActorAccountLinkRequired.
  clock.set(at("2031-01-01T00:00:00Z"));
  EXPECT_EQ(load_application_session_credential(store, userauth, kApp, kInstance, clock).error().kind(),
            CoreErrorKind::GatewayProofUnavailable);
  EXPECT_EQ(load_application_session_credential(store, userauth, kApp, "x", clock).error().kind(),
            CoreErrorKind::GatewayProofUnavailable);
}

TEST_F(InstalledSessionTest, ForgetRemovesTheSessionAlignmentAndKey) {
  EXPECT_TRUE(forget_installed_session(store, kApp, kInstance));  // nothing there yet
  // Kept until the end of the test, because its public key text is compared with that of the key
  // made after forgetting.
  const auto gateway = gateway_for();
  ASSERT_TRUE(store_installed_session_credential(gateway, kBearer, std::nullopt, good_session(), clock));
  SecretBytes pending(std::span(reinterpret_cast<const std::uint8_t*>("{}"), 2));
  // Written through the prefix constant but read back below by its full text, so a changed prefix
  // would make the two disagree and show up in this test.
  ASSERT_TRUE(custody::write_stored_credential(store, kApp, std::string(kPendingAlignmentEntryPrefix) + "inst-0001",
                                               std::move(pending)));
  ASSERT_TRUE(forget_installed_session(store, kApp, kInstance));
  EXPECT_FALSE(raw());
  EXPECT_TRUE(custody::read_stored_credential(store, kApp, "keystead-alignment-pending-v1:inst-0001").not_found());
  // Opening an existing client must fail without making a key, so this proves the removal. It has
  // to come before the next open, which does make one.
  EXPECT_FALSE(gateway::open_existing_gateway_client(store, kApp, kInstance));
  // The next open makes a new key.
  auto renewed = gateway::open_gateway_client(store, kApp, kInstance);
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->public_key_text(), gateway.public_key_text());
  // Forgetting an absent session under a proper instance id succeeded at the top, so it is the id
  // "x" itself that is refused.
  EXPECT_EQ(forget_installed_session(store, kApp, "x").error().kind(), CoreErrorKind::GatewayProofUnavailable);
}

}  // namespace
}  // namespace quillmarsh::session

namespace quillmarsh::session {
namespace {

using namespace testing;

// The stored record's reading rules, on texts written out by hand.
TEST(InstalledSessionRecord, ReadingRules) {
  const std::string token = "tok_" + std::string(40, 'k');
  const std::string session_json = json::write_text(kDesktopLinkedSession, good_session());
  // Leaves the object open after the token. Each text below adds its remaining members and the
  // closing brace, and substr(1) drops the opening brace where the session comes first.
  const std::string head = R"({"contract":"quillmarsh.desktop.installed-session-credential.v2","accessToken":")" + token + "\"";
  EXPECT_TRUE(parse_installed_session_credential(head + R"(,"session":)" + session_json + "}"));
  // Keys in another order.
  EXPECT_TRUE(parse_installed_session_credential(R"({"session":)" + session_json + "," + head.substr(1) + "}"));
  // The array form, with the session as its sixteen values.
  const auto s = good_session();
  // Values are matched by position, so this order must stay that of the session's members. The
  // comparison with good_session() below would show two values that had changed places.
  const std::string session_array =
      R"(["quillmarsh.desktop.linked-actor-session.v2","prn_0001","as_0001",2,"reg-0001","https://actor.example/",)"
      R"("any device text","inst-0001","com.tarnwick.desktop.quillmarsh","windows","CN=Tarnwick",)"
      R"(["quillmarsh-rt-userauth"],"device_native","device_key_unattested_desktop","whenever","2030-01-01T00:00:00Z"])";
  const std::string attestation = json::write_compact(json::Value(attestation_for(token)));
  auto from_array = parse_installed_session_credential(
      R"(["quillmarsh.desktop.installed-session-credential.v2",")" + token + "\"," + attestation + "," + session_array + "]");
  ASSERT_TRUE(from_array);
  EXPECT_EQ(from_array->session, s);
  EXPECT_EQ(from_array->routingAttestation, attestation_for(token));

  const auto with_session = [&](std::string session_text) { return head + R"(,"session":)" + session_text + "}"; };
  // Swaps the first match in a good session text. The searched text must occur in it, since
  // replacing at npos throws std::out_of_range instead of giving a bad record.
  const auto replace = [&](std::string_view from, std::string_view to) {
    std::string text = session_json;
    text.replace(text.find(from), from.size(), to);
    return with_session(text);
  };
  // Strictness is the point of these rows. An attestation may be left out but not be null, names
  // are case-sensitive, and unknown members are refused at both levels. A revision must be a plain
  // unsigned integer: 7.0 is refused although it is whole, and 18446744073709551616 is one more
  // than 64 bits can hold. White space may follow the record, but not other text.
  for (const std::string& bad : {
           head + R"(,"routingAttestation":null,"session":)" + session_json + "}",
           head + R"(,"Session":)" + session_json + "}",
           head + R"(,"session":)" + session_json + R"(,"x":1})",
           replace(R"("deviceId")", R"("extra":1,"deviceId")"),
           replace(R"("accountSpaceRevision":2)", R"("accountSpaceRevision":"2")"),
           replace(R"("accountSpaceRevision":2)", R"("accountSpaceRevision":7.0)"),
           replace(R"("accountSpaceRevision":2)", R"("accountSpaceRevision":-1)"),
           replace(R"("accountSpaceRevision":2)", R"("accountSpaceRevision":18446744073709551616)"),
           R"(["quillmarsh.desktop.installed-session-credential.v2",")" + token + "\"," + attestation + "]",
           head + R"(,"session":null})",
           head + R"(,"session":)" + session_json + "} x",
       }) {
    auto parsed = parse_installed_session_credential(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().kind(), services::CoreErrorKind::StoredSessionInvalid) << bad;
  }
  // Revision 0 reads; the binding check refuses it.
  auto zero = parse_installed_session_credential(replace(R"("accountSpaceRevision":2)", R"("accountSpaceRevision":0)"));
  ASSERT_TRUE(zero);
  // Everything else in this session matches the caller, so revision 0 alone makes the check fail.
  // Parsing judges the form of a record and leaves the meaning of its values to this check.
  EXPECT_FALSE(verify_linked_session_binding(zero->session, kApp, kInstance, linked_session_own_identity(s)));
}

}  // namespace
}  // namespace quillmarsh::session
