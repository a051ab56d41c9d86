// Reads arbitrary bytes as the authentication service's answer that
// completes a device-native session refresh, in a whole refresh against the
// tests' own fakes: the fake authentication service on loopback (which
// checks the challenge request, the proof of work and the app instance's
// signature before it answers with the input's members), the tests'
// scripted account service on a real pipe, and the installed session in an
// in-memory credential store. The input is a JSON object of the answer's
// members; anything else is left as it is. What must hold: a refresh that
// succeeds names the principal, app instance, device and application of the
// session it refreshed, and stores the new session; one that fails names
// why and leaves the stored session as it was.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/crypto/hash.hpp"
#include "base/json/reader.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "core/account_service/client.hpp"
#include "core/session/installed_session.hpp"
#include "core/session/session_refresh.hpp"
#include "fuzz/few_threads.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/scratch_folder.hpp"
#include "fuzz/scripted_account_service.hpp"
#include "fuzz/session_refresh.hpp"
#include "tests/support/fake_account_service.hpp"
#include "tests/support/fake_session_refresh.hpp"

namespace {

using namespace quillmarsh;
using fuzz::check;
namespace fr = fuzz::refresh;

struct Refresh {
  fuzz::ScratchFolder runtime;
  std::shared_ptr<custody::StoredCredentialMap> map = std::make_shared<custody::StoredCredentialMap>();
  custody::CredentialStore store = custody::CredentialStore::in_memory(map);
  ManualClock clock{*parse_rfc3339(fr::kNow)};
  session::DesktopLinkedSession session = fr::refreshable_session();
  std::unique_ptr<gateway::GatewayClient> gateway;
  std::unique_ptr<fuzz::ScriptedAccountService> accounts;
  test_support::FakeHttpService http{test_support::ServiceTls::None, 0, fuzz::kServingThreads};
  test_support::FakeSessionRefresh fake{http};
  session::SessionRefreshEnvironment environment;
  std::mutex lock;
  std::optional<admission::AdmissionWork> solved;
  std::string stored;

  Refresh() {
    accounts = std::make_unique<fuzz::ScriptedAccountService>(
        runtime, [this](const testing::FakeRequest& r) { return answer_accounts(r); });
    gateway = std::make_unique<gateway::GatewayClient>(
        *gateway::open_gateway_client(store, session.applicationId, session.appInstanceId));
    const std::string token = fr::kRefreshToken;
    check(session::store_installed_session_credential(*gateway, token, fr::attestation_for(token), session, clock)
              .has_value());
    stored = stored_text();
    // The service answers the whole run: it keeps no record of the requests.
    fake.http().keep_no_requests();
    fake.set_challenge_expiry(std::string(fr::kChallengeExpiry));
    environment.clock = &clock;
    // The identity and the minute stay the same: one real search serves
    // every refresh, and the fake service checks each.
    environment.solve_work = [this](const admission::AdmissionWorkIdentity& identity, const Clock& at,
                                    const crypto::FillRandom& random) {
      std::lock_guard hold(lock);
      if (!solved) {
        auto work = admission::solve_admission_work(identity, at, random);
        if (!work) return Result<admission::AdmissionWork, services::CoreError>(unexpected(work.error()));
        solved = *work;
      }
      return Result<admission::AdmissionWork, services::CoreError>(*solved);
    };
  }

  testing::FakeAnswer answer_accounts(const testing::FakeRequest& r) {
    const auto* request = r.envelope.is_object() ? r.envelope.find("request") : nullptr;
    const auto* operation = request != nullptr && request->is_object() ? request->find("operation") : nullptr;
    json::Value response(json::Value::Object{{"result", "updated"}});
    if (operation != nullptr && operation->is_string() && operation->as_string() == "list_accounts") {
      response = json::Value(json::Value::Object{
          {"result", "accounts"},
          {"payload", json::Value(json::Value::Array{
                          json::to_value(account_service::desktop::kDeviceAccountSummary, fr::selected_account_for(session))})}});
    } else if (operation != nullptr && operation->is_string() && operation->as_string() == "describe_caller") {
      const account_service::LocalApplicationIdentity caller{session.platform, session.applicationId,
                                                             session.appInstanceId, session.signerIdentity};
      response = json::Value(json::Value::Object{
          {"result", "caller"}, {"payload", json::to_value(account_service::kLocalApplicationIdentity, caller)}});
    }
    return testing::FakeAnswer::frame(testing::reply_with_response(r, response));
  }

  std::string stored_text() const {
    auto read = custody::read_stored_credential(store, session.applicationId,
                                                session::installed_session_entry_name(session.appInstanceId));
    check(read.found());
    return std::string(reinterpret_cast<const char*>(read.bytes().data()), read.bytes().size());
  }
  void restore() const {
    SecretBytes value(std::span(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()));
    check(custody::write_stored_credential(store, session.applicationId,
                                           session::installed_session_entry_name(session.appInstanceId),
                                           std::move(value))
              .has_value());
  }
};

Refresh& refresh() {
  static Refresh r;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16384) return 0;
  auto answer = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!answer || !answer->is_object()) return 0;
  Refresh& r = refresh();
  // What the authentication service issued for this refresh is gone when
  // the input ends.
  struct Forget {
    test_support::FakeSessionRefresh& fake;
    ~Forget() { fake.forget_issued(); }
  } forget{r.fake};
  r.restore();
  r.fake.set_session_answer(answer->as_object());
  auto refreshed = session::refresh_installed_session(*Url::parse(r.fake.base_url() + "/"), r.session, r.accounts->client(),
                                                      r.store, r.environment);
  if (!refreshed) {
    check(!refreshed.error().sentence().empty());
    check(r.stored_text() == r.stored);
    return 0;
  }
  check(refreshed->principalId == r.session.principalId && refreshed->appInstanceId == r.session.appInstanceId &&
        refreshed->deviceId == r.session.deviceId && refreshed->applicationId == r.session.applicationId);
  check(r.stored_text() != r.stored);
  return 0;
}
