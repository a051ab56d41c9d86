// Reads arbitrary bytes as the authentication service's answer that
// completes a device-native session refresh, in a whole refresh against the
// tests' own fakes: the fake authentication service on loopback (which
// checks the challenge request, the proof of work and the app instance's
// signature before it answers with the input's members), the tests'
// scripted account service on a real pipe, and the installed session in an
// in-memory credential store. The input is a JSON object of the answer's
// members; anything else is left as it is. What must hold: a refresh that
// succeeds took an answer that holds every rule of a refresh's answer,
// written here (answer_holds): the refresh contract and version 1; the
// session's principal, registration, device, app instance, application,
// platform, signer, assurance class and runtime families; no Keystead
// authority granted; either no host presence evidence (its four texts
// empty) or a P-256 key other than the app instance's, the account
// service's provider and class and a verification time no later than 5 s
// after now; an expiry after now and at most 7 days and 5 s after it; an
// account space at no lower revision where it is the session's; the
// session's actor address; and the session it gives and stores is the
// session with the answer's account space, registration, assurance class and
// expiry. One that fails names why and leaves the stored session as it was.
// The seeds stand on the expiry's, the presence time's and the revision's
// bounds, taken at each and refused one past.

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
#include "fuzz/p256_key_text.hpp"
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

std::string_view text_member(const json::Value::Object& answer, std::string_view key) {
  const auto found = answer.find(key);
  return found != answer.end() && found->second.is_string() ? found->second.as_string().view() : std::string_view();
}

bool holds_text(const json::Value::Object& answer, std::string_view key, std::string_view expected) {
  const auto found = answer.find(key);
  return found != answer.end() && found->second.is_string() && found->second.as_string().view() == expected;
}

// Every rule of an answer that completes a refresh of `session` (no new
// authority) at `now`, for an app instance whose key is `installation_key`.
bool answer_holds(const json::Value::Object& answer, const session::DesktopLinkedSession& session, UtcTime now,
                  std::string_view installation_key) {
  for (const auto& [key, expected] :
       std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"contractFamily", "userauth-device-native-session-refresh"},
           {"contractVersion", "1"},
           {"principalId", session.principalId},
           {"actorRegistrationId", session.actorRegistrationId},
           {"deviceId", session.deviceId},
           {"appInstanceId", session.appInstanceId},
           {"applicationId", session.applicationId},
           {"platform", session.platform},
           {"signerIdentity", session.signerIdentity},
           {"assuranceClass", session.assuranceClass}}) {
    if (!holds_text(answer, key, expected)) return false;
  }
  const auto families = answer.find("runtimeFamilies");
  if (families == answer.end() || !families->second.is_array() ||
      families->second.as_array().size() != session.runtimeFamilies.size()) {
    return false;
  }
  for (std::size_t i = 0; i < session.runtimeFamilies.size(); ++i) {
    const auto& family = families->second.as_array()[i];
    if (!family.is_string() || family.as_string().view() != session.runtimeFamilies[i]) return false;
  }
  const auto granted = answer.find("keysteadAuthorityGranted");
  if (granted == answer.end() || !granted->second.is_bool() || granted->second.as_bool()) return false;
  const std::string_view presence_key = text_member(answer, "keysteadHostPresencePublicKey");
  const std::string_view provider = text_member(answer, "keysteadHostPresenceProvider");
  const std::string_view presence_class = text_member(answer, "keysteadHostPresenceAssuranceClass");
  const std::string_view verified_at = text_member(answer, "keysteadHostPresenceVerifiedAt");
  if (!(presence_key.empty() && provider.empty() && presence_class.empty() && verified_at.empty())) {
    const auto verified = parse_rfc3339(verified_at);
    if (!fuzz::is_p256_key_text(presence_key) || presence_key == installation_key ||
        provider != "desktop_local_account_service" ||
        presence_class != "desktop_account_service_local_user_presence" ||
        !verified || *verified > now + std::chrono::seconds(5)) {
      return false;
    }
  }
  const auto expires = parse_rfc3339(text_member(answer, "expiresAt"));
  if (!expires || !(now < *expires) || *expires > now + std::chrono::seconds(7 * 24 * 3600 + 5)) return false;
  const auto revision = answer.find("accountSpaceRevision");
  if (revision == answer.end() || revision->second.kind() != json::Kind::unsigned_integer) return false;
  if (text_member(answer, "accountSpaceId") == session.accountSpaceId &&
      revision->second.as_unsigned() < session.accountSpaceRevision) {
    return false;
  }
  const auto actor = Url::parse(text_member(answer, "actorBaseUrl"));
  const auto own = Url::parse(session.actorBaseUrl);
  return actor && own && actor->href() == own->href();
}

// The refreshed session: the session with the answer's account space, its
// revision, registration, assurance class and expiry.
bool refreshed_holds(const session::DesktopLinkedSession& refreshed, const session::DesktopLinkedSession& session,
                     const json::Value::Object& answer) {
  session::DesktopLinkedSession expected = session;
  expected.accountSpaceId = std::string(text_member(answer, "accountSpaceId"));
  expected.accountSpaceRevision = answer.find("accountSpaceRevision")->second.as_unsigned();
  expected.actorRegistrationId = std::string(text_member(answer, "actorRegistrationId"));
  expected.assuranceClass = std::string(text_member(answer, "assuranceClass"));
  expected.expiresAt = std::string(text_member(answer, "expiresAt"));
  // The actor address is kept as the session named it, without a trailing
  // "/".
  std::string_view address = session.actorBaseUrl;
  while (address.ends_with('/')) address.remove_suffix(1);
  expected.actorBaseUrl = std::string(address);
  std::string_view given = refreshed.actorBaseUrl;
  session::DesktopLinkedSession compared = refreshed;
  while (given.ends_with('/')) given.remove_suffix(1);
  compared.actorBaseUrl = std::string(given);
  return compared == expected;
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
  check(answer_holds(answer->as_object(), r.session, r.clock.now(), r.gateway->public_key_text()));
  check(refreshed_holds(*refreshed, r.session, answer->as_object()));
  check(r.stored_text() != r.stored);
  return 0;
}
