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
// read the answer. The page's commands that read arguments get arguments of
// the shape they take, so their bodies go past them to the services (the
// custody gate open, a page to open in the browser only taken), and find
// what they act on where the program keeps it: a native web sign-in parked,
// a Home operation pending or claimed, a partition carrier file (the
// input's body); the remote enrollment reads the body as its payload.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
#include "core/keystead/actor_calls.hpp"
#include "core/keystead/home_operations.hpp"
#include "core/keystead/host_records.hpp"
#include "core/keystead/protected_helper.hpp"
#include "core/recovery/authority_transition_preparation.hpp"
#include "core/session/installed_session.hpp"
#include "custody-helper/src/p256_mode.hpp"
#include "desktop/src/activation.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/command_support.hpp"
#include "desktop/src/desktop_services.hpp"
#include "fuzz/answer_shapes.hpp"
#include "fuzz/few_threads.hpp"
#include "fuzz/loopback_answers.hpp"
#include "fuzz/protected_helper.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/scratch_folder.hpp"
#include "fuzz/scripted_account_service.hpp"
#include "fuzz/self_unlink.hpp"
#include "fuzz/session_refresh.hpp"
#include "fuzz/signed_in.hpp"
#include "fuzz/signed_in_pages.hpp"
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
    // The commands below read the page's arguments first: each gets
    // arguments of the shape it takes, so its body goes on to the services.
    // "@input@" stands for the input's body as a text (the remote
    // enrollment's payload); a partition file command reads the body as the
    // carrier file it names; the native web sign-in commands find their
    // request parked, the Home operation commands their activation pending
    // or claimed.
    {"export_actor_authority_transition_completion_evidence", "{}"},
    {"cancel_account_space_partition", "{}"},
    {"open_desktop_sign_in_method_management", "{}"},
    {"open_phone_enrollment", "{}"},
    {"review_desktop_sign_in_method_removal", R"({"method":"password"})"},
    {"begin_remote_device_enrollment", R"({"payload":"@input@"})"},
    {"finish_remote_device_enrollment", R"({"requestDigest":"sha256:@digest@"})"},
    {"import_account_space_partition_review_file", R"({"fileName":"quillmarsh-account-partition-fuzz.json"})"},
    {"import_account_space_partition_consent_file", R"({"fileName":"quillmarsh-account-partition-fuzz.json"})"},
    {"approve_account_space_partition", "{}"},
    {"execute_account_space_partition", R"({"confirmation":"PARTITION CONNECTED VIEW"})"},
    {"reject_native_web_signin", R"({"requestId":"nws_0123456789abcdefghijklmnop"})"},
    {"approve_native_web_signin", R"({"requestId":"nws_0123456789abcdefghijklmnop"})"},
    {"claim_home_native_operation_activation", "{}"},
    {"complete_home_native_operation_activation", "{}"},
    {"prepare_actor_authority_transition", "@prepare@"},
    {"approve_actor_authority_transition", "@approve@"},
    {"decrypt_pending_private_object", R"({"confirmation":"DECRYPT"})"},
    {"portable_key_device_transfer_import_preview",
     R"({"envelopeFrames":[],"comparisonCode":"123456","transferCode":"123456"})"},
    {"portable_key_import_device_transfer",
     R"({"envelopeFrames":[],"comparisonCode":"123456","transferCode":"123456","expectedReplicationId":"rep-1",)"
     R"("expectedEnvelopeSha256":"@digest@","expectedDescriptor":{"bundleId":"b-1","createdAt":"2026-03-01T09:00:00Z",)"
     R"("sourceHostRef":"keystead-host:app-1","includesSeed":false,"keyCount":1,"keyRefs":["k-1"]},)"
     R"("expectedComparisonHash":"@digest@","acknowledgements":[],"confirmationText":"IMPORT 1 KEY"})"},
    {"portable_key_confirm_source_transfer",
     R"({"sourceReceiptId":"rcpt-1","targetReceiptJson":"@input@","confirmationText":"CONFIRM"})"},
    {"portable_key_create_device_transfer",
     R"({"invitationFrames":[],"comparisonCode":"123456","keyRefs":["k-1"],"includeSeed":false,"highRiskConfirmed":true})"},
};

namespace pages = fuzz::signed_in_pages;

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

  // This computer's protected host, ready: the stand-in protected helper
  // (from fuzz-tools/) describes the host key and the Actor's host state
  // names it; its key cannot sign, so nothing is signed with it.
  keystead::ProtectedPresenceHelper helper = [this] {
    const std::filesystem::path self(*platform::current_executable_path());
    const std::string path = home.path("quillmarsh-linux-protected-p256-helper");
    std::filesystem::copy_file(self.parent_path().parent_path() / "fuzz-tools" / "answering_protected_helper", path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    const std::string answer = custody_helper::protected_p256_response_line(
        keystead::kKeysteadHostPurpose, "@key-scope@", "ready", fuzz::protected_fuzz_public_key(), "");
    std::ofstream(path + ".answer", std::ios::binary).write(answer.data(), static_cast<std::streamsize>(answer.size()));
    auto digest = platform::file_sha256(path, std::size_t{1} << 30, platform::Links::refuse);
    check(digest.has_value());
    return keystead::ProtectedPresenceHelper{path, lower_hex_encode(*digest),
                                             std::string(keystead::kKeysteadHostPurpose), "linux", ""};
  }();

  Desktop() {
    ::setenv("HOME", home.path("home").c_str(), 1);
    const std::string key = fuzz::protected_fuzz_public_key();
    answers.answer_route("GET", std::string(keystead::kHostStatePath), 200,
                         json::write_text(keystead::kNativeHostState,
                                          keystead::NativeHostState{std::string(keystead::kNativeHostStateContract),
                                                                    session.principalId, session.actorRegistrationId,
                                                                    session.appInstanceId, "dev-0001", key,
                                                                    keystead::desktop_key_ref(key), "ready"}));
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
    services->actor_realm_id = []() -> Outcome<std::string> { return std::string(pages::kRealm); };
    services->protected_helper = [this]() -> Outcome<keystead::ProtectedPresenceHelper> { return helper; };
    // A page the person's browser would open is only taken.
    services->open_browser = [](const Url&) -> Result<void, services::CoreError> { return {}; };
    // The host may hold keys: the portable-key commands go on to their work.
    services->custody_host_context = [this]() -> Outcome<CustodyHostContext> {
      return CustodyHostContext{session.appInstanceId, session.actorRegistrationId};
    };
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

// Writes the partition carrier file the file commands name.
void write_carrier(Desktop& d, std::string_view bytes) {
  const std::filesystem::path carriers = std::filesystem::path(d.home.path("home")) / pages::kCarrierFolder;
  std::filesystem::create_directories(carriers);
  std::ofstream(carriers / pages::kCarrierName, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The states the page commands after the first eleven find, the same for
// every input: the native web sign-in commands their request parked, the
// Home operation commands the activation pending or claimed; the partition
// review file command reads the input's body as its carrier file, and the
// consent file command too once the session's own review was imported (as
// the approval finds it); the execution finds that review with every
// member's consent in. Every other state is empty.
void page_state(Desktop& d, std::string_view command, std::string_view body) {
  {
    auto parked = d.states.native_web_signin.lock();
    check(parked.has_value());
    **parked = std::nullopt;
    if (command.ends_with("_native_web_signin")) **parked = std::string(pages::kParkedWebSignin);
  }
  {
    auto pending = d.states.broker_activation.lock();
    check(pending.has_value());
    **pending = std::nullopt;
    if (command == "claim_home_native_operation_activation") **pending = std::string(pages::kPendingHomeOperation);
  }
  {
    auto claimed = d.states.home_native_operation.lock();
    check(claimed.has_value());
    **claimed = std::nullopt;
    if (command == "complete_home_native_operation_activation") {
      **claimed = json::Value(json::Value::Object{
          {"requestId", std::string(pages::kPendingHomeOperation)},
          {"operation", std::string(keystead::home_operation_name(
                            signing::HomeNativeKeysteadOperation::home_keystead_overview))}});
    }
  }
  {
    auto review = d.states.account_space_partition_review.lock();
    check(review.has_value());
    **review = std::nullopt;
    if (command == "execute_account_space_partition") **review = pages::approved_partition_review(d.session);
  }
  account_space::clear_pending_mutation(d.store, account_space::PendingMutationKind::Partition, d.session.appInstanceId);
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(d.home.path("home")) / pages::kCarrierFolder, ec);
  if (command == "import_account_space_partition_consent_file" || command == "approve_account_space_partition") {
    write_carrier(d, pages::partition_review_carrier(d.session));
    check(run(d, "import_account_space_partition_review_file", R"({"fileName":"quillmarsh-account-partition-fuzz.json"})")
              .first);
  }
  if (command.starts_with("import_account_space_partition_")) write_carrier(d, body);
}

// The command's arguments: "@input@" is the body as a text (where it is
// one: a body that is no UTF-8 leaves it empty), "@digest@" a digest's 64
// hex digits.
std::string arguments_of(const Command& command, std::string_view body) {
  const auto filled = [&](std::string_view input) {
    std::string text = command.arguments;
    for (std::size_t at = text.find("@digest@"); at != std::string::npos; at = text.find("@digest@")) {
      text.replace(at, 8, std::string(64, 'a'));
    }
    std::string quoted;
    json::write_string(quoted, input);
    const std::string_view inner = std::string_view(quoted).substr(1, quoted.size() - 2);
    for (std::size_t at = text.find("@input@"); at != std::string::npos; at = text.find("@input@", at + inner.size())) {
      text.replace(at, 7, inner);
    }
    return text;
  };
  std::string text = filled(body);
  if (!json::parse(text)) text = filled("");
  return text;
}

// The authority transition the prepare command asks for, and what its
// approval finds: that transition prepared by the service just before
// (read by the prepare command itself), approved with the handle and the
// phrase the preparation named. A preparation the prepare command holds is
// cancelled again, so the next input finds none.
constexpr std::string_view kTransitionExpiry = "2029-06-01T00:10:00Z";

std::string prepare_arguments() {
  return R"({"request":)" +
         json::write_text(recovery::kAuthorityTransitionPrepareRequest,
                          fuzz::answer_shapes::preparation_request(std::string(kTransitionExpiry))) +
         "}";
}

std::string handle_arguments(const std::string& view, bool with_confirmation) {
  auto prepared = json::parse(view);
  check(prepared && prepared->is_object() && prepared->find("handle") != nullptr);
  json::Value::Object arguments{{"handle", *prepared->find("handle")}};
  if (with_confirmation) arguments.emplace("confirmation", *prepared->find("confirmation"));
  return json::write_compact(json::Value(std::move(arguments)));
}

std::string approval_arguments(Desktop& d) {
  d.answers.answer_with(200, fuzz::answer_shapes::preparation_answer(d.session, std::string(kTransitionExpiry)));
  const auto prepared = run(d, "prepare_actor_authority_transition", prepare_arguments().c_str());
  check(prepared.first);
  return handle_arguments(prepared.second, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 65536) return 0;
  Desktop& d = signed_in_desktop();
  const Command& command = kCommands[data[0] % std::size(kCommands)];
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  self_unlink_state(d, command.name);
  page_state(d, command.name, body);
  const std::string_view name = command.name;
  const std::string arguments = name == "prepare_actor_authority_transition"   ? prepare_arguments()
                                : name == "approve_actor_authority_transition" ? approval_arguments(d)
                                                                               : arguments_of(command, body);
  const int status = fuzz::LoopbackAnswers::status_of(data[1]);
  d.answers.answer_with(status, body);
  const auto answer = run(d, command.name, arguments.c_str());
  if (name == "prepare_actor_authority_transition" && answer.first) {
    check(run(d, "cancel_actor_authority_transition", handle_arguments(answer.second, false).c_str()).first);
  }
  return 0;
}
