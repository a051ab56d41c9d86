#include "desktop/src/application.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/bootstrap/installed_locations.hpp"
#include "core/custody/default_credential_store.hpp"
#include "core/installation/broker_evidence.hpp"
#include "core/installation/installation_settings.hpp"
#include "desktop/src/activation.hpp"
#include "desktop/src/application_context.hpp"
#include "desktop/src/authentication_dialog.hpp"
#include "desktop/src/activation/broker_registration.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/desktop_services.hpp"
#include "desktop/src/installed_settings.hpp"
#include "desktop/src/own_program.hpp"
#include "desktop/src/presence/presence_dialog.hpp"
#include "desktop/src/presence/presence_relay_host.hpp"
#include "desktop/src/single_instance.hpp"
#include "desktop/src/start_failure_notice.hpp"
#include "desktop/src/webview_host.hpp"
#include "quillmarsh/platform/authentication_agent.hpp"
#include "quillmarsh/platform/credential_store.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/key_storage.hpp"
#include "quillmarsh/platform/known_folders.hpp"
#include "quillmarsh/platform/peer_identity.hpp"
#include "quillmarsh/platform/process.hpp"

namespace quillmarsh::desktop {
namespace {

// The authentication agent once registered; closed when the window's loop
// has ended, so a registration that finishes later is dropped at once.
struct AuthenticationAgentSlot {
  std::mutex lock;
  bool closed = false;
  std::unique_ptr<platform::AuthenticationAgent> agent;
};

int runtime_failure(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  tell_person_of_start_failure(message);
  return kExitRuntimeFailure;
}

// The user's local application data folder: LOCALAPPDATA when set, else the
// XDG data folder.
Outcome<std::string> local_application_data() {
  if (const char* local = std::getenv("LOCALAPPDATA"); local != nullptr && *local != '\0') return std::string(local);
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data != '\0') return std::string(data);
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return platform::join_path(platform::join_path(home, ".local"), "share");
  }
  return fail("no local application data folder is known");
}

// What the current user's registry says of the evidence's two components.
Outcome<installation::BrokerRegistrationFound> read_registration(
    const installation::BrokerInstallationEvidence& evidence) {
  auto registry = platform::current_user_registry();
  if (!registry) return fail("Quillmarsh broker registry evidence is unavailable");
  const char* local = std::getenv("LOCALAPPDATA");
  const std::string evidence_file =
      platform::join_path(local == nullptr ? "" : local, "Quillmarsh/Broker/broker-installation.json");
  auto found = read_broker_registration_evidence(
      **registry, BrokerRegistrationPaths{evidence.foreground.path, evidence.brokerHelper.path}, evidence_file);
  if (!found) return unexpected(found.error());
  return installation::BrokerRegistrationFound{std::move(found->protocol_handler_path),
                                               std::move(found->run_value_name)};
}

// The first start of the broker, which the user unit runs at each log-in:
// it writes this user's evidence where there is none, and writes it anew
// where the installed programs were replaced since it was written (an
// upgrade), by its own rule and with the provisioning's own checks. A
// session begun before the installation or the upgrade has not run it, and
// until it runs the broker installation check would end the desktop before
// its window, so the person's first click on a link, or first start from the
// menu after an upgrade, would do nothing visible. Only an installation
// that carries the first start beside the desktop (the package's) runs it.
constexpr std::string_view kBrokerFirstStart = "quillmarsh-broker-first-start";
constexpr auto kBrokerFirstStartTimeout = std::chrono::seconds(30);
constexpr std::string_view kComponentsReplaced = "broker installed component digest does not match";

std::optional<std::string> broker_evidence_path() {
  const char* local = std::getenv("LOCALAPPDATA");
  if (local == nullptr || !platform::is_absolute_path(local)) return std::nullopt;
  return platform::join_path(local, "Quillmarsh/Broker/broker-installation.json");
}

std::optional<std::string> broker_first_start_program() {
  auto executable = own_executable_path();
  if (!executable) return std::nullopt;
  std::string first_start = platform::join_path(platform::path_parent(*executable), kBrokerFirstStart);
  auto program = platform::file_status(first_start);
  if (!program || program->kind != platform::FileKind::regular) return std::nullopt;
  return first_start;
}

// What the first start writes anew: evidence that is not there, or that
// names components whose contents are no longer the installed ones. Any
// other fault of the evidence or the registrations is the check's to say.
bool first_start_renews(const Outcome<void>& checked) {
  if (checked) return false;
  if (checked.error().message == kComponentsReplaced) return true;
  auto evidence = broker_evidence_path();
  if (!evidence) return false;
  auto present = platform::file_status(*evidence);
  return !present && present.error().code == platform::PlatformErrc::not_found;
}

void run_broker_first_start(const std::string& first_start) {
  auto ran = platform::run_and_capture(first_start, {}, 16 * 1024, kBrokerFirstStartTimeout);
  if (!ran) {
    std::fprintf(stderr, "Quillmarsh broker first start failed: %s\n", ran.error().sentence().c_str());
  } else if (!ran->status.success()) {
    std::fprintf(stderr, "Quillmarsh broker first start failed: %s", ran->error_output.c_str());
  }
}

// The broker installation check reads the installation's evidence and the
// desktop environment's registrations and hashes both installed programs. It
// changes nothing and needs nothing of the window, so it runs on a thread of
// its own while the window and the web engine are made, and the set-up hook
// takes its outcome at the step where it checks the installation, as if it
// had run the check there: the window is shown only after a check that
// passed. Where the first start may write the evidence anew, it runs and the
// whole check is made again: what the window opens after is what the check
// holds of the evidence the first start wrote, nothing less. Where no thread
// can be started, the check runs at that step.
class BrokerInstallationCheck {
 public:
  BrokerInstallationCheck() {
    try {
      thread_ = std::thread([this] { outcome_ = verify(); });
    } catch (const std::system_error&) {
    }
  }
  ~BrokerInstallationCheck() {
    if (thread_.joinable()) thread_.join();
  }
  BrokerInstallationCheck(const BrokerInstallationCheck&) = delete;
  BrokerInstallationCheck& operator=(const BrokerInstallationCheck&) = delete;

  // The outcome of the check started at construction; a later call checks
  // afresh.
  Outcome<void> outcome() {
    if (!thread_.joinable()) return verify();
    thread_.join();
    return std::move(*outcome_);
  }

 private:
  static Outcome<void> verify() {
    auto checked = installation::verify_broker_installation(read_registration);
    if (!first_start_renews(checked)) return checked;
    auto first_start = broker_first_start_program();
    if (!first_start) return checked;
    run_broker_first_start(*first_start);
    return installation::verify_broker_installation(read_registration);
  }

  std::optional<Outcome<void>> outcome_;
  std::thread thread_;
};

// The broker check's refusal of a start without LOCALAPPDATA names only the
// variable: the person started the desktop (by its path, from a session
// that does not set it), so the sentence goes on with the program that was
// started and the road that gives it the variable: the launcher beside it,
// where the installation has one, else the variable itself.
constexpr std::string_view kLocalAppDataRequired = "LOCALAPPDATA is required for the Quillmarsh broker helper";
constexpr std::string_view kLauncher = "quillmarsh-launch";

std::string with_start_guidance(const std::string& message) {
  // Programs replaced since this user's evidence was written, which the
  // first start could not write anew (it declined, or its provisioning
  // failed, as standard error says): the evidence written from scratch is
  // what the person can bring about.
  if (message == kComponentsReplaced) {
    auto evidence = broker_evidence_path();
    if (!evidence || !broker_first_start_program()) return message;
    return message + ": the Quillmarsh programs were replaced (an upgrade) since this record of them, " + *evidence +
           ", was written, and writing it again did not succeed. Remove that file and start Quillmarsh again, which "
           "writes it anew, or log out and log in again.";
  }
  if (message != kLocalAppDataRequired) return message;
  auto executable = own_executable_path();
  if (!executable) return message;
  const std::string launcher = platform::join_path(platform::path_parent(*executable), kLauncher);
  auto found = platform::file_status(launcher);
  if (found && found->kind == platform::FileKind::regular) {
    return message + ". This program, " + *executable +
           ", was started without it: start Quillmarsh from the applications menu or a quillmarsh:// link, or "
           "through its launcher, " + launcher + " " + *executable +
           ", which sets LOCALAPPDATA to your XDG data folder.";
  }
  return message + ". This program, " + *executable +
         ", was started without it: set LOCALAPPDATA to your local application data folder (normally "
         "~/.local/share) and start it again.";
}

SetupSteps installed_setup_steps(BrokerInstallationCheck& broker_check) {
  SetupSteps steps;
  steps.resource_folder = []() -> Outcome<std::string> {
    auto executable = own_executable_path();
    if (!executable) return executable;
    return std::string(platform::path_parent(*executable));
  };
  steps.local_data_folder = []() -> Outcome<std::string> {
    auto base = local_application_data();
    if (!base) return base;
    return platform::join_path(*base, kApplicationId);
  };
  steps.configure_installed_locations = [](const std::string& resources, const std::string& local) -> Outcome<void> {
    return bootstrap::configure_bootstrap_installed_locations(resources, local);
  };
  steps.executable_path = own_executable_path;
  steps.verify_broker_installation = [&broker_check] { return broker_check.outcome(); };
  return steps;
}

// The features' sealed credentials: keys in the TPM the installation's
// settings name, kept in the user's local data folder, every protected use
// approved in the desktop's dialog, and the entries in the session's secret
// service. Settings that cannot be read have stopped the start before this.
void register_credential_store(std::shared_ptr<platform::PresenceApprover> presence,
                               const Outcome<installation::InstallationSettings>& installed) {
  if (!installed) return;
  platform::KeyStorageSettings settings = installation::key_storage_settings(*installed);
  settings.presence = std::move(presence);
  if (auto root = platform::local_app_data_or_default()) {
    const std::string parent = platform::join_path(*root, "Quillmarsh");
    // The key storage makes only its own folder.
    (void)platform::create_directories(parent);
    settings.key_folder = platform::join_path(parent, "DesktopKeys");
  }
  (void)custody::register_default_credential_platform(
      {platform::make_key_storage(std::move(settings)), platform::make_secret_service_credential_store()});
}

// The services the installation pins to their certificates (a development
// installation's services on this machine) are reached as pinned
// authorities, before any call is made. An installation without settings
// pins nothing. Settings that are there but cannot be read stop the program,
// as pins that are named but cannot be read do: going on without them would
// leave the pins and the credential store unregistered, and the person with
// failures far from their cause.
Outcome<void> register_installed_authority_pins(const Outcome<installation::InstallationSettings>& installed) {
  if (!installed) return fail("Quillmarsh desktop runtime failed: " + installed.error().message);
  auto pins = installation::load_authority_pins(*installed);
  if (!pins) return fail("Quillmarsh desktop runtime failed: " + pins.error().message);
  if (!services::install_authority_pins(std::move(*pins))) {
    return fail("Quillmarsh desktop runtime failed: the installation's service pins are unusable");
  }
  return {};
}

}  // namespace

int run_desktop_application(const std::vector<std::string>& args, StartupActivations activations,
                            ApplicationOptions options) {
  // Before an upgrade could put another file in its place.
  note_own_program_file();
  SingleInstanceClaim claim = claim_single_instance(kApplicationId, args);
  if (claim.forwarded) return 0;
  if (claim.refused) return runtime_failure("Quillmarsh desktop runtime failed: the running instance did not take this start");
  if (claim.unavailable) {
    return runtime_failure("Quillmarsh desktop runtime failed: the single-instance channel is unavailable: " +
                           *claim.unavailable);
  }

  const auto installed = installed_settings();
  if (auto pinned = register_installed_authority_pins(installed); !pinned) {
    return runtime_failure(pinned.error().message);
  }
  auto context = build_context_on_own_thread();
  if (!context) return runtime_failure(context.error().message);

  if (!gtk_init_check(nullptr, nullptr)) {
    return runtime_failure("Quillmarsh desktop runtime failed: the display is unavailable");
  }
  // Started once the display is open: opening it edits the environment,
  // which the check and the first start read.
  BrokerInstallationCheck broker_check;

  // The states, the table and what the commands reach live as long as the
  // process: a command task still running when the window closes must never
  // find them gone.
  auto& states = *new ActivationStates(std::move(activations.native_web_signin),
                                       std::move(activations.direct_destination),
                                       std::move(activations.broker_request),
                                       std::move(activations.private_object_carrier));
  const auto& table = *new CommandTable(backend_command_table());
  // Every protected key use, the desktop's own and those the services relay
  // here, is approved in the desktop's dialog.
  auto presence = std::make_shared<GtkPresenceApprover>();
  auto& environment = *new CommandEnvironment{&states, &command_pool(), presence,
                                              std::make_shared<const DesktopServices>(installed_desktop_services())};
  register_credential_store(presence, installed);
  WebviewHost host(states, *context, table, environment, options.probe);
  if (auto created = host.create(); !created) {
    return runtime_failure("Quillmarsh desktop runtime failed: " + created.error().message);
  }
  if (auto setup = setup_desktop_application(host, installed_setup_steps(broker_check), scheme_link_of(args)); !setup) {
    return runtime_failure(with_start_guidance(setup.error().message));
  }
  if (claim.server) {
    claim.server->start([&host](std::vector<std::string> forwarded) {
      post_to_event_loop([&host, line = std::move(forwarded)] { receive_forwarded_command_line(host, line); });
    });
  }
  // Each use of a protected key is approved by the system's authorization
  // authority with the person's password. Where the session has no
  // authentication agent of its own (a bare X server), this dialog is it;
  // where it has one, that one asks and this start is refused.
  // Registered off the window's thread: where the system bus starts the
  // authority on demand, the first call can take the bus's whole time-out.
  auto authentication = std::make_shared<GtkAuthenticationDialog>();
  // The account service, outside every session, is its own process's agent
  // and hands its authentications here: the same dialog asks, and the
  // system's helper takes the password from this program alone.
  std::unique_ptr<presence::PresenceRelayServer> relay;
  if (auto executable = own_executable_path()) {
    relay = start_presence_relay(presence, std::string(platform::path_parent(*executable)),
                                 [authentication](const platform::HandedAuthentication& handed) {
                                   return platform::answer_handed_authentication(
                                       handed, [authentication](const platform::AuthenticationPrompt& prompt) {
                                         return authentication->ask(prompt);
                                       });
                                 });
  }
  // The same dialog answers the approvals of the helpers this program
  // starts: it registers as the agent of each such child's process before
  // the child may ask, so no other program of the person's can.
  answer_helper_approvals(
      [authentication](const platform::AuthenticationPrompt& prompt) { return authentication->ask(prompt); },
      installed);
  auto agent = std::make_shared<AuthenticationAgentSlot>();
  std::thread([authentication, agent] {
    // Where it cannot register again after the authority restarted, the
    // person reads it: a prompt for the session that comes later is another
    // program's.
    auto started = platform::AuthenticationAgent::start(
        [authentication](const platform::AuthenticationPrompt& prompt) { return authentication->ask(prompt); },
        [authentication] { authentication->tell_session_approvals_lost(); });
    std::lock_guard hold(agent->lock);
    if (started && !agent->closed) agent->agent = std::move(*started);
  }).detach();
  gtk_main();
  answer_helper_approvals({}, installed);
  authentication->shut_down();
  {
    std::lock_guard hold(agent->lock);
    agent->closed = true;
    agent->agent.reset();
  }
  presence->shut_down();
  if (relay) relay->stop();
  if (claim.server) claim.server->stop();
  return 0;
}

}  // namespace quillmarsh::desktop
