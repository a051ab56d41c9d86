// The completion answer the authentication service gives for the session
// the session-refresh target refreshes, and the same answer moving the
// session on to a new account-space revision; then answers on the bounds the
// target holds the refresh to, each taken at it and refused one past: an
// expiry 7 days and 5 s after now and one a second later, host presence
// evidence verified 5 s after now and 6 s after it, the session's own
// account-space revision less one (refused) and in another space (taken).

#include "base/encoding/base64.hpp"
#include "base/json/writer.hpp"
#include "fuzz/seeds/seed_writer.hpp"
#include "fuzz/session_refresh.hpp"

namespace quillmarsh::fuzz {
namespace {

void make_session_refresh_seeds(SeedWriter& out) {
  const auto session = refresh::refreshable_session();
  auto answer = refresh::refreshed_answer(session);
  out.write("session_refresh", "made-answer", json::write_compact(json::Value(answer)));
  answer["accountSpaceRevision"] = json::Value(std::uint64_t{3});
  out.write("session_refresh", "made-answer-next-revision", json::write_compact(json::Value(answer)));

  const auto bent = [&](const std::string& name, std::initializer_list<std::pair<const char*, json::Value>> members) {
    auto changed = refresh::refreshed_answer(session);
    for (const auto& [key, value] : members) changed[key] = value;
    out.write("session_refresh", "made-answer-" + name, json::write_compact(json::Value(changed)));
  };
  bent("expiring-7-days-and-5s", {{"expiresAt", json::Value("2029-06-08T00:00:05Z")}});
  bent("expiring-7-days-and-6s", {{"expiresAt", json::Value("2029-06-08T00:00:06Z")}});
  // The curve's generator: a point on it, and no app instance's key.
  static constexpr unsigned char kGenerator[65] = {
      0x04, 0x6b, 0x17, 0xd1, 0xf2, 0xe1, 0x2c, 0x42, 0x47, 0xf8, 0xbc, 0xe6, 0xe5, 0x63, 0xa4, 0x40, 0xf2,
      0x77, 0x03, 0x7d, 0x81, 0x2d, 0xeb, 0x33, 0xa0, 0xf4, 0xa1, 0x39, 0x45, 0xd8, 0x98, 0xc2, 0x96,
      0x4f, 0xe3, 0x42, 0xe2, 0xfe, 0x1a, 0x7f, 0x9b, 0x8e, 0xe7, 0xeb, 0x4a, 0x7c, 0x0f, 0x9e, 0x16,
      0x2b, 0xce, 0x33, 0x57, 0x6b, 0x31, 0x5e, 0xce, 0xcb, 0xb6, 0x40, 0x68, 0x37, 0xbf, 0x51, 0xf5};
  const std::string presence_key = "p256:x963:" + base64_encode(std::span<const unsigned char>(kGenerator));
  const auto presence = [&](const std::string& name, const char* verified_at) {
    bent(name, {{"keysteadHostPresencePublicKey", json::Value(presence_key)},
                {"keysteadHostPresenceProvider", json::Value("desktop_local_account_service")},
                {"keysteadHostPresenceAssuranceClass", json::Value("desktop_account_service_local_user_presence")},
                {"keysteadHostPresenceVerifiedAt", json::Value(verified_at)}});
  };
  presence("presence-verified-5s-ahead", "2029-06-01T00:00:05Z");
  presence("presence-verified-6s-ahead", "2029-06-01T00:00:06Z");
  bent("revision-below-the-session", {{"accountSpaceRevision", json::Value(session.accountSpaceRevision - 1)}});
  bent("another-space-lower-revision", {{"accountSpaceId", json::Value("as_other_space")},
                                        {"accountSpaceRevision", json::Value(session.accountSpaceRevision - 1)}});
}

const SeedMaker session_refresh_seeds(make_session_refresh_seeds);

}  // namespace
}  // namespace quillmarsh::fuzz
