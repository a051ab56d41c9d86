// Reads arbitrary bytes as the actor service's host state while a feature
// prepares its replica discovery and rechecks it right before it acts: a
// signed-in desktop (its session installed in an in-memory credential
// store, the tests' scripted account service on a real pipe naming this
// app instance and listing the session's account, the installed
// authorities naming the loopback actor service and the realm), its host
// key opened through a stand-in protected helper (fuzz/programs/) that
// describes the fuzz key. The first byte gives the status of the actor's
// answers (below 0x80 a 200, otherwise a status from the byte); the rest,
// up to a zero byte, is the host state the preparation reads, and what
// follows the zero byte (when there is one) the host state the recheck
// reads. What must hold: a context is prepared only around a ready host
// state that names this host's key; it is rechecked good only when the host
// state read again is the same; every refusal has a sentence.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/json/reader.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "core/keystead/actor_calls.hpp"
#include "custody-helper/src/p256_mode.hpp"
#include "desktop/src/desktop_services.hpp"
#include "desktop/src/keystead_host/replica_discovery.hpp"
#include "fuzz/few_threads.hpp"
#include "fuzz/protected_host.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/scratch_folder.hpp"
#include "fuzz/scripted_account_service.hpp"
#include "fuzz/session_refresh.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/process.hpp"
#include "tests/support/fake_account_service.hpp"
#include "tests/support/fake_http_service.hpp"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::desktop;
using fuzz::check;
namespace fr = fuzz::refresh;

constexpr std::string_view kRealm = "realm-main";

struct Desktop {
  fuzz::ScratchFolder home;
  test_support::FakeHttpService actor{test_support::ServiceTls::None, 0, fuzz::kServingThreads};
  std::mutex lock;
  std::string host_state;
  int status = 200;
  std::shared_ptr<custody::StoredCredentialMap> map = std::make_shared<custody::StoredCredentialMap>();
  custody::CredentialStore store = custody::CredentialStore::in_memory(map);
  ManualClock clock{*parse_rfc3339(fr::kNow)};
  session::DesktopLinkedSession session = [this] {
    auto s = fr::refreshable_session();
    s.actorBaseUrl = actor.base_url() + "/";
    return s;
  }();
  keystead::ProtectedPresenceHelper helper;
  authority::InstalledAuthorities installed;
  fuzz::ScriptedAccountService accounts{home, [this](const testing::FakeRequest& r) {
    auto answer = fuzz::signed_in_account_answer(session, fuzz::operation_of(r), session.appInstanceId);
    return testing::FakeAnswer::frame(testing::reply_with_response(
        r, answer ? std::move(*answer) : json::Value(json::Value::Object{{"result", "updated"}})));
  }};
  DesktopServices services;

  Desktop() {
    // The protected helper, built beside the fuzz targets in fuzz-tools/,
    // describes the fuzz key under whatever scope it is asked for.
    const std::filesystem::path self(*platform::current_executable_path());
    const std::string path = home.path("quillmarsh-linux-protected-p256-helper");
    std::filesystem::copy_file(self.parent_path().parent_path() / "fuzz-tools" / "answering_protected_helper", path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    const std::string described = custody_helper::protected_p256_response_line(
        keystead::kKeysteadHostPurpose, "@key-scope@", "ready", fuzz::protected_fuzz_public_key(), "");
    home.write("quillmarsh-linux-protected-p256-helper.answer",
               std::span(reinterpret_cast<const std::uint8_t*>(described.data()), described.size()),
               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto digest = platform::file_sha256(path, std::size_t{1} << 30, platform::Links::refuse);
    check(digest.has_value());
    helper = {path, lower_hex_encode(*digest), std::string(keystead::kKeysteadHostPurpose), "linux", ""};

    // The actor answers the whole run: it keeps no record of the requests.
    actor.keep_no_requests();
    actor.answer_all([this](const test_support::ReceivedRequest&) {
      std::lock_guard hold(lock);
      return test_support::ScriptedAnswer::json(status, host_state);
    });
    installed.binding.actor.baseUrl = actor.base_url();
    installed.binding.actor.realmId = std::string(kRealm);
    installed.binding.userauth.baseUrl = actor.base_url();

    fuzz::install_signed_in_session(store, session, clock);

    services.clock = &clock;
    services.blocking = &fuzz::blocking_workers();
    services.account_service = [this]() -> Outcome<account_service::AccountServiceClient> { return accounts.client(); };
    services.credential_store = [this]() -> std::optional<custody::CredentialStore> { return store; };
    services.service_endpoint = [this](std::string_view) -> Outcome<Url> { return *Url::parse(actor.base_url() + "/"); };
    services.actor_realm_id = []() -> Outcome<std::string> { return std::string(kRealm); };
    services.installed_authorities = [this]() -> Outcome<authority::InstalledAuthorities> { return installed; };
    services.protected_helper = [this]() -> Outcome<keystead::ProtectedPresenceHelper> { return helper; };
    services.actor_gateway = [](const session::DesktopLinkedSession&) -> Outcome<keystead::ActorGateway> {
      keystead::ActorGateway gateway;
      gateway.proofs = std::make_shared<fuzz::FixedGatewayProof>();
      return gateway;
    };
  }

  void answer_with(int answer_status, std::string_view body) {
    std::lock_guard hold(lock);
    status = answer_status;
    host_state = std::string(body);
  }
};

Desktop& desktop_of_runs() {
  static Desktop d;
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 65536) return 0;
  Desktop& d = desktop_of_runs();
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto split = rest.find('\0');
  const std::string_view prepared_from = rest.substr(0, split);
  const std::string_view rechecked_from = split == std::string_view::npos ? rest : rest.substr(split + 1);
  const int status = data[0] < 0x80 ? 200 : 100 + (data[0] - 0x80) * 4;

  d.answer_with(status, prepared_from);
  auto context = prepare_replica_discovery_context(d.services);
  if (!context) {
    check(!context.error().message.empty());
    return 0;
  }
  const std::string key = fuzz::protected_fuzz_public_key();
  check(status >= 200 && status <= 299);
  check(context->hostState.state == "ready" && context->hostState.publicKey == key &&
        context->hostState.keyRef == keystead::desktop_key_ref(key) && context->hostKey.descriptor.publicKey == key);
  check(context->installedAuthorities == d.installed);

  d.answer_with(status, rechecked_from);
  auto rechecked = recheck_keystead_host_registration(d.services, *context);
  if (!rechecked) {
    check(!rechecked.error().message.empty());
    return 0;
  }
  auto again = keystead::read_native_host_state(context->client);
  check(again && *again == context->hostState);
  return 0;
}
