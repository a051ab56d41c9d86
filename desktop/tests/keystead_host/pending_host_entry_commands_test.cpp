// The saved host entries through the program's command table: a saved
// activation another account left is shown as unusable with its digest, is
// kept when the digest is not the one shown, and is discarded on the
// person's confirmed digest, after which the activation runs afresh. The
// discard holds the native account operation lock, as the activation does.

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "base/text/digest_text.hpp"
#include "core/host/first_native_host.hpp"
#include "core/keystead/pending_host_entries.hpp"
#include "desktop/tests/keystead_host/host_commands_fixture.hpp"

namespace quillmarsh::desktop::testing {
namespace {

using json::Value;

const std::string kPendingEntry = std::string(host::kFirstNativeHostPendingEntryPrefix) + std::string(kInstance);

class PendingHostEntryCommands : public KeysteadHostCommands {
 protected:
  std::string stored_text() const {
    auto read = custody::read_stored_credential(store_, kApp, kPendingEntry);
    if (!read.found()) return {};
    return std::string(reinterpret_cast<const char*>(read.bytes().data()), read.bytes().size());
  }
  void store_text(std::string_view text) {
    ASSERT_TRUE(custody::write_stored_credential(
        store_, kApp, kPendingEntry,
        SecretBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))));
  }
  CommandAnswer discard(std::string entry, std::string digest) {
    return run("discard_keystead_host_entry", Value::Object{{"entry", std::move(entry)}, {"digest", std::move(digest)}});
  }
};

TEST_F(PendingHostEntryCommands, ASavedActivationOfAnotherAccountIsShownAndDiscardedOnConfirmation) {
  store_session(linked_session("device_native"));
  accounts_ = {account("dacc_1", "A", true)};
  EXPECT_EQ(run("pending_keystead_host_entries").text,
            R"({"activation":{"entry":"activation","standing":"absent","digest":null,"reason":null},)"
            R"("binding":{"entry":"binding","standing":"absent","digest":null,"reason":null}})");

  // An activation whose answer was lost leaves its saved request; another
  // account's saved request stands in its place.
  actor_.activation_failures = 1;
  ASSERT_FALSE(run("activate_first_native_keystead_host").ok);
  auto pending = json::read_text(host::kPendingFirstNativeKeysteadHostActivation, stored_text());
  ASSERT_TRUE(pending);
  pending->principalId = "prn_other";
  const std::string other = json::write_text(host::kPendingFirstNativeKeysteadHostActivation, *pending);
  store_text(other);
  const std::string digest = sha256_prefixed_hex(other);

  auto refused = run("activate_first_native_keystead_host");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, keystead::kSavedActivationUnusable);
  EXPECT_EQ(run("pending_keystead_host_entries").text,
            R"({"activation":{"entry":"activation","standing":"unusable","digest":")" + digest + R"(","reason":")" +
                std::string(keystead::kSavedActivationUnusable) +
                R"("},"binding":{"entry":"binding","standing":"absent","digest":null,"reason":null}})");

  // Refused before anything is read or removed.
  EXPECT_EQ(discard("journal", digest).text, keystead::kPendingEntryUnknownKind);
  EXPECT_EQ(discard("activation", "sha256:" + std::string(64, 'A')).text, keystead::kPendingEntryDigestInvalid);
  EXPECT_EQ(discard("activation", sha256_prefixed_hex("another text")).text, keystead::kPendingEntryChanged);
  EXPECT_EQ(run("discard_keystead_host_entry", Value::Object{{"entry", "activation"}}).ok, false);
  // Another native operation is running: refused at once.
  {
    auto hold = lock_.try_take();
    ASSERT_TRUE(hold);
    EXPECT_EQ(discard("activation", digest).text, "A native account operation is already running.");
  }
  EXPECT_EQ(stored_text(), other);

  auto discarded = discard("activation", digest);
  ASSERT_TRUE(discarded.ok) << discarded.text;
  EXPECT_EQ(discarded.text,
            R"({"activation":{"entry":"activation","standing":"absent","digest":null,"reason":null},)"
            R"("binding":{"entry":"binding","standing":"absent","digest":null,"reason":null}})");
  EXPECT_FALSE(lock_.is_held());
  EXPECT_EQ(stored_text(), "");

  auto activated = run("activate_first_native_keystead_host");
  ASSERT_TRUE(activated.ok) << activated.text;
  EXPECT_EQ(activated.text, R"({"state":"active","code":"protected_host_ready"})");
}

TEST_F(PendingHostEntryCommands, OnlyTheDeviceNativeSessionHasSavedEntries) {
  store_session(linked_session("desktop_browser_authorization"));
  const std::string exact = "First native Keystead-host activation requires the exact device-native Quillmarsh session.";
  EXPECT_EQ(run("pending_keystead_host_entries").text, exact);
  EXPECT_EQ(discard("activation", sha256_prefixed_hex("x")).text, exact);
}

}  // namespace
}  // namespace quillmarsh::desktop::testing
