#include "quillmarsh/platform/authentication_agent.hpp"

#define POLKIT_AGENT_I_KNOW_API_IS_SUBJECT_TO_CHANGE
#include <polkitagent/polkitagent.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/linux/internal.hpp"

namespace quillmarsh::platform {

struct AuthenticationAgent::State {
  PasswordAsker ask;
  // Set for an agent whose authentications another program answers.
  AuthenticationHandOver hand_over;
  GDBusConnection* system_bus = nullptr;
  PolkitAgentListener* listener = nullptr;
  gpointer registration = nullptr;
  // For an agent of this very process: the authority forgets every agent
  // when it restarts, so the agent registers again as the authority comes
  // back, and tells `lost` when it cannot (another program's agent took the
  // process in between). Watched on a thread of its own.
  std::function<void()> lost;
  // What the agent is registered for (every agent keeps it).
  PolkitSubject* subject = nullptr;
  // Where the listener's object is exported on the shared system bus
  // connection: a path of its own for each agent, since one connection
  // exports one object a path, and this program's agent for its session
  // and those for its helpers live side by side on it.
  std::string object_path;
  std::mutex registration_lock;
  GMainContext* watch_context = nullptr;
  GMainLoop* watch_loop = nullptr;
  std::thread watch_thread;
  // The withdrawal flags of the authentications handed over and not yet
  // answered: an authority that left the bus withdraws none of them itself.
  std::mutex handed_lock;
  std::vector<std::weak_ptr<std::atomic<bool>>> handed;
};

}  // namespace quillmarsh::platform

// ---- the listener type -------------------------------------------------------
//
// libpolkit-agent-1 serves the authority's calls on a thread of its own and
// hands each BeginAuthentication to initiate_authentication on that thread;
// the authentication itself runs in a PolkitAgentSession, which starts the
// system's setuid authentication helper and passes it the password.

struct QuillmarshAgentListener {
  PolkitAgentListener parent;
  quillmarsh::platform::AuthenticationAgent::State* state;
};

struct QuillmarshAgentListenerClass {
  PolkitAgentListenerClass parent_class;
};

// GLib's type macro casts function pointers the C way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
G_DEFINE_TYPE(QuillmarshAgentListener, quillmarsh_agent_listener, POLKIT_AGENT_TYPE_LISTENER)
#pragma GCC diagnostic pop

namespace {

using quillmarsh::SecretString;
using quillmarsh::platform::AuthenticationPrompt;

// One BeginAuthentication, from the helper's start to its completion. Lives
// on the listener's thread; the person is asked on a thread of its own, so
// the listener stays free to hear the authority withdraw the request.
struct Attempt {
  GTask* task = nullptr;
  PolkitAgentSession* session = nullptr;
  GCancellable* cancellable = nullptr;
  gulong cancel_handler = 0;
  AuthenticationPrompt prompt;
  quillmarsh::platform::PasswordAsker ask;
  bool cancelled = false;
  // False once the attempt ended; read and written on the listener's thread.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  std::shared_ptr<std::atomic<bool>> withdrawn = std::make_shared<std::atomic<bool>>(false);
};

void end_attempt(Attempt* attempt) {
  *attempt->alive = false;
  attempt->withdrawn->store(true);
  if (attempt->cancel_handler != 0) g_cancellable_disconnect(attempt->cancellable, attempt->cancel_handler);
  g_signal_handlers_disconnect_matched(attempt->session, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, attempt);
  if (attempt->cancelled) {
    g_task_return_new_error(attempt->task, POLKIT_ERROR, POLKIT_ERROR_CANCELLED, "The authentication was dismissed");
  } else {
    // Whether it was approved is the helper's word to the authority, not ours.
    g_task_return_boolean(attempt->task, TRUE);
  }
  g_object_unref(attempt->task);
  g_object_unref(attempt->session);
  if (attempt->cancellable != nullptr) g_object_unref(attempt->cancellable);
  delete attempt;
}

// The person's answer, carried back to the listener's thread.
struct Reply {
  std::shared_ptr<bool> alive;
  Attempt* attempt = nullptr;
  std::optional<SecretString> password;
};

gboolean deliver_reply(gpointer data) {
  auto* reply = static_cast<Reply*>(data);
  if (!*reply->alive) return G_SOURCE_REMOVE;  // withdrawn meanwhile: the answer goes nowhere
  Attempt* attempt = reply->attempt;
  if (!reply->password) {
    attempt->cancelled = true;
    polkit_agent_session_cancel(attempt->session);  // completes the session, not approved
  } else {
    polkit_agent_session_response(attempt->session, reply->password->c_str());
  }
  return G_SOURCE_REMOVE;
}

void on_request(PolkitAgentSession*, const gchar* request, gboolean echo_on, gpointer data) {
  auto* attempt = static_cast<Attempt*>(data);
  attempt->prompt.request = request != nullptr ? request : "";
  attempt->prompt.echo = echo_on != FALSE;
  attempt->prompt.withdrawn = attempt->withdrawn;
  GMainContext* context = g_main_context_ref_thread_default();
  std::thread([context, ask = attempt->ask, prompt = attempt->prompt, alive = attempt->alive, attempt] {
    auto* reply = new Reply{alive, attempt, ask(prompt)};
    g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, deliver_reply, reply,
                               [](gpointer r) { delete static_cast<Reply*>(r); });
    g_main_context_unref(context);
  }).detach();
}

void on_completed(PolkitAgentSession*, gboolean, gpointer data) { end_attempt(static_cast<Attempt*>(data)); }

// The authority withdrew the request (the asking program cancelled its
// check, or gave up waiting).
void on_cancelled(GCancellable*, gpointer data) {
  auto* attempt = static_cast<Attempt*>(data);
  attempt->cancelled = true;
  attempt->withdrawn->store(true);
  // Ended from the listener's loop rather than inside g_cancellable_cancel.
  GSource* later = g_idle_source_new();
  g_source_set_callback(
      later,
      [](gpointer session) -> gboolean {
        polkit_agent_session_cancel(POLKIT_AGENT_SESSION(session));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(attempt->session), g_object_unref);
  g_source_attach(later, g_main_context_get_thread_default());
  g_source_unref(later);
}

// One BeginAuthentication handed to another program. Ends once: when that
// program answered, or when the authority withdrew the request first (then
// the other program's answer goes nowhere; its helper's report finds no
// authentication of that cookie).
struct HandOver {
  GTask* task = nullptr;
  GCancellable* cancellable = nullptr;
  gulong cancel_handler = 0;
  bool ended = false;  // read and written on the listener's thread
  std::shared_ptr<std::atomic<bool>> withdrawn = std::make_shared<std::atomic<bool>>(false);
};

void end_hand_over(const std::shared_ptr<HandOver>& hand_over, bool answered) {
  if (hand_over->ended) return;
  hand_over->ended = true;
  hand_over->withdrawn->store(true);
  if (hand_over->cancel_handler != 0) g_cancellable_disconnect(hand_over->cancellable, hand_over->cancel_handler);
  hand_over->cancel_handler = 0;
  if (answered) {
    // Whether it was approved is the helper's word to the authority, not ours.
    g_task_return_boolean(hand_over->task, TRUE);
  } else {
    g_task_return_new_error(hand_over->task, POLKIT_ERROR, POLKIT_ERROR_CANCELLED, "Nobody answered the authentication");
  }
  g_object_unref(hand_over->task);
  if (hand_over->cancellable != nullptr) g_object_unref(hand_over->cancellable);
  hand_over->task = nullptr;
  hand_over->cancellable = nullptr;
}

struct HandOverEnd {
  std::shared_ptr<HandOver> hand_over;
  bool answered = false;
};

gboolean deliver_hand_over_end(gpointer data) {
  auto* end = static_cast<HandOverEnd*>(data);
  end_hand_over(end->hand_over, end->answered);
  return G_SOURCE_REMOVE;
}

void on_hand_over_cancelled(GCancellable*, gpointer data) {
  auto* hand_over = static_cast<std::shared_ptr<HandOver>*>(data);
  (*hand_over)->withdrawn->store(true);
  // Ended from the listener's loop rather than inside g_cancellable_cancel.
  GSource* later = g_idle_source_new();
  g_source_set_callback(later, deliver_hand_over_end, new HandOverEnd{*hand_over, false},
                        [](gpointer e) { delete static_cast<HandOverEnd*>(e); });
  g_source_attach(later, g_main_context_get_thread_default());
  g_source_unref(later);
}

void hand_authentication_over(GTask* task, GCancellable* cancellable, AuthenticationPrompt prompt, std::string cookie,
                              quillmarsh::platform::AuthenticationAgent::State& state) {
  auto hand_over = std::make_shared<HandOver>();
  hand_over->task = task;
  prompt.withdrawn = hand_over->withdrawn;
  {
    std::lock_guard hold(state.handed_lock);
    std::erase_if(state.handed, [](const auto& flag) { return flag.expired(); });
    state.handed.push_back(hand_over->withdrawn);
  }
  const quillmarsh::platform::AuthenticationHandOver& hand = state.hand_over;
  if (cancellable != nullptr) {
    hand_over->cancellable = G_CANCELLABLE(g_object_ref(cancellable));
    hand_over->cancel_handler =
        g_cancellable_connect(cancellable, G_CALLBACK(on_hand_over_cancelled), new std::shared_ptr<HandOver>(hand_over),
                              [](gpointer h) { delete static_cast<std::shared_ptr<HandOver>*>(h); });
  }
  GMainContext* context = g_main_context_ref_thread_default();
  std::thread([context, hand = hand, hand_over,
               handed = quillmarsh::platform::HandedAuthentication{std::move(prompt), std::move(cookie)}] {
    const bool answered = hand(handed);
    g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, deliver_hand_over_end, new HandOverEnd{hand_over, answered},
                               [](gpointer e) { delete static_cast<HandOverEnd*>(e); });
    g_main_context_unref(context);
  }).detach();
}

// The identity of the user running this program among those the authority
// would accept, or null: this agent authenticates its own user only.
PolkitIdentity* own_identity(GList* identities) {
  const uid_t self = ::getuid();
  for (GList* l = identities; l != nullptr; l = l->next) {
    auto* identity = static_cast<PolkitIdentity*>(l->data);
    if (POLKIT_IS_UNIX_USER(identity) && polkit_unix_user_get_uid(POLKIT_UNIX_USER(identity)) == static_cast<gint>(self))
      return identity;
  }
  return nullptr;
}

std::string own_user_name() {
  if (struct passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_name != nullptr) return pw->pw_name;
  return std::to_string(::getuid());
}

void initiate_authentication(PolkitAgentListener* listener, const gchar* action_id, const gchar* message,
                             const gchar* /*icon_name*/, PolkitDetails* details, const gchar* cookie,
                             GList* identities, GCancellable* cancellable, GAsyncReadyCallback callback,
                             gpointer user_data) {
  auto* self = reinterpret_cast<QuillmarshAgentListener*>(listener);
  GTask* task = g_task_new(listener, cancellable, callback, user_data);
  PolkitIdentity* identity = own_identity(identities);
  if (identity == nullptr || self->state == nullptr) {
    g_task_return_new_error(task, POLKIT_ERROR, POLKIT_ERROR_FAILED,
                            "This agent authenticates only the user it runs for");
    g_object_unref(task);
    return;
  }

  AuthenticationPrompt prompt;
  prompt.action_id = action_id != nullptr ? action_id : "";
  prompt.message = message != nullptr ? message : "";
  if (details != nullptr) {
    gchar** keys = polkit_details_get_keys(details);
    for (gchar** k = keys; k != nullptr && *k != nullptr; ++k) {
      const gchar* value = polkit_details_lookup(details, *k);
      if (value != nullptr) prompt.details.emplace(*k, value);
    }
    g_strfreev(keys);
  }
  prompt.user_name = own_user_name();
  if (self->state->hand_over) {
    hand_authentication_over(task, cancellable, std::move(prompt), cookie != nullptr ? cookie : "", *self->state);
    return;
  }

  auto* attempt = new Attempt;
  attempt->task = task;
  attempt->ask = self->state->ask;
  attempt->prompt = std::move(prompt);

  attempt->session = polkit_agent_session_new(identity, cookie);
  g_signal_connect(attempt->session, "request", G_CALLBACK(on_request), attempt);
  g_signal_connect(attempt->session, "completed", G_CALLBACK(on_completed), attempt);
  if (cancellable != nullptr) {
    attempt->cancellable = G_CANCELLABLE(g_object_ref(cancellable));
    attempt->cancel_handler = g_cancellable_connect(cancellable, G_CALLBACK(on_cancelled), attempt, nullptr);
  }
  polkit_agent_session_initiate(attempt->session);
}

gboolean initiate_authentication_finish(PolkitAgentListener*, GAsyncResult* result, GError** error) {
  return g_task_propagate_boolean(G_TASK(result), error);
}

}  // namespace

static void quillmarsh_agent_listener_init(QuillmarshAgentListener* self) { self->state = nullptr; }

static void quillmarsh_agent_listener_class_init(QuillmarshAgentListenerClass* klass) {
  auto* listener_class = POLKIT_AGENT_LISTENER_CLASS(klass);
  listener_class->initiate_authentication = initiate_authentication;
  listener_class->initiate_authentication_finish = initiate_authentication_finish;
}

// ---- registration ------------------------------------------------------------

namespace quillmarsh::platform {

AuthenticationAgent::AuthenticationAgent(std::unique_ptr<State> state) : state_(std::move(state)) {}

AuthenticationAgent::~AuthenticationAgent() {
  if (!state_) return;
  if (state_->watch_loop != nullptr) {
    g_main_loop_quit(state_->watch_loop);
    if (state_->watch_thread.joinable()) state_->watch_thread.join();
    // A registration made again after the authority restarted was made on
    // the watch's context, and the authority's bus proxy it leaves behind
    // hands its subscriptions' last frees to that context: it goes while
    // the context can still be run, and the context runs what is left.
    if (state_->registration != nullptr) {
      polkit_agent_listener_unregister(state_->registration);
      state_->registration = nullptr;
    }
    while (g_main_context_iteration(state_->watch_context, FALSE)) {
    }
    g_main_loop_unref(state_->watch_loop);
    g_main_context_unref(state_->watch_context);
  }
  if (state_->subject != nullptr) g_object_unref(state_->subject);
  // Unregisters and stops the listener's thread before the state goes.
  if (state_->registration != nullptr) polkit_agent_listener_unregister(state_->registration);
  if (state_->listener != nullptr) {
    reinterpret_cast<QuillmarshAgentListener*>(state_->listener)->state = nullptr;
    g_object_unref(state_->listener);
  }
  if (state_->system_bus != nullptr) g_object_unref(state_->system_bus);
}

namespace {

// Registers a listener with `ask` for the process `child`, or where none is
// given for this process's login session (else this process itself).
PlatformResult<std::unique_ptr<AuthenticationAgent::State>> register_listener(PasswordAsker ask,
                                                                            std::optional<int> child,
                                                                            AuthenticationHandOver hand_over = {}) {
  auto state = std::make_unique<AuthenticationAgent::State>();
  state->ask = std::move(ask);
  state->hand_over = std::move(hand_over);
  GError* error = nullptr;
  // The listener and the authority use GLib's shared system bus connection,
  // whose loss would otherwise end the whole program.
  state->system_bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (state->system_bus == nullptr) {
    g_clear_error(&error);
    return platform_failure(PlatformErrc::not_found);
  }
  g_dbus_connection_set_exit_on_close(state->system_bus, FALSE);

  PolkitSubject* subject = nullptr;
  if (child) {
    // Its start time is read now, while it waits for its start (or, for
    // this process, while it runs): the registration is for that one process.
    subject = polkit_unix_process_new_for_owner(static_cast<gint>(*child), 0, static_cast<gint>(::getuid()));
  } else {
    subject = polkit_unix_session_new_for_process_sync(static_cast<gint>(::getpid()), nullptr, &error);
    if (subject == nullptr) {
      g_clear_error(&error);
      subject = polkit_unix_process_new_for_owner(static_cast<gint>(::getpid()), 0, static_cast<gint>(::getuid()));
    }
  }
  state->listener = POLKIT_AGENT_LISTENER(g_object_new(quillmarsh_agent_listener_get_type(), nullptr));
  reinterpret_cast<QuillmarshAgentListener*>(state->listener)->state = state.get();
  static std::atomic<std::uint64_t> next_agent{0};
  state->object_path = "/com/tarnwick/desktop/quillmarsh/AuthenticationAgent" + std::to_string(next_agent++);
  state->registration = polkit_agent_listener_register(state->listener, POLKIT_AGENT_REGISTER_FLAGS_RUN_IN_THREAD,
                                                       subject, state->object_path.c_str(), nullptr, &error);
  // Kept: an agent of this very process registers again for it when the
  // authority restarts.
  state->subject = subject;
  if (state->registration == nullptr) {
    // The authority answers most refusals alike; for a child, only its own
    // words say that another agent holds the child's process (a child that
    // already ended is refused too, and is no one else's).
    const bool taken = error != nullptr && error->domain == POLKIT_ERROR && error->code == POLKIT_ERROR_FAILED &&
                       (!child || std::string_view(error->message).find("already exists") != std::string_view::npos);
    g_clear_error(&error);
    reinterpret_cast<QuillmarshAgentListener*>(state->listener)->state = nullptr;
    g_object_unref(state->listener);
    g_object_unref(state->system_bus);
    state->listener = nullptr;
    state->system_bus = nullptr;
    g_object_unref(state->subject);
    state->subject = nullptr;
    return platform_failure(taken ? PlatformErrc::busy : PlatformErrc::not_found);
  }
  return state;
}

// What set_child_approval_asker set, under its lock.
struct ChildApprovalAsker {
  std::optional<PasswordAsker> ask;
  ChildApprovals approvals = ChildApprovals::asked_where_reachable;
};
std::mutex child_asker_lock;
ChildApprovalAsker& child_asker() {
  static ChildApprovalAsker asker;
  return asker;
}

}  // namespace

PlatformResult<std::unique_ptr<AuthenticationAgent>> AuthenticationAgent::start(PasswordAsker ask) {
  auto state = register_listener(std::move(ask), std::nullopt);
  if (!state) return unexpected(state.error());
  return std::unique_ptr<AuthenticationAgent>(new AuthenticationAgent(std::move(*state)));
}

PlatformResult<std::unique_ptr<AuthenticationAgent>> AuthenticationAgent::start_for_child(int pid, PasswordAsker ask) {
  if (pid <= 0) return platform_failure(PlatformErrc::invalid_argument);
  auto state = register_listener(std::move(ask), pid);
  if (!state) return unexpected(state.error());
  return std::unique_ptr<AuthenticationAgent>(new AuthenticationAgent(std::move(*state)));
}

namespace {

// The authority's name has a new owner (it restarted): the agent registers
// again for this process, or tells that it no longer can.
void on_authority_owner(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
  auto* state = static_cast<AuthenticationAgent::State*>(data);
  const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  if (new_owner == nullptr || *new_owner == '\0') {
    // Gone: an authority that ended withdraws nothing and will take no
    // answer, so every authentication handed over ends as withdrawn (the
    // desktop's prompt closes; the check it belonged to has already failed).
    // Nothing asks meanwhile.
    std::lock_guard hold(state->handed_lock);
    for (const auto& held : state->handed) {
      if (auto flag = held.lock()) flag->store(true);
    }
    state->handed.clear();
    return;
  }
  bool registered = false;
  {
    std::lock_guard hold(state->registration_lock);
    // The old registration is the forgotten authority's; its object goes
    // before the new one is exported in its place.
    if (state->registration != nullptr) polkit_agent_listener_unregister(state->registration);
    GError* error = nullptr;
    state->registration = polkit_agent_listener_register(state->listener, POLKIT_AGENT_REGISTER_FLAGS_RUN_IN_THREAD,
                                                         state->subject, state->object_path.c_str(), nullptr, &error);
    g_clear_error(&error);
    registered = state->registration != nullptr;
  }
  if (!registered && state->lost) state->lost();
}

void watch_the_authority(AuthenticationAgent::State* state) {
  state->watch_context = g_main_context_new();
  state->watch_loop = g_main_loop_new(state->watch_context, FALSE);
  std::promise<void> subscribed;
  auto ready = subscribed.get_future();
  state->watch_thread = std::thread([state, &subscribed] {
    g_main_context_push_thread_default(state->watch_context);
    const guint subscription = g_dbus_connection_signal_subscribe(
        state->system_bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        "org.freedesktop.PolicyKit1", G_DBUS_SIGNAL_FLAGS_NONE, on_authority_owner, state, nullptr);
    subscribed.set_value();
    g_main_loop_run(state->watch_loop);
    g_dbus_connection_signal_unsubscribe(state->system_bus, subscription);
    g_main_context_pop_thread_default(state->watch_context);
  });
  ready.wait();
}

}  // namespace

PlatformResult<std::unique_ptr<AuthenticationAgent>> AuthenticationAgent::start_for_own_process(
    AuthenticationHandOver hand_over, std::function<void()> lost) {
  if (!hand_over) return platform_failure(PlatformErrc::invalid_argument);
  // A process subject of this very process: like a starter's for its child,
  // refused only because another program's agent holds it already.
  auto state = register_listener({}, static_cast<int>(::getpid()), std::move(hand_over));
  if (!state) return unexpected(state.error());
  (*state)->lost = std::move(lost);
  watch_the_authority(state->get());
  return std::unique_ptr<AuthenticationAgent>(new AuthenticationAgent(std::move(*state)));
}

void set_child_approval_asker(PasswordAsker ask, ChildApprovals approvals) {
  std::lock_guard hold(child_asker_lock);
  child_asker() = {ask ? std::optional<PasswordAsker>(std::move(ask)) : std::nullopt, approvals};
}

PlatformResult<std::unique_ptr<AuthenticationAgent>> answer_approvals_of_child(int pid) {
  ChildApprovalAsker asker;
  {
    std::lock_guard hold(child_asker_lock);
    asker = child_asker();
  }
  const bool must_hold = asker.approvals == ChildApprovals::asked_by_the_authority;
  if (!asker.ask) {
    if (must_hold) return platform_failure(PlatformErrc::not_found);
    return std::unique_ptr<AuthenticationAgent>();
  }
  auto agent = AuthenticationAgent::start_for_child(pid, std::move(*asker.ask));
  if (agent) return agent;
  if (agent.error().code == PlatformErrc::busy || must_hold) return unexpected(agent.error());
  return std::unique_ptr<AuthenticationAgent>();
}

std::string_view child_approval_refusal(const PlatformError& error) {
  return error.code == PlatformErrc::busy ? kApprovalTakenByAnotherProgram : kApprovalAuthorityUnreachable;
}

namespace {

// One handed authentication's run, on the answering thread's own loop.
struct HandedRun {
  GMainLoop* loop = nullptr;
  PolkitAgentSession* session = nullptr;
  const PasswordAsker* ask = nullptr;
  AuthenticationPrompt prompt;
  bool completed = false;
  bool gained = false;
  bool cancelled = false;
};

void on_handed_request(PolkitAgentSession* session, const gchar* request, gboolean echo_on, gpointer data) {
  auto* run = static_cast<HandedRun*>(data);
  run->prompt.request = request != nullptr ? request : "";
  run->prompt.echo = echo_on != FALSE;
  // The helper waits for the answer; nothing else on this loop needs it
  // meanwhile.
  std::optional<SecretString> password = (*run->ask)(run->prompt);
  if (!password) {
    run->cancelled = true;
    polkit_agent_session_cancel(session);  // completes the session, not approved
    return;
  }
  polkit_agent_session_response(session, password->c_str());
}

void on_handed_completed(PolkitAgentSession*, gboolean gained, gpointer data) {
  auto* run = static_cast<HandedRun*>(data);
  run->completed = true;
  run->gained = gained != FALSE;
  g_main_loop_quit(run->loop);
}

}  // namespace

HandedAnswer answer_handed_authentication(const HandedAuthentication& handed, const PasswordAsker& ask) {
  if (!ask || handed.cookie.empty()) return HandedAnswer::cancelled;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  HandedRun run;
  run.loop = g_main_loop_new(context, FALSE);
  run.ask = &ask;
  run.prompt = handed.prompt;
  // Only this program's own user is ever authenticated here, whoever the
  // handed prompt names.
  run.prompt.user_name = own_user_name();
  PolkitIdentity* identity = polkit_unix_user_new(static_cast<gint>(::getuid()));
  run.session = polkit_agent_session_new(identity, handed.cookie.c_str());
  g_object_unref(identity);
  g_signal_connect(run.session, "request", G_CALLBACK(on_handed_request), &run);
  g_signal_connect(run.session, "completed", G_CALLBACK(on_handed_completed), &run);
  polkit_agent_session_initiate(run.session);
  if (!run.completed) g_main_loop_run(run.loop);
  g_signal_handlers_disconnect_matched(run.session, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &run);
  g_object_unref(run.session);
  g_main_loop_unref(run.loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (run.cancelled) return HandedAnswer::cancelled;
  return run.gained ? HandedAnswer::authenticated : HandedAnswer::not_authenticated;
}

}  // namespace quillmarsh::platform
