#include "quillmarsh/platform/authentication_agent.hpp"

#define POLKIT_AGENT_I_KNOW_API_IS_SUBJECT_TO_CHANGE
#include <polkitagent/polkitagent.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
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
#include <utility>
#include <vector>

#include "platform/linux/internal.hpp"
#include "platform/linux/polkit_approver.hpp"

namespace quillmarsh::platform {

namespace {
class AuthorityClient;
}  // namespace

struct AuthenticationAgent::State {
  // What the agent is registered for: this program's login session (or,
  // where none is known, its own process), this very process for a program
  // outside every session, or a child this program started.
  enum class Holds { session, own_process, child };
  Holds holds = Holds::session;
  PasswordAsker ask;
  // Set for an agent whose authentications another program answers.
  AuthenticationHandOver hand_over;
  GDBusConnection* system_bus = nullptr;
  // The authority client the agent registers and is freed through (below).
  AuthorityClient* client = nullptr;
  PolkitAgentListener* listener = nullptr;
  // The library's registration: made, freed and read on the authority
  // client's thread alone (AuthorityClient below), where the library
  // handles it too.
  gpointer registration = nullptr;
  // Where the authority client tells this agent that the authority's owner
  // changed; on that thread too.
  unsigned long owner_watch = 0;
  // The authority forgets every agent when it restarts. An agent of this
  // program's session or of this very process registers again as the
  // authority comes back, and tells `lost` when it cannot (another
  // program's agent may have taken the session or the process in between).
  std::function<void()> lost;
  // What the agent is registered for (every agent keeps it).
  PolkitSubject* subject = nullptr;
  // Where the listener's object is exported on the shared system bus
  // connection: a path of its own for each agent, since one connection
  // exports one object a path, and this program's agent for its session
  // and those for its helpers live side by side on it.
  std::string object_path;
  // Guards the registration against the watch, and, for a child, the
  // reaping that gives it back.
  std::mutex registration_lock;
  // Set once the first registration is in place; an owner that came before
  // then is handled right after it.
  bool registered_once = false;
  bool owner_came_early = false;
  // The authority's name on the system bus is watched on a thread of its
  // own, from before the first registration on.
  GMainContext* watch_context = nullptr;
  GMainLoop* watch_loop = nullptr;
  std::thread watch_thread;
  // For a child: a pidfd of it, to end it where the authority loses its
  // owner while it runs (such an authority forgot this agent, and another
  // program's registration for the child could come first); then whether
  // that happened. The agent never registers for that child again.
  int child_pidfd = -1;
  std::atomic<bool> authority_lost{false};
  // The authority's unique bus name once the registration for a child or
  // for this very process was in place: a restarted authority has another, so the bus itself says
  // whether the one registered with still serves, whether or not the
  // watch has run since (this program may have been stopped meanwhile).
  // For this very process, the restarted authority's name once the agent
  // registered again with it. Read from other threads (a key use reads it
  // as it starts) while the watch records a new one; shared, so a reader
  // handed out may outlive the agent.
  struct RegisteredAuthority {
    mutable std::mutex lock;
    std::string owner;
  };
  std::shared_ptr<RegisteredAuthority> registered_with = std::make_shared<RegisteredAuthority>();
  std::uint64_t before_reaping = 0;
  // The authentications asked or handed over and not yet answered: an
  // authority that left the bus withdraws none of them itself, and an agent
  // given back answers none of them any more. Each with its withdrawal flag,
  // whether it has ended, and how it ends on the thread the library asked it
  // on, whose loop goes with the registration it came through.
  struct OpenAuthentication {
    std::weak_ptr<std::atomic<bool>> withdrawn;
    std::shared_ptr<std::atomic<bool>> ended;
    GMainContext* context = nullptr;  // held
    std::function<void()> end;        // on that context: ends it, unanswered
  };
  std::mutex handed_lock;
  std::vector<std::shared_ptr<OpenAuthentication>> handed;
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
  // False once the attempt ended (`ended` then true); written on the
  // listener's thread.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> withdrawn = std::make_shared<std::atomic<bool>>(false);
};

void end_attempt(Attempt* attempt) {
  attempt->alive->store(false);
  attempt->ended->store(true);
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
  std::shared_ptr<std::atomic<bool>> alive;
  Attempt* attempt = nullptr;
  std::optional<SecretString> password;
};

gboolean deliver_reply(gpointer data) {
  auto* reply = static_cast<Reply*>(data);
  if (!reply->alive->load()) return G_SOURCE_REMOVE;  // withdrawn meanwhile: the answer goes nowhere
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
    // An attempt that ended meanwhile (withdrawn, or its agent given back,
    // whose loop may have gone with its registration) takes no answer: the
    // password is cleared here and now.
    if (!alive->load()) {
      delete reply;
    } else {
      g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, deliver_reply, reply,
                                 [](gpointer r) { delete static_cast<Reply*>(r); });
    }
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
  // Written on the listener's thread.
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> withdrawn = std::make_shared<std::atomic<bool>>(false);
};

void end_hand_over(const std::shared_ptr<HandOver>& hand_over, bool answered) {
  if (hand_over->ended->load()) return;
  hand_over->ended->store(true);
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

// Keeps an authentication with its agent until it is answered, with how it
// ends unanswered on this thread, the library's listener thread, where it
// was asked.
void hold_open(quillmarsh::platform::AuthenticationAgent::State& state,
               const std::shared_ptr<std::atomic<bool>>& withdrawn, std::shared_ptr<std::atomic<bool>> ended,
               std::function<void()> end) {
  using Open = quillmarsh::platform::AuthenticationAgent::State::OpenAuthentication;
  auto open = std::make_shared<Open>(Open{withdrawn, std::move(ended), g_main_context_ref_thread_default(), std::move(end)});
  std::lock_guard hold(state.handed_lock);
  std::erase_if(state.handed, [](const auto& held) {
    if (!held->ended->load()) return false;
    g_main_context_unref(held->context);
    return true;
  });
  state.handed.push_back(std::move(open));
}

void hand_authentication_over(GTask* task, GCancellable* cancellable, AuthenticationPrompt prompt, std::string cookie,
                              quillmarsh::platform::AuthenticationAgent::State& state) {
  auto hand_over = std::make_shared<HandOver>();
  hand_over->task = task;
  prompt.withdrawn = hand_over->withdrawn;
  hold_open(state, hand_over->withdrawn, hand_over->ended, [hand_over] { end_hand_over(hand_over, false); });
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
    // One that ended meanwhile (its agent given back, whose loop may have
    // gone with its registration) takes no answer.
    if (!hand_over->ended->load()) {
      g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, deliver_hand_over_end,
                                 new HandOverEnd{hand_over, answered},
                                 [](gpointer e) { delete static_cast<HandOverEnd*>(e); });
    }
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
  hold_open(*self->state, attempt->withdrawn, attempt->ended, [attempt, alive = attempt->alive] {
    if (!alive->load()) return;
    attempt->cancelled = true;
    polkit_agent_session_cancel(attempt->session);
    // Its session's completion ends it; one that the session does not
    // complete at once is ended here (its handlers go with it).
    if (alive->load()) end_attempt(attempt);
  });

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

namespace {

using State = AuthenticationAgent::State;

// Runs `work` on the loop of `context`, which runs, after whatever of
// `priority` or more waits there already, and returns once it ran; at once
// where this thread runs that loop.
void run_on(GMainContext* context, gint priority, const std::function<void()>& work) {
  if (g_main_context_is_owner(context)) {
    work();
    return;
  }
  // Shared with the source, which lets go of it only after the call
  // returned: the promise is never destroyed under its own set_value.
  struct Call {
    const std::function<void()>* work;
    std::promise<void> done;
  };
  auto call = std::make_shared<Call>(Call{&work, {}});
  auto finished = call->done.get_future();
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, priority);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto& c = **static_cast<std::shared_ptr<Call>*>(data);
        (*c.work)();
        c.done.set_value();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Call>(call), [](gpointer data) { delete static_cast<std::shared_ptr<Call>*>(data); });
  g_source_attach(source, context);
  g_source_unref(source);
  finished.wait();
}

// polkit's agent library keeps, for each registration, whether the
// authority still holds it, from the owner of the authority's name as its
// process-wide authority client sees it; a registration whose authority
// left is freed without an unregistration. That client follows the owner
// on the loop of the thread that first made it, and learns nothing where
// that loop does not run (a service runs none; the desktop's window thread
// may be busy): an agent freed after a restart then sent its
// unregistration to the authority that had left ("Error unregistering
// authentication agent"). So the client is made here, on a thread of its
// own whose loop runs for the program's life, and held so that it is never
// made elsewhere; and every registration is freed on that thread, after
// whatever owner change the bus told of before: freeing it never races the
// library's own handling of the owner, which runs there too.
//
// The client is the system bus's the process names as it is made, and the
// library's client and bus connection are one a process, shared by whoever
// holds them. Where that bus's connection has closed, or the process names
// another bus, once no agent of this program's holds the client any more
// (a test's private bus gone, another made for the next row), the client
// lets go of the library's client and connection and another is made for
// the bus there is: kept, every registration after would go to a bus that
// is gone. A program's system bus stays the same for its life.
class AuthorityClient {
 public:
  // The client every new registration goes through.
  static AuthorityClient& current() {
    static std::mutex lock;
    // Never destroyed: the library's registrations may be freed as the
    // program ends, and they use the client they were made through.
    static AuthorityClient* client = nullptr;
    std::lock_guard hold(lock);
    if (client != nullptr && client->stale()) {
      client->let_go();
      client = nullptr;
    }
    if (client == nullptr) client = new AuthorityClient;
    return *client;
  }

  // Has `seen(authority, pspec, data)` called on the client's thread each
  // time the authority's owner changes, after the library's own handlers
  // (which mark their registrations lost first); 0 without a client.
  unsigned long watch_owner(GCallback seen, gpointer data) {
    unsigned long id = 0;
    run([&] {
      if (authority_ != nullptr) id = g_signal_connect_after(authority_, "notify::owner", seen, data);
      if (id != 0) ++watches_;
    });
    return id;
  }
  // Undoes watch_owner: once this returns, `seen` is not called again.
  void forget_owner_watch(unsigned long id) {
    if (id == 0) return;
    run([&] {
      g_signal_handler_disconnect(authority_, id);
      --watches_;
    });
  }

  // Runs `work` on the client's thread after everything already queued
  // there, and returns once it ran.
  void run(const std::function<void()>& work) { run_on(context_, G_PRIORITY_DEFAULT_IDLE, work); }

 private:
  AuthorityClient() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    address_ = address != nullptr ? address : "";
    g_free(address);
    context_ = g_main_context_new();
    // Held by the thread too, so that it outlives the set_value that wakes
    // this constructor.
    auto made = std::make_shared<std::promise<void>>();
    auto ready = made->get_future();
    std::thread thread([this, made] {
      g_main_context_push_thread_default(context_);
      // Without a system bus there is no client; a registration then fails
      // as it would have. The connection is the library's shared one,
      // whose loss would otherwise end the whole program.
      bus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
      if (bus_ != nullptr) g_dbus_connection_set_exit_on_close(bus_, FALSE);
      authority_ = polkit_authority_get_sync(nullptr, nullptr);
      GMainLoop* loop = g_main_loop_new(context_, FALSE);
      made->set_value();
      g_main_loop_run(loop);
    });
    thread.detach();
    ready.wait();
  }

  // Whether the bus this client was made for is no longer the one to use,
  // and nothing of this program's holds the client (no watch of an agent's).
  bool stale() {
    bool idle = false;
    run([&] { idle = watches_ == 0; });
    if (!idle) return false;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    const bool moved = address == nullptr || address_ != address;
    g_free(address);
    return moved || bus_ == nullptr || g_dbus_connection_is_closed(bus_);
  }
  // Lets go of the library's client and connection, on this client's
  // thread, which goes on running for registrations made through it: the
  // next client the library makes is the bus's the process names then.
  void let_go() {
    run([&] {
      if (authority_ != nullptr) g_object_unref(std::exchange(authority_, nullptr));
      if (bus_ != nullptr) g_object_unref(std::exchange(bus_, nullptr));
    });
  }

  std::string address_;
  GMainContext* context_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  PolkitAuthority* authority_ = nullptr;
  int watches_ = 0;  // on the client's thread
};

// Every authentication the agent asked or handed over and that is not
// answered yet ends as withdrawn: the prompt that shows it closes.
void withdraw_open(State& state) {
  std::lock_guard hold(state.handed_lock);
  for (const auto& held : state.handed) {
    if (auto flag = held->withdrawn.lock()) flag->store(true);
  }
}

// Before a registration goes, and the library's listener thread with it:
// every authentication asked through it and not yet answered ends there,
// withdrawn and unanswered, so the library lets go of the authority's call
// (the answer goes to an authority that left, or is one it has withdrawn)
// instead of keeping it, and the bus connection it came on, for a loop that
// no longer runs.
void end_open(State& state) {
  std::vector<std::shared_ptr<State::OpenAuthentication>> open;
  {
    std::lock_guard hold(state.handed_lock);
    open.swap(state.handed);
  }
  for (const auto& held : open) {
    if (auto flag = held->withdrawn.lock()) flag->store(true);
    if (!held->ended->load()) run_on(held->context, G_PRIORITY_DEFAULT, held->end);
    g_main_context_unref(held->context);
  }
}

// Frees a registration, its open authentications ended first.
void free_registration(State& state, gpointer registration) {
  end_open(state);
  polkit_agent_listener_unregister(registration);
}

// Frees a registration on the authority client's thread (see above), once
// whatever the bus has sent of the authority's name by now has reached that
// thread: the bus answers a call on the connection after every message it
// sent there before, and the connection hands each on in order as it
// reads it. Without that, a program stopped across a restart and resumed
// could free a registration before it had read the authority's leaving.
// The agent's system bus connection is the one the client uses too.
void unregister(State& state) {
  (void)detail::polkit_authority_owner(state.system_bus);
  state.client->run([&state] {
    if (gpointer registration = std::exchange(state.registration, nullptr)) free_registration(state, registration);
  });
}

// Registers the agent's listener for its subject, on the authority client's
// thread too: the library registers a registration of its own again when
// the client sees an owner come while it is not registered, and one being
// made elsewhere at that moment (after a restart, or as the authority is
// started for the first registration) would be registered twice, the
// second refused as "already exists". Whether it was registered.
bool register_for(State& state, GError** error) {
  bool registered = false;
  state.client->run([&] {
    state.registration = polkit_agent_listener_register(state.listener, POLKIT_AGENT_REGISTER_FLAGS_RUN_IN_THREAD,
                                                        state.subject, state.object_path.c_str(), nullptr, error);
    registered = state.registration != nullptr;
  });
  return registered;
}

// The authority left the bus, as the authority client sees it: on its
// thread, after the library marked its registrations lost. The agent's
// registration goes with the authority here and now, before the client can
// see an owner come back: kept, the library would register it again by
// itself as the authority returns, beside the one the watch makes anew (or,
// for a child, the one it never makes), and whichever of the two the
// authority then asked, freeing the other could withdraw that very
// authentication. Freed once the library knows the authority is gone, it
// sends nothing to the authority that left.
void on_client_saw_owner(GObject* authority, GParamSpec*, gpointer data) {
  gchar* owner = polkit_authority_get_owner(POLKIT_AUTHORITY(authority));
  const bool gone = owner == nullptr;
  g_free(owner);
  if (!gone) return;
  auto* state = static_cast<State*>(data);
  if (gpointer registration = std::exchange(state->registration, nullptr)) free_registration(*state, registration);
}

// Whether the child's process is still running (not yet ended).
bool child_runs(const State& state) {
  if (state.child_pidfd < 0) return false;
  pollfd p{state.child_pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// The authority this agent's child was registered with lost its owner. A
// restarted authority has forgotten the registration, and another program
// of the person's may register for the child before anyone else as it comes
// back: a child still running is ended, so nothing it would ask is asked of
// that program, and the agent never registers for it again.
void end_child_for_a_lost_authority(State& state) {
  // Told whether or not the child still runs: this program may have been
  // stopped from the registration until the child ended, and what the child
  // answered then may have been approved by whoever registered with the
  // authority as it came back.
  state.authority_lost.store(true);
  if (!child_runs(state)) return;
  (void)linux_impl::pidfd_send_signal(state.child_pidfd, SIGKILL);
}

// The unique name that owns the authority's name on the bus now; empty when
// none does or the bus cannot say.
std::string authority_owner_now(GDBusConnection* bus) { return detail::polkit_authority_owner(bus); }

std::string recorded_owner(const State::RegisteredAuthority& registered) {
  std::lock_guard hold(registered.lock);
  return registered.owner;
}

void record_owner(State::RegisteredAuthority& registered, std::string owner) {
  std::lock_guard hold(registered.lock);
  registered.owner = std::move(owner);
}

// Registers again for the agent's subject with an authority that came back;
// tells `lost` where that fails. Under the registration lock.
bool register_again(State& state) {
  // The old registration is the forgotten authority's (already freed where
  // the client saw the authority leave); its object goes before the new one
  // is exported in its place.
  unregister(state);
  GError* error = nullptr;
  const bool registered = register_for(state, &error);
  g_clear_error(&error);
  return registered;
}

// The authority's name changed hands: it left the bus (it ended, or
// restarted), or it has a new owner.
void on_authority_owner(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
  auto* state = static_cast<State*>(data);
  const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  if (old_owner != nullptr && *old_owner != '\0') {
    // Gone: an authority that ended withdraws nothing and will take no
    // answer, so every authentication asked or handed over ends as
    // withdrawn (the desktop's prompt closes; the check it belonged to has
    // already failed). Nothing asks meanwhile.
    withdraw_open(*state);
    // Its registration went with the authority on the client's thread
    // (on_client_saw_owner).
    if (state->holds == State::Holds::child) end_child_for_a_lost_authority(*state);
  }
  // A child's agent never registers again: another program's registration
  // for the child may come first as the authority returns, and the child
  // was ended above as the authority left (an ended child asks nothing
  // more, whoever is registered for it).
  if (new_owner == nullptr || *new_owner == '\0' || state->holds == State::Holds::child) return;
  bool registered = false;
  {
    std::lock_guard hold(state->registration_lock);
    if (!state->registered_once) {
      // The first registration is still under way: it is made again once
      // it is in place, as it may have reached the authority that left.
      state->owner_came_early = true;
      return;
    }
    registered = register_again(*state);
    if (registered && state->holds == State::Holds::own_process) {
      // The registration went to whoever owned the authority's name as it
      // was made. Where the bus still names the owner this signal told of,
      // that owner had the name throughout (a unique name is never given
      // again), so it is the authority registered with, and the uses that
      // start from now on name it. Otherwise the old name stays, refused by
      // the guard, and the signal for the owner after decides.
      if (authority_owner_now(state->system_bus) == new_owner) record_owner(*state->registered_with, new_owner);
    }
  }
  // Told lost only where the authority that refused still owns the name:
  // then another program's agent came first (or it takes none of ours). One
  // that left again before it answered (a restart soon after another)
  // refused nothing: the signal of the owner after it, already on its way,
  // has the agent register with that one.
  if (!registered && state->lost && authority_owner_now(state->system_bus) == new_owner) state->lost();
}

// The watch runs its own loop; it is there, subscribed, once this returns.
void watch_the_authority(State* state) {
  state->watch_context = g_main_context_new();
  state->watch_loop = g_main_loop_new(state->watch_context, FALSE);
  // Held by the loop's first source until it has told: the caller may go
  // on, and drop its future, as soon as the loop says it runs.
  auto running = new std::promise<void>;
  auto ready = running->get_future();
  state->watch_thread = std::thread([state, running] {
    g_main_context_push_thread_default(state->watch_context);
    const guint subscription = g_dbus_connection_signal_subscribe(
        state->system_bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        "org.freedesktop.PolicyKit1", G_DBUS_SIGNAL_FLAGS_NONE, on_authority_owner, state, nullptr);
    // Told from inside the running loop: a quit asked before the loop runs
    // would be lost, and the loop would then run for ever.
    GSource* started = g_idle_source_new();
    g_source_set_callback(
        started,
        [](gpointer promise) -> gboolean {
          static_cast<std::promise<void>*>(promise)->set_value();
          return G_SOURCE_REMOVE;
        },
        running, [](gpointer promise) { delete static_cast<std::promise<void>*>(promise); });
    g_source_attach(started, state->watch_context);
    g_source_unref(started);
    g_main_loop_run(state->watch_loop);
    g_dbus_connection_signal_unsubscribe(state->system_bus, subscription);
    g_main_context_pop_thread_default(state->watch_context);
  });
  ready.wait();
}

// Ends the watch, and the registration with it (one made again after the
// authority restarted was made on the watch's thread); the watch's context
// then runs whatever its subscription left to free.
void stop_watching(State& state) {
  if (state.watch_loop == nullptr) return;
  g_main_loop_quit(state.watch_loop);
  if (state.watch_thread.joinable()) state.watch_thread.join();
  {
    std::lock_guard hold(state.registration_lock);
    unregister(state);
  }
  while (g_main_context_iteration(state.watch_context, FALSE)) {
  }
  g_main_loop_unref(state.watch_loop);
  g_main_context_unref(state.watch_context);
  state.watch_loop = nullptr;
  state.watch_context = nullptr;
}

// Gives the registration back; an agent given back answers nothing more.
void give_back(State& state) {
  {
    std::lock_guard hold(state.registration_lock);
    unregister(state);
  }
  withdraw_open(state);
}

void release(State& state) {
  if (state.before_reaping != 0) linux_impl::forget_before_reaping(std::exchange(state.before_reaping, 0));
  stop_watching(state);
  // Unregisters and stops the listener's thread before the state goes.
  give_back(state);
  if (state.client != nullptr) state.client->forget_owner_watch(std::exchange(state.owner_watch, 0));
  if (state.subject != nullptr) g_object_unref(std::exchange(state.subject, nullptr));
  if (state.listener != nullptr) {
    reinterpret_cast<QuillmarshAgentListener*>(state.listener)->state = nullptr;
    g_object_unref(std::exchange(state.listener, nullptr));
  }
  if (state.system_bus != nullptr) g_object_unref(std::exchange(state.system_bus, nullptr));
  if (state.child_pidfd >= 0) ::close(std::exchange(state.child_pidfd, -1));
}

// Registers a listener for the process `process` (a child of this program,
// or this very process), or where none is given for this process's login
// session (else this process itself), with the authority's name watched
// from before the registration on.
PlatformResult<std::unique_ptr<State>> register_listener(std::unique_ptr<State> state, std::optional<int> process) {
  GError* error = nullptr;
  // The library's authority client, made where it follows the authority's
  // owner, before any registration could make it elsewhere, and made again
  // for the bus there is where the one it was made for has gone.
  state->client = &AuthorityClient::current();
  // The listener and the authority use GLib's shared system bus connection,
  // whose loss would otherwise end the whole program.
  state->system_bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (state->system_bus == nullptr) {
    g_clear_error(&error);
    return platform_failure(PlatformErrc::not_found);
  }
  g_dbus_connection_set_exit_on_close(state->system_bus, FALSE);

  if (process) {
    // Its start time is read now, while it waits for its start (or, for
    // this process, while it runs): the registration is for that one process.
    state->subject = polkit_unix_process_new_for_owner(static_cast<gint>(*process), 0, static_cast<gint>(::getuid()));
  } else {
    state->subject = polkit_unix_session_new_for_process_sync(static_cast<gint>(::getpid()), nullptr, &error);
    if (state->subject == nullptr) {
      g_clear_error(&error);
      state->subject =
          polkit_unix_process_new_for_owner(static_cast<gint>(::getpid()), 0, static_cast<gint>(::getuid()));
    }
  }
  if (state->holds == State::Holds::child) {
    // The caller's own unreaped child: its pid names it until it is reaped.
    state->child_pidfd = linux_impl::pidfd_open(static_cast<pid_t>(*process));
    if (state->child_pidfd < 0) {
      release(*state);
      return platform_failure(PlatformErrc::not_found);
    }
  }
  state->listener = POLKIT_AGENT_LISTENER(g_object_new(quillmarsh_agent_listener_get_type(), nullptr));
  reinterpret_cast<QuillmarshAgentListener*>(state->listener)->state = state.get();
  static std::atomic<std::uint64_t> next_agent{0};
  state->object_path = "/com/tarnwick/desktop/quillmarsh/AuthenticationAgent" + std::to_string(next_agent++);
  // Watched before the registration goes: the bus delivers the authority's
  // leaving after the watch's subscription, which goes first on the same
  // connection, so no owner the registration may have reached leaves unseen.
  watch_the_authority(state.get());
  // And as the library's client sees it, where the registration goes as the
  // authority leaves.
  state->owner_watch = state->client->watch_owner(G_CALLBACK(on_client_saw_owner), state.get());
  bool taken = false;
  bool came_early = false;
  bool registered = false;
  {
    std::lock_guard hold(state->registration_lock);
    registered = register_for(*state, &error);
    if (!registered) {
      // The authority answers most refusals alike; for a process, only its
      // own words say that another agent holds it (a child that already
      // ended is refused too, and is no one else's).
      taken = error != nullptr && error->domain == POLKIT_ERROR && error->code == POLKIT_ERROR_FAILED &&
              (!process || std::string_view(error->message).find("already exists") != std::string_view::npos);
    } else {
      state->registered_once = true;
      came_early = std::exchange(state->owner_came_early, false);
      if (came_early && !register_again(*state)) {
        // Taken in between: as a refusal of the first registration.
        taken = true;
        registered = false;
      }
    }
    if (registered && state->holds != State::Holds::session) {
      // Read after the registration: an owner that changed in between is
      // one the watch, subscribed before it, tells of. Read under the
      // registration's lock, so what the watch records once it registered
      // again comes after it.
      std::string owner = authority_owner_now(state->system_bus);
      if (owner.empty()) state->authority_lost.store(true);
      record_owner(*state->registered_with, std::move(owner));
    }
    g_clear_error(&error);
  }
  if (!registered) {
    release(*state);
    return platform_failure(taken ? PlatformErrc::busy : PlatformErrc::not_found);
  }
  return state;
}

// Whether the helpers this program starts may begin where this program's
// agent cannot register for them for a cause of its own: only
// set_child_approval_asker decides it, from where their keys live.
enum class ChildApprovals {
  asked_where_reachable,   // no key guard: nothing they use asks the authority
  asked_by_the_authority,  // the key guard's keys, or unknown ones
};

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

AuthenticationAgent::AuthenticationAgent(std::unique_ptr<State> state) : state_(std::move(state)) {}

AuthenticationAgent::~AuthenticationAgent() {
  if (state_) release(*state_);
}

std::string AuthenticationAgent::authority_owner() const {
  return state_ ? recorded_owner(*state_->registered_with) : std::string();
}

std::function<std::string()> AuthenticationAgent::authority_owner_reader() const {
  if (!state_) return [] { return std::string(); };
  return [registered = state_->registered_with] { return recorded_owner(*registered); };
}

std::string approval_authority_now() {
  // On the bus the registration that follows goes to (a client left on a
  // bus that has gone would keep its connection the shared one).
  (void)AuthorityClient::current();
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (bus == nullptr) return {};
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  std::string owner = authority_owner_now(bus);
  if (owner.empty()) {
    // An authority the bus starts on demand (as Debian's polkitd is) is
    // started now, as the agent's registration would start it: its name is
    // the one the registration then meets.
    GVariant* started = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "StartServiceByName",
                                                    g_variant_new("(su)", "org.freedesktop.PolicyKit1", 0u),
                                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, nullptr);
    if (started != nullptr) {
      g_variant_unref(started);
      owner = authority_owner_now(bus);
    }
  }
  g_object_unref(bus);
  return owner;
}

bool AuthenticationAgent::authority_lost() const {
  if (!state_) return false;
  if (state_->authority_lost.load()) return true;
  if (state_->holds == State::Holds::session) return false;
  // The watch may not have run yet (this program was stopped until its
  // child ended, or across the authority's restart): the bus says whether the authority registered with
  // still owns its name.
  return authority_owner_now(state_->system_bus) != recorded_owner(*state_->registered_with);
}

PlatformResult<std::unique_ptr<AuthenticationAgent>> AuthenticationAgent::start(PasswordAsker ask,
                                                                                std::function<void()> lost) {
  auto state = std::make_unique<State>();
  state->holds = State::Holds::session;
  state->ask = std::move(ask);
  state->lost = std::move(lost);
  auto registered = register_listener(std::move(state), std::nullopt);
  if (!registered) return unexpected(registered.error());
  return std::unique_ptr<AuthenticationAgent>(new AuthenticationAgent(std::move(*registered)));
}

PlatformResult<std::unique_ptr<AuthenticationAgent>> AuthenticationAgent::start_for_child(int pid, PasswordAsker ask) {
  if (pid <= 0) return platform_failure(PlatformErrc::invalid_argument);
  auto state = std::make_unique<State>();
  state->holds = State::Holds::child;
  state->ask = std::move(ask);
  auto registered = register_listener(std::move(state), pid);
  if (!registered) return unexpected(registered.error());
  State* held = registered->get();
  // Given back once the child has ended, while its process is still there
  // to be named: the authority refuses to give back an agent of a process
  // it can no longer find ("Cannot determine user of subject") and would
  // keep it until this program's bus connection closes.
  held->before_reaping = linux_impl::run_before_reaping(static_cast<pid_t>(pid), [held] { give_back(*held); });
  return std::unique_ptr<AuthenticationAgent>(new AuthenticationAgent(std::move(*registered)));
}

PlatformResult<std::unique_ptr<AuthenticationAgent>> AuthenticationAgent::start_for_own_process(
    AuthenticationHandOver hand_over, std::function<void()> lost) {
  if (!hand_over) return platform_failure(PlatformErrc::invalid_argument);
  auto state = std::make_unique<State>();
  state->holds = State::Holds::own_process;
  state->hand_over = std::move(hand_over);
  state->lost = std::move(lost);
  // A process subject of this very process: like a starter's for its child,
  // refused only because another program's agent holds it already.
  auto registered = register_listener(std::move(state), static_cast<int>(::getpid()));
  if (!registered) return unexpected(registered.error());
  return std::unique_ptr<AuthenticationAgent>(new AuthenticationAgent(std::move(*registered)));
}

void set_child_approval_asker(PasswordAsker ask, const std::optional<KeyStorageSettings>& helpers_keys) {
  const ChildApprovals approvals = helpers_keys && helpers_keys->key_guard_socket.empty()
                                       ? ChildApprovals::asked_where_reachable
                                       : ChildApprovals::asked_by_the_authority;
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
