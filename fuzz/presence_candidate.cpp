// Reads arbitrary bytes as the account service's fresh-identity credential
// slot, as a fresh identity's candidate reads it before it enrolls its
// Keystead host presence key: the candidate's session installed (an
// in-memory credential store holding it and its gateway key), the tests'
// scripted account service on a real pipe describing this program as the
// old app instance and listing the session's account, and the input as the
// payload of the slot it describes. What must hold: the enrollment goes on
// to the account service's presence key only when the slot names this
// candidate as pending beside the old app instance and its time has not run
// out; it never finishes here (the account service holds no presence key),
// and its refusal has a sentence.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json/reader.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "core/host/presence_enrollment.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/scratch_folder.hpp"
#include "fuzz/scripted_account_service.hpp"
#include "fuzz/session_refresh.hpp"
#include "tests/support/fake_account_service.hpp"

namespace {

using namespace quillmarsh;
using fuzz::check;
namespace fr = fuzz::refresh;

// The app instance the account service still knows this program as.
constexpr std::string_view kOldInstance = "inst-old";
// Where the input goes in the slot answer, as the answer's text writes it.
constexpr std::string_view kSlotWord = "\"@slot@\"";

struct Candidate {
  fuzz::ScratchFolder runtime;
  std::shared_ptr<custody::StoredCredentialMap> map = std::make_shared<custody::StoredCredentialMap>();
  custody::CredentialStore store = custody::CredentialStore::in_memory(map);
  ManualClock clock{*parse_rfc3339(fr::kNow)};
  session::DesktopLinkedSession session = fr::refreshable_session();
  std::mutex lock;
  std::string slot;
  std::size_t initializations = 0;
  fuzz::ScriptedAccountService accounts{runtime, [this](const testing::FakeRequest& r) { return answer(r); }};

  Candidate() { fuzz::install_signed_in_session(store, session, clock); }

  testing::FakeAnswer answer(const testing::FakeRequest& r) {
    const std::string name = fuzz::operation_of(r);
    if (auto answer = fuzz::signed_in_account_answer(session, name, kOldInstance)) {
      return testing::FakeAnswer::frame(testing::reply_with_response(r, std::move(*answer)));
    }
    std::lock_guard hold(lock);
    if (name == "describe_fresh_identity_credential_slot") {
      std::string text = testing::reply_with_response(r, fuzz::account_response("fresh_identity_credential_slot", "@slot@"));
      text.replace(text.find(kSlotWord), kSlotWord.size(), slot);
      return testing::FakeAnswer::frame(std::move(text));
    }
    if (name == "initialize_keystead_host_presence_enrollment") ++initializations;
    return testing::FakeAnswer::frame(testing::reply_with_error(r, "unsupported operation"));
  }
};

Candidate& candidate() {
  static Candidate c;
  return c;
}

// What the candidate may go on with: a slot naming it as pending beside the
// old app instance, not yet run out.
bool names_candidate(std::string_view text, const session::DesktopLinkedSession& session, UtcTime now) {
  auto slot = json::read_text(account_service::kFreshIdentityCredentialSlotRecord, text);
  if (!slot) return false;
  const auto expires = parse_rfc3339(slot->pendingExpiresAt);
  return slot->pendingCandidateAppInstanceId == session.appInstanceId && slot->activeAppInstanceId == kOldInstance &&
         expires && now < *expires;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  Candidate& c = candidate();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t before = 0;
  {
    std::lock_guard hold(c.lock);
    c.slot = std::string(text);
    before = c.initializations;
  }
  auto enrolled = host::run_fresh_identity_candidate_presence_enrollment(
      *Url::parse("http://127.0.0.1:1/"), "realm-main", c.session, c.accounts.client(), c.store, c.clock);
  check(!enrolled && !enrolled.error().sentence().empty());
  std::lock_guard hold(c.lock);
  if (c.initializations != before) check(names_candidate(text, c.session, c.clock.now()));
  return 0;
}
