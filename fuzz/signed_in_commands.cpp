// Reads arbitrary bytes as the Actor's answers to the page's commands of a
// signed-in desktop: the command table of the program, run with services of
// a desktop whose session is installed (an in-memory credential store
// holding it, the tests' scripted account service on a real pipe naming
// this app instance, the Actor and the authentication service on one
// loopback service that answers every request with the input's body). The
// first byte picks the command, the second the answer's status (below 0x80 a
// 200, otherwise a status from the byte), the rest is the body. What must
// hold: every command is answered once, with JSON text, and a refusal is a
// JSON string and the body's own (a body that ends by an exception is a
// finding). The self-unlink's status finds an unlink left pending, and
// its execution a review just handed out, so both send their request and
// read the answer.

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/random/random.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "core/account_service/client.hpp"
#include "core/account_space/pending_mutation.hpp"
#include "core/gateway/gateway_key.hpp"
#include "core/session/installed_session.hpp"
#include "desktop/src/activation.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/command_support.hpp"
#include "desktop/src/desktop_services.hpp"
#include "fuzz/few_threads.hpp"
#include "fuzz/loopback_answers.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/scratch_folder.hpp"
#include "fuzz/scripted_account_service.hpp"
#include "fuzz/self_unlink.hpp"
#include "fuzz/session_refresh.hpp"
#include "fuzz/signed_in.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/process.hpp"
#include "tests/support/fake_account_service.hpp"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::desktop;
using fuzz::check;
namespace fr = fuzz::refresh;

// A blocking task that throws answers its command's "… task failed."
// sentence as a refusal would, hiding the fault: here it ends the run.
const bool kTaskFailuresStop = [] {
  blocking_task_failure_hook.store([](std::string_view task_failed) {
    std::fprintf(stderr, "a blocking task threw: %.*s\n", static_cast<int>(task_failed.size()), task_failed.data());
    std::abort();
  });
  return true;
}();

// The commands whose bodies read the Actor's answers for a signed-in
// session, with the arguments each takes.
struct Command {
  const char* name;
  const char* arguments;
};
constexpr Command kCommands[] = {
    {"device_access_closure_operations", "{}"},
    {"security_dependency_inventory", "{}"},
    {"review_account_space_self_unlink", "{}"},
    {"account_space_self_unlink_status", "{}"},
    {"execute_account_space_self_unlink", R"({"confirmation":"SEPARATE THIS IDENTITY"})"},
    {"account_space_partition_status", "{}"},
    {"list_account_space_partition_carriers", "{}"},
    {"keystead_signer_status", "{}"},
    {"pending_keystead_host_entries", "{}"},
    {"protected_native_credential_status", "{}"},
    {"pending_device_account_bootstraps", "{}"},
};

struct Desktop {
  fuzz::ScratchFolder home;
  fuzz::LoopbackAnswers answers;
  std::shared_ptr<custody::StoredCredentialMap> map = std::make_shared<custody::StoredCredentialMap>();
  custody::CredentialStore store = custody::CredentialStore::in_memory(map);
  ManualClock clock{*parse_rfc3339(fr::kNow)};
  session::DesktopLinkedSession session = [this] {
    auto s = fr::refreshable_session();
    s.actorBaseUrl = answers.base_url() + "/";
    return s;
  }();
  fuzz::ScriptedAccountService accounts{home, [this](const testing::FakeRequest& r) {
    return testing::FakeAnswer::frame(testing::reply_with_response(r, account_answer(r)));
  }};
  std::shared_ptr<DesktopServices> services = std::make_shared<DesktopServices>();
  ActivationStates states;
  WorkerPool pool{2};
  CommandEnvironment environment{&states, &pool};
  CommandTable table = backend_command_table();

  Desktop() {
    ::setenv("HOME", home.path("home").c_str(), 1);
    ::setenv("LOCALAPPDATA", home.path("local").c_str(), 1);
    fuzz::install_signed_in_session(store, session, clock);

    services->clock = &clock;
    services->blocking = &fuzz::blocking_workers();
    services->account_service = [this]() -> Outcome<account_service::AccountServiceClient> { return accounts.client(); };
    services->credential_store = [this]() -> std::optional<custody::CredentialStore> { return store; };
    services->service_endpoint = [this](std::string_view) -> Outcome<Url> { return *Url::parse(answers.base_url() + "/"); };
    services->actor_gateway = [](const session::DesktopLinkedSession&) -> Outcome<keystead::ActorGateway> {
      keystead::ActorGateway gateway;
      gateway.proofs = std::make_shared<fuzz::FixedGatewayProof>();
      return gateway;
    };
    services->home_folder = [this]() -> std::optional<std::string> { return home.path("home"); };
    environment.services = services;
  }

  json::Value account_answer(const testing::FakeRequest& r) const {
    auto answer = fuzz::signed_in_account_answer(session, fuzz::operation_of(r), session.appInstanceId);
    return answer ? std::move(*answer) : json::Value(json::Value::Object{{"result", "updated"}});
  }
};

Desktop& signed_in_desktop() {
  static Desktop d;
  return d;
}

// One command through the program's table, answered once with JSON text;
// a refusal is a JSON string.
std::pair<bool, std::string> run(Desktop& d, const char* name, const char* arguments) {
  auto answered = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto future = answered->get_future();
  auto resolver = std::make_shared<Resolver>(
      [answered](bool ok, std::string text) { answered->set_value({ok, std::move(text)}); });
  Invocation invocation{name, *json::parse(arguments), "main", resolver};
  check(d.table.dispatch(std::move(invocation), d.environment));
  check(future.wait_for(std::chrono::minutes(1)) == std::future_status::ready);
  auto answer = future.get();
  auto parsed = json::parse(answer.second);
  check(parsed.has_value());
  if (!answer.first) {
    check(parsed->is_string());
    // A body that threw: the dispatcher's fixed sentence stands in for a
    // refusal the body never gave, and hides what went wrong.
    check(parsed->as_string().view() != "Command " + std::string(name) + " failed unexpectedly");
  }
  return answer;
}

// What the self-unlink commands find, the same for every input: no unlink
// pending and no review held, except that the status command finds an
// unlink whose answer was lost, and the execution one a review the Actor
// handed out just before (read by the review command itself).
void self_unlink_state(Desktop& d, std::string_view command) {
  using account_space::PendingMutationKind;
  account_space::clear_pending_mutation(d.store, PendingMutationKind::SelfUnlink, d.session.appInstanceId);
  {
    auto held = d.states.account_space_unlink_review.lock();
    check(held.has_value());
    **held = std::nullopt;
  }
  if (command == "account_space_self_unlink_status") {
    const auto pending = account_space::make_pending_mutation(std::string(fuzz::self_unlink::kPendingOperationId),
                                                              d.session.principalId, d.clock);
    check(account_space::store_pending_mutation(d.store, PendingMutationKind::SelfUnlink, d.session.appInstanceId,
                                                pending)
              .has_value());
  } else if (command == "execute_account_space_self_unlink") {
    d.answers.answer_with(200, json::write_text(account_space::kAccountSpaceUnlinkReview,
                                                fuzz::self_unlink::review(d.session.accountSpaceId)));
    check(run(d, "review_account_space_self_unlink", "{}").first);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 65536) return 0;
  Desktop& d = signed_in_desktop();
  const Command& command = kCommands[data[0] % std::size(kCommands)];
  self_unlink_state(d, command.name);
  const int status = fuzz::LoopbackAnswers::status_of(data[1]);
  d.answers.answer_with(status, std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));
  (void)run(d, command.name, command.arguments);
  return 0;
}
