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

#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/random/random.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "core/account_service/client.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/host/presence_enrollment.hpp"
#include "core/session/installed_session.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/scratch_folder.hpp"
#include "fuzz/session_refresh.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/process.hpp"
#include "tests/support/fake_account_service.hpp"

namespace {

using namespace quillmarsh;
using fuzz::check;
namespace fr = fuzz::refresh;

// The app instance the account service still knows this program as.
constexpr std::string_view kOldInstance = "inst-old";
constexpr std::string_view kSlotWord = "\"@slot@\"";

std::string operation_of(const testing::FakeRequest& r) {
  const auto* request = r.envelope.is_object() ? r.envelope.find("request") : nullptr;
  const auto* operation = request != nullptr && request->is_object() ? request->find("operation") : nullptr;
  return operation != nullptr && operation->is_string() ? operation->as_string() : "";
}

struct Candidate {
  fuzz::ScratchFolder runtime;
  std::shared_ptr<custody::StoredCredentialMap> map = std::make_shared<custody::StoredCredentialMap>();
  custody::CredentialStore store = custody::CredentialStore::in_memory(map);
  ManualClock clock{*parse_rfc3339(fr::kNow)};
  session::DesktopLinkedSession session = fr::refreshable_session();
  std::string pipe;
  std::optional<account_service::AccountServiceClient> accounts;
  std::unique_ptr<testing::FakeAccountService> account_service;
  std::mutex lock;
  std::string slot;
  std::size_t initializations = 0;

  Candidate() {
    std::filesystem::permissions(runtime.root(), std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.root().c_str(), 1);
    pipe = std::string(account_service::kClientPipePrefix) + random_hex_token(system_random(), 16);
    const auto self = *platform::current_executable_path();
    const auto sha = lower_hex_encode(*platform::file_sha256(self, std::size_t{1} << 30, platform::Links::follow));
    auto client = account_service::validate_account_service_client(pipe, "quillmarsh-fuzz-installation", self, sha,
                                                                   "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
    check(client.has_value());
    accounts.emplace(client->with_bounds(
        {std::chrono::milliseconds(2000), std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)}));
    account_service = testing::FakeAccountService::start(pipe, [this](const testing::FakeRequest& r) { return answer(r); });
    check(account_service != nullptr);
    auto gateway = gateway::open_gateway_client(store, session.applicationId, session.appInstanceId);
    check(gateway.has_value());
    const std::string token(fr::kRefreshToken);
    check(session::store_installed_session_credential(*gateway, token, fr::attestation_for(token), session, clock)
              .has_value());
  }

  testing::FakeAnswer answer(const testing::FakeRequest& r) {
    const std::string name = operation_of(r);
    const auto response = [&](std::string_view kind, json::Value payload) {
      return testing::FakeAnswer::frame(testing::reply_with_response(
          r, json::Value(json::Value::Object{{"result", std::string(kind)}, {"payload", std::move(payload)}})));
    };
    if (name == "describe_caller") {
      const account_service::LocalApplicationIdentity caller{session.platform, session.applicationId,
                                                             std::string(kOldInstance), session.signerIdentity};
      return response("caller", json::to_value(account_service::kLocalApplicationIdentity, caller));
    }
    if (name == "list_accounts") {
      return response("accounts", json::Value(json::Value::Array{json::to_value(
                                      account_service::desktop::kDeviceAccountSummary, fr::selected_account_for(session))}));
    }
    std::lock_guard hold(lock);
    if (name == "describe_fresh_identity_credential_slot") {
      std::string text = testing::reply_with_response(
          r, json::Value(json::Value::Object{{"result", "fresh_identity_credential_slot"},
                                             {"payload", std::string(kSlotWord.substr(1, kSlotWord.size() - 2))}}));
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
      *Url::parse("http://127.0.0.1:1/"), "realm-main", c.session, *c.accounts, c.store, c.clock);
  check(!enrolled && !enrolled.error().sentence().empty());
  std::lock_guard hold(c.lock);
  if (c.initializations != before) check(names_candidate(text, c.session, c.clock.now()));
  return 0;
}
