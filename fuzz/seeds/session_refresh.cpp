// The completion answer the authentication service gives for the session
// the session-refresh target refreshes, and the same answer moving the
// session on to a new account-space revision.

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
}

const SeedMaker session_refresh_seeds(make_session_refresh_seeds);

}  // namespace
}  // namespace quillmarsh::fuzz
