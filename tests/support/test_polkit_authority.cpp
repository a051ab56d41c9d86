/*
 * Plays polkitd for a test on a private message bus, beside a small login manager that places
 * processes in sessions. Calls arrive on the authority's own thread in on_call, which passes agent
 * traffic to on_agent_call and settles a check by script, callback or registered agent. A check
 * given to an agent waits in State::pending until the agent's BeginAuthentication returns, and
 * succeeds only if root reported the right user before that. The test's threads share State with
 * that thread under its lock, which is released while a test's callback runs. An impostor
 * authority and a test agent each serve from a similar thread.
 */
#include "tests/support/test_polkit_authority.hpp"

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <fstream>
#include <future>
#include <sstream>
#include <utility>

#include "quillmarsh/platform/authentication_agent.hpp"
#include "quillmarsh/platform/key_guard.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::testing {

// Held by shared_ptr: the authority's thread and replies still queued keep it alive along with the
// TestPolkitAuthority.
struct TestPolkitAuthority::State {
  // Not recursive. Functions described as running with the lock held must not take it again, and
  // test callbacks run without it because they may call the authority's own methods.
  mutable std::mutex lock;
  // The script, used up from the front, one entry for each check. It comes before both callbacks;
  // they are asked only once it is empty.
  std::deque<Answer> answers;
  // Checks in order of arrival, including one whose subject ended the authority.
  std::vector<Check> checks;
  // Ids of the cancel calls received, whether or not a check was waiting under them.
  std::vector<std::string> cancelled;
  std::map<std::string, GDBusMethodInvocation*> silent;  // cancellation id → unanswered check
  // Decides a check while it runs, on the authority's thread; asked when the script is empty and
  // no later callback is set.
  std::function<TestPolkitAuthority::Answer(const TestPolkitAuthority::Check&)> answerer;
  // Comes before answerer. It is given a Reply that may be used after it has returned, from
  // another thread too.
  std::function<void(const TestPolkitAuthority::Check&, TestPolkitAuthority::Reply)> later;
  // Set under the lock once the loop has ended: a later reply finds no
  // context to answer on.
  bool stopped = false;
  // Weak, so that the state does not keep itself alive; later_reply copies it into the replies it
  // makes.
  std::weak_ptr<State> self;
  // Made on the authority's thread before start() returns, and released there after the loop has
  // ended.
  GMainContext* context = nullptr;
  // Null tells the destructor that no thread is left to be stopped.
  GMainLoop* loop = nullptr;
  // Besides serving the login manager, this connection asks the bus who a caller is.
  GDBusConnection* connection = nullptr;
  // The connection that owns the authority's name and serves its object:
  // `connection` until the first restart, then a new one for each restart
  // (a restarted polkitd is a new process with another unique name), while
  // `connection` keeps the login manager. Changed on the authority's own
  // thread, with the lock held.
  GDBusConnection* authority_connection = nullptr;
  // The object's registration id, valid on authority_connection only; a restart needs the pair to
  // unregister it.
  guint authority_object = 0;
  // Authentication agents, and the checks waiting on one (by cookie).
  std::vector<TestPolkitAuthority::Agent> agents;
  // Registrations and unregistrations in order of arrival, noted before they are judged, so
  // refused ones are here too.
  std::vector<TestPolkitAuthority::AgentCall> agent_calls;
  // One check in an agent's hands. Its invocation may be answered just once, so each path that
  // answers it also drops the entry.
  struct Pending {
    GDBusMethodInvocation* check = nullptr;
    // The user the agent was told to authenticate; a response that names another is refused.
    std::uint32_t uid = 0;
    // Set by an accepted response. It does not answer the check yet: that happens when
    // BeginAuthentication returns.
    bool responded = false;
    std::string agent_sender, agent_path, cancellation_id;
  };
  std::map<std::string, Pending> pending;
  // Cookie and named uid of each agent response, refused ones included; the uid is UINT32_MAX
  // where the identity gave none.
  std::vector<std::pair<std::string, std::uint32_t>> responses;
  // Not reset by a restart, so a cookie from before it cannot match a newer check.
  std::uint64_t next_cookie = 0;
  // The login manager's stand-in: pid → (session id, its user).
  std::map<std::uint32_t, std::pair<std::string, std::uint32_t>> sessions;
  // The login manager's name stays off the bus until the first place_in_session, so a test without
  // sessions finds no owner for it.
  bool login_named = false;
  // Makes each session lookup by pid fail with AccessDenied, even for a process that was placed.
  bool sessions_fail = false;
  // Set once a check named a session: polkitd ends there, and so does this.
  bool ended = false;
  // The next registration for a process (that pid's, where one is named)
  // finds another program's agent there.
  std::optional<std::uint32_t> take_next_process;
  // Accepts an agent for a process only from that process itself, judged by the pid the bus
  // reports for the sender.
  bool refuse_other_processes = false;
  // The next registration for that process is not answered: the authority
  // restarts instead. The bus's address, to restart on.
  std::optional<std::uint32_t> restart_at_registration;
  std::string address;
};

namespace {

// GDBus holds calls against this description: an unlisted method or arguments of other types get
// an error before on_call runs. The g_variant_get formats in the handlers rely on that, so a
// signature changed here has to change there too. The impostor serves the same interface.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.PolicyKit1.Authority">
    <method name="CheckAuthorization">
      <arg type="(sa{sv})" name="subject" direction="in"/>
      <arg type="s" name="action_id" direction="in"/>
      <arg type="a{ss}" name="details" direction="in"/>
      <arg type="u" name="flags" direction="in"/>
      <arg type="s" name="cancellation_id" direction="in"/>
      <arg type="(bba{ss})" name="result" direction="out"/>
    </method>
    <method name="CancelCheckAuthorization">
      <arg type="s" name="cancellation_id" direction="in"/>
    </method>
    <method name="RegisterAuthenticationAgent">
      <arg type="(sa{sv})" name="subject" direction="in"/>
      <arg type="s" name="locale" direction="in"/>
      <arg type="s" name="object_path" direction="in"/>
    </method>
    <method name="RegisterAuthenticationAgentWithOptions">
      <arg type="(sa{sv})" name="subject" direction="in"/>
      <arg type="s" name="locale" direction="in"/>
      <arg type="s" name="object_path" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
    </method>
    <method name="UnregisterAuthenticationAgent">
      <arg type="(sa{sv})" name="subject" direction="in"/>
      <arg type="s" name="object_path" direction="in"/>
    </method>
    <method name="AuthenticationAgentResponse">
      <arg type="s" name="cookie" direction="in"/>
      <arg type="(sa{sv})" name="identity" direction="in"/>
    </method>
    <method name="AuthenticationAgentResponse2">
      <arg type="u" name="uid" direction="in"/>
      <arg type="s" name="cookie" direction="in"/>
      <arg type="(sa{sv})" name="identity" direction="in"/>
    </method>
  </interface>
</node>)xml";

// The Manager interface is served at one fixed object, the Session interface below kSessionPaths
// for the placed sessions. The User property pairs the uid with the path of the user's object.
constexpr const char* kLoginIntrospection = R"xml(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="GetSessionByPID">
      <arg type="u" name="pid" direction="in"/>
      <arg type="o" name="object_path" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.login1.Session">
    <property name="Id" type="s" access="read"/>
    <property name="User" type="(uo)" access="read"/>
  </interface>
</node>)xml";
constexpr const char* kSessionPaths = "/org/freedesktop/login1/session";

GDBusNodeInfo* login_info() {
  // Parsed once and not released, because the interface lookups hand out pointers into it.
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kLoginIntrospection, nullptr);
  return info;
}

// A session's object below kSessionPaths: every byte of its id as "_" and
// two hex digits, as logind writes an id that starts with a digit.
std::string session_node(const std::string& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string node;
  // The unsigned type matters for bytes above 0x7F, which would otherwise give a negative index.
  // The id c2 becomes _63_32.
  for (unsigned char c : id) {
    node.push_back('_');
    node.push_back(kHex[c >> 4]);
    node.push_back(kHex[c & 0xF]);
  }
  return node;
}

// The reply to a check: authorized, challenge, details. The outer parentheses are the method's
// list of results, the inner ones its single struct. Challenge is FALSE here; the reply that sets
// it is built in ask_agent. The value returned is floating, and the invocation it is given to
// takes it over.
GVariant* result(bool authorized, bool dismissed) {
  GVariantBuilder details;
  g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
  // This detail is what sets a prompt the person closed apart from a plain refusal.
  if (dismissed) g_variant_builder_add(&details, "{ss}", "polkit.dismissed", "true");
  return g_variant_new("((bba{ss}))", authorized, FALSE, &details);
}

bool on_agent_call(TestPolkitAuthority::State* state, const gchar* sender, std::string_view method,
                   GVariant* parameters, GDBusMethodInvocation* invocation);
// Either answers the check at once, when no agent fits, or files it under a new cookie and calls
// the agent without waiting for it.
void ask_agent(TestPolkitAuthority::State* state, const TestPolkitAuthority::Check& check,
               GDBusMethodInvocation* invocation);
// True when a check with that cancellation id was waiting on an agent and has now been answered.
bool cancel_agent_check(TestPolkitAuthority::State* state, const std::string& cancellation_id);

// The authority's end as polkitd's abort looks from its callers' side.
void end_authority(TestPolkitAuthority::State* state, GDBusMethodInvocation* invocation) {
  // Stays set: running() turns false and restart() refuses from here on.
  state->ended = true;
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NoReply",
                                             "Message recipient disconnected from message bus without replying");
  // Checks waiting on an agent or left silent lose their authority as well, so their callers get
  // the same error as the one that ended it.
  for (auto& [cookie, pending] : state->pending)
    g_dbus_method_invocation_return_dbus_error(pending.check, "org.freedesktop.DBus.Error.NoReply",
                                               "Message recipient disconnected from message bus without replying");
  state->pending.clear();
  for (auto& [id, silent] : state->silent)
    g_dbus_method_invocation_return_dbus_error(silent, "org.freedesktop.DBus.Error.NoReply",
                                               "Message recipient disconnected from message bus without replying");
  state->silent.clear();
  state->agents.clear();
  // Sent without waiting for the answer, since the state's lock is held here. The object stays
  // registered, but callers that use the well-known name no longer reach it.
  g_dbus_connection_call(state->authority_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "ReleaseName", g_variant_new("(s)", "org.freedesktop.PolicyKit1"), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
}

// Needs the state's lock, because the silent and ask_agent answers change shared tables.
void answer_check(TestPolkitAuthority::State* state, const TestPolkitAuthority::Check& check,
                  GDBusMethodInvocation* invocation, TestPolkitAuthority::Answer answer);

// The reply of a check answered later: queued to the authority's own
// thread, which answers the call there, once.
TestPolkitAuthority::Reply later_reply(TestPolkitAuthority::State* state, GDBusMethodInvocation* invocation,
                                       const TestPolkitAuthority::Check& check);

// Runs on the authority's thread, where the object was registered. Agent methods are tried first
// and the cancel second, so that what remains can only be CheckAuthorization, whose arguments the
// rest unpacks.
void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<TestPolkitAuthority::State*>(data);
  if (on_agent_call(state, sender, method, parameters, invocation)) return;
  if (std::string_view(method) == "CancelCheckAuthorization") {
    const gchar* id = nullptr;
    g_variant_get(parameters, "(&s)", &id);
    std::lock_guard hold(state->lock);
    state->cancelled.emplace_back(id);
    // A silent check gets its answer from its own cancellation. A check that waits on an agent is
    // looked for next, and an id that fits neither is only recorded: the cancel call succeeds all
    // the same.
    if (auto it = state->silent.find(id); it != state->silent.end()) {
      g_dbus_method_invocation_return_dbus_error(it->second, "org.freedesktop.PolicyKit1.Error.Cancelled",
                                                 "The authorization check was cancelled");
      // The answer used up the invocation, so the entry must not be found again.
      state->silent.erase(it);
    }
    cancel_agent_check(state, id);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  TestPolkitAuthority::Check check;
  const gchar *kind = nullptr, *action = nullptr, *cancellation = nullptr;
  GVariant *subject_details = nullptr, *details = nullptr;
  // The formats with & borrow strings that live as long as the parameters; those with @ hand out
  // references, which are released below.
  g_variant_get(parameters, "((&s@a{sv})&s@a{ss}u&s)", &kind, &subject_details, &action, &details, &check.flags,
                &cancellation);
  check.subject_kind = kind;
  check.action_id = action;
  check.cancellation_id = cancellation;
  // A key that is missing or of another type leaves the field as it was. The uid is a signed
  // integer in a subject, unlike in an identity, where it is unsigned.
  g_variant_lookup(subject_details, "pid", "u", &check.pid);
  g_variant_lookup(subject_details, "start-time", "t", &check.start_time);
  g_variant_lookup(subject_details, "uid", "i", &check.uid);
  if (const gchar* session = nullptr; g_variant_lookup(subject_details, "session-id", "&s", &session)) {
    // Copied, because the borrowed string goes away with subject_details.
    check.session_id = session;
  }
  GVariantIter it;
  g_variant_iter_init(&it, details);
  const gchar *key = nullptr, *value = nullptr;
  while (g_variant_iter_next(&it, "{&s&s}", &key, &value)) check.details.emplace(key, value);
  g_variant_unref(subject_details);
  g_variant_unref(details);

  using Answer = TestPolkitAuthority::Answer;
  // A unique_lock, since it has to be let go around the test's callbacks.
  std::unique_lock hold(state->lock);
  // Recorded before it is answered, so a caller that has its answer will find the check in
  // checks().
  state->checks.push_back(check);
  if (check.subject_kind != "unix-process") {
    // polkitd 122 asserts on any other subject of a check (a session's
    // above all: "polkit_backend_session_monitor_get_session_for_subject:
    // assertion failed: (process != NULL)") and ends: its caller sees the
    // authority leave the bus without answering, and nobody after it finds
    // an authority there.
    end_authority(state, invocation);
    return;
  }
  // What a check gets when neither the script nor a callback decides.
  Answer answer = Answer::refuse;
  if (state->answers.empty() && state->later) {
    // Copied under the lock, so that replacing the callback meanwhile does not destroy the
    // function being run.
    auto later = state->later;
    // The callback may reply at once. On this thread that reply runs inside the call and takes the
    // lock, which would deadlock if it were still held.
    hold.unlock();
    later(check, later_reply(state, invocation, check));
    return;
  }
  if (!state->answers.empty()) {
    // With a script of refuse and authorize, the first check is refused, the second authorized,
    // and the third goes to a callback or is refused.
    answer = state->answers.front();
    state->answers.pop_front();
  } else if (state->answerer) {
    auto answerer = state->answerer;
    hold.unlock();
    // This thread serves nothing else until the answerer returns, so an answerer must not wait for
    // a bus call to this same authority.
    answer = answerer(check);
    // Taken again because answer_check changes the shared tables.
    hold.lock();
  }
  answer_check(state, check, invocation, answer);
}

void answer_check(TestPolkitAuthority::State* state, const TestPolkitAuthority::Check& check,
                  GDBusMethodInvocation* invocation, TestPolkitAuthority::Answer answer) {
  using Answer = TestPolkitAuthority::Answer;
  switch (answer) {
    case Answer::authorize: g_dbus_method_invocation_return_value(invocation, result(true, false)); break;
    case Answer::refuse: g_dbus_method_invocation_return_value(invocation, result(false, false)); break;
    // Not authorized, as with refuse, but with the detail that says the prompt was dismissed.
    case Answer::dismiss: g_dbus_method_invocation_return_value(invocation, result(false, true)); break;
    // Answered as an error, not as a result, which is how a client sees a cancelled
    // authentication.
    case Answer::cancelled:
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.PolicyKit1.Error.Cancelled",
                                                 "Authentication was cancelled");
      break;
    // Kept unanswered under its cancellation id, until a cancel with that id or the authority's
    // end answers it.
    case Answer::silent: state->silent.emplace(check.cancellation_id, invocation); break;
    case Answer::ask_agent: ask_agent(state, check, invocation); break;
  }
}

// The function returned may be copied and called from any thread; the first call decides and later
// ones do nothing. It also does nothing once the authority is gone. The check is captured by
// value, since the caller's is a local variable.
TestPolkitAuthority::Reply later_reply(TestPolkitAuthority::State* state, GDBusMethodInvocation* invocation,
                                       const TestPolkitAuthority::Check& check) {
  using State = TestPolkitAuthority::State;
  // Travels to the authority's thread; its shared_ptr keeps the state alive until the queued
  // function has run or been dropped.
  struct Queued {
    std::shared_ptr<State> state;
    GDBusMethodInvocation* invocation;
    TestPolkitAuthority::Check check;
    TestPolkitAuthority::Answer answer;
  };
  // Shared through a pointer because a std::function is copied freely: the copies of one reply
  // must see the same flag.
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [weak = state->self, invocation, check, once](TestPolkitAuthority::Answer answer) {
    // The exchange lets one of two racing callers through, as only one can get false back.
    if (once->exchange(true)) return;
    // The reply holds the state weakly, so a test that keeps a reply does not keep the authority's
    // state alive.
    auto held = weak.lock();
    if (!held) return;
    GMainContext* context = nullptr;
    {
      std::lock_guard hold(held->lock);
      // The thread sets stopped under this lock before it lets go of the context, so a context
      // found while stopped is false is still there to be referenced.
      if (held->stopped) return;
      // Kept alive past the authority's end, for a reply that races it.
      context = g_main_context_ref(held->context);
    }
    // Runs the function at once when the caller is already on the authority's thread and queues it
    // otherwise. The lock taken above is released by now, because the function takes it itself.
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* queued = static_cast<Queued*>(data);
          std::lock_guard hold(queued->state->lock);
          answer_check(queued->state.get(), queued->check, queued->invocation, queued->answer);
          return G_SOURCE_REMOVE;
        },
        new Queued{held, invocation, check, answer}, [](gpointer data) { delete static_cast<Queued*>(data); });
    g_main_context_unref(context);
  };
}

// ---- the login manager -----------------------------------------------------------

void on_login_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<TestPolkitAuthority::State*>(data);
  if (std::string_view(method) != "GetSessionByPID") {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "Unknown method");
    return;
  }
  guint32 pid = 0;
  g_variant_get(parameters, "(u)", &pid);
  std::lock_guard hold(state->lock);
  // Comes before the table is looked at, so that sessions placed earlier fail too.
  if (state->sessions_fail) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied", "Access denied");
    return;
  }
  const auto placed = state->sessions.find(pid);
  if (placed == state->sessions.end()) {
    // The error name logind uses for a process outside any session, which lets a client tell this
    // case from a failed lookup.
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.login1.NoSessionForPID",
                                               "PID does not belong to any known session");
    return;
  }
  // A process placed in session 2 gets the path /org/freedesktop/login1/session/_32.
  const std::string path = std::string(kSessionPaths) + "/" + session_node(placed->second.first);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
}

// GDBus asks here for each property read. The session is found through the path's last part, and
// an unknown one must set the error along with the null, which is how GDBus tells failure.
GVariant* get_session_property(GDBusConnection*, const gchar*, const gchar* object_path, const gchar*,
                               const gchar* property, GError** error, gpointer data) {
  auto* state = static_cast<TestPolkitAuthority::State*>(data);
  const std::string_view path(object_path);
  const std::string node(path.substr(path.rfind('/') + 1));
  std::lock_guard hold(state->lock);
  for (const auto& [pid, session] : state->sessions) {
    // The ids are encoded and then compared, so no decoding is needed. Processes in one session
    // share its id; the entry with the lowest pid supplies the user.
    if (session_node(session.first) != node) continue;
    // The interface lists two readable properties, so whatever is not Id is User.
    if (std::string_view(property) == "Id") return g_variant_new_string(session.first.c_str());
    // User 1000 gives /org/freedesktop/login1/user/_1000.
    const std::string user_path = "/org/freedesktop/login1/user/_" + std::to_string(session.second);
    return g_variant_new("(uo)", session.second, user_path.c_str());
  }
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "No such session");
  return nullptr;
}

GDBusInterfaceInfo** introspect_session(GDBusConnection*, const gchar*, const gchar*, const gchar* node, gpointer) {
  GPtrArray* interfaces = g_ptr_array_new();
  // GDBus passes a null node for the root of the subtree, which carries no interface of its own.
  if (node != nullptr) {
    // GDBus releases the references and the array it is given, hence the extra reference on the
    // shared description.
    g_ptr_array_add(interfaces,
                    g_dbus_interface_info_ref(g_dbus_node_info_lookup_interface(login_info(), "org.freedesktop.login1.Session")));
  }
  g_ptr_array_add(interfaces, nullptr);
  // Gives up the array's wrapper but keeps its null-terminated storage, which now belongs to
  // GDBus.
  return reinterpret_cast<GDBusInterfaceInfo**>(g_ptr_array_free(interfaces, FALSE));
}

// Names the children of kSessionPaths for introspection. GDBus frees the list and its strings, so
// each is a fresh copy.
gchar** enumerate_sessions(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto* state = static_cast<TestPolkitAuthority::State*>(data);
  std::lock_guard hold(state->lock);
  GPtrArray* nodes = g_ptr_array_new();
  for (const auto& [pid, session] : state->sessions) g_ptr_array_add(nodes, g_strdup(session_node(session.first).c_str()));
  g_ptr_array_add(nodes, nullptr);
  return reinterpret_cast<gchar**>(g_ptr_array_free(nodes, FALSE));
}

const GDBusInterfaceVTable* dispatch_session(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                             gpointer* out_data, gpointer data) {
  // GDBus uses the table after this returns, so it is static. The state handed out beside it
  // becomes the data argument of get_session_property.
  static const GDBusInterfaceVTable vtable = {nullptr, get_session_property, nullptr, {}};
  *out_data = data;
  return &vtable;
}

// Serves the login manager's objects (its name comes with the first session).
bool register_login_manager(TestPolkitAuthority::State* state) {
  static const GDBusInterfaceVTable manager = {on_login_call, nullptr, nullptr, {}};
  static const GDBusSubtreeVTable sessions = {enumerate_sessions, introspect_session, dispatch_session, {}};
  // The flag lets a property call reach get_session_property without the node being enumerated
  // first, so that function itself decides whether the session exists. The manager and the subtree
  // must both register for this to succeed.
  return g_dbus_connection_register_object(state->connection, "/org/freedesktop/login1",
                                           g_dbus_node_info_lookup_interface(login_info(), "org.freedesktop.login1.Manager"),
                                           &manager, state, nullptr, nullptr) != 0 &&
         g_dbus_connection_register_subtree(state->connection, kSessionPaths, &sessions,
                                            G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES, state, nullptr,
                                            nullptr) != 0;
}

// The policy opens a private bus to any user, since a bus refuses what no rule allows: tests call
// from other uids, and names are taken without being listed here.
bool write_bus_config(const std::filesystem::path& config, const std::filesystem::path& socket) {
  std::ofstream out(config);
  out << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" << socket.string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow send_type="signal"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
</busconfig>
)";
  // Tells whether writing went well so far. The stream closes on return, before dbus-daemon is
  // started to read the file.
  return static_cast<bool>(out);
}

// ---- authentication agents -------------------------------------------------------

constexpr const char* kAgentInterface = "org.freedesktop.PolicyKit1.AuthenticationAgent";

// Asks the bus, which knows the sender's user from its connection, so nothing the sender claims is
// used. Blocks for up to five seconds and is therefore called without the state's lock. On failure
// the result is UINT32_MAX, which is not root's 0.
std::uint32_t caller_uid(GDBusConnection* connection, const gchar* sender) {
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixUser",
                                                g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  guint32 uid = UINT32_MAX;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &uid);
    g_variant_unref(reply);
  }
  return uid;
}

// Like caller_uid, but the failure value is 0.
std::uint32_t caller_pid(GDBusConnection* connection, const gchar* sender) {
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  guint32 pid = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
  }
  return pid;
}

// The real uid of a running process, as polkitd reads it; none when the
// process is not there.
std::optional<std::uint32_t> process_uid(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line lists real, effective, saved and file system uid, and stoul stops after the first:
    // 1000, 0, 0, 0 yields 1000.
    if (line.rfind("Uid:", 0) == 0) return static_cast<std::uint32_t>(std::stoul(line.substr(4)));
  }
  return std::nullopt;
}

// Zero stands for a process that is gone. The catch covers one that ends between the test for its
// file and the reading, where process_start_time_of throws on the empty text.
std::uint64_t process_start_time_or_zero(pid_t pid) {
  if (!std::filesystem::exists("/proc/" + std::to_string(pid) + "/stat")) return 0;
  try {
    return process_start_time_of(pid);
  } catch (...) {
    return 0;
  }
}

// The agent's answer to BeginAuthentication: the check is decided now.
void on_agent_finished(GObject* source, GAsyncResult* res, gpointer data) {
  // The callback's own data is the cookie, so the state comes from the connection, where ask_agent
  // put it.
  auto* state = static_cast<TestPolkitAuthority::State*>(g_object_get_data(source, "quillmarsh-authority-state"));
  // Takes over the string that ask_agent allocated, so that it is freed on each way out.
  std::unique_ptr<std::string> cookie(static_cast<std::string*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
  if (reply != nullptr) g_variant_unref(reply);
  std::lock_guard hold(state->lock);
  // Looked up by cookie because the entry may be gone by now: a cancel, a restart or the
  // authority's end may have answered the check first.
  auto it = state->pending.find(*cookie);
  if (it == state->pending.end()) {  // already answered (the check was cancelled)
    g_clear_error(&error);
    return;
  }
  // Any error counts as a dismissal, be it one the agent returned or the bus reporting that the
  // agent left.
  const bool dismissed = error != nullptr;
  // A normal return is not enough. With an accepted response before it the check is authorized;
  // without one it is refused, and not marked as dismissed.
  const bool authorized = !dismissed && it->second.responded;
  g_clear_error(&error);
  g_dbus_method_invocation_return_value(it->second.check, result(authorized, dismissed));
  // The check has its answer, so a response that still arrives for this cookie is refused.
  state->pending.erase(it);
}

// With the state's lock held.
void ask_agent(TestPolkitAuthority::State* state, const TestPolkitAuthority::Check& check,
               GDBusMethodInvocation* invocation) {
  using Agent = TestPolkitAuthority::Agent;
  // The pointer returned leads into the agents vector and holds only while the lock is kept and
  // the vector is unchanged.
  const auto find = [&](const std::function<bool(const Agent&)>& fits) -> const Agent* {
    for (const auto& a : state->agents)
      if (fits(a)) return &a;
    return nullptr;
  };
  const auto session_agent = [&](const std::string& id) {
    return find([&](const Agent& a) { return a.subject_kind == "unix-session" && a.session_id == id; });
  };
  // As polkitd picks: the agent registered for this very process (pid and
  // start time) first, else the one of the session the process is in; a
  // process in no session has no other agent.
  const std::uint32_t asked_for = static_cast<std::uint32_t>(check.uid);
  // Comparing the start time as well keeps a reused pid from being served by its predecessor's
  // agent.
  const Agent* agent = find([&](const Agent& a) {
    return a.subject_kind == "unix-process" && a.pid == check.pid && a.start_time == check.start_time;
  });
  if (agent == nullptr) {
    if (const auto placed = state->sessions.find(check.pid); placed != state->sessions.end())
      agent = session_agent(placed->second.first);
  }
  if (agent == nullptr) {
    // As polkitd answers when nobody can be asked: not authorized, a
    // challenge was possible.
    GVariantBuilder none;
    // Built by hand because result() does not set the challenge flag.
    g_variant_builder_init(&none, G_VARIANT_TYPE("a{ss}"));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("((bba{ss}))", FALSE, TRUE, &none));
    return;
  }
  // The counter is raised before use, so the first cookie ends in 1.
  const std::string cookie = "quillmarsh-test-cookie-" + std::to_string(++state->next_cookie);
  // A reference into a std::map stays valid while other entries come and go. The agent's sender
  // and path are copied into it, since the agent may unregister while the check waits.
  auto& pending = state->pending[cookie];
  pending.check = invocation;
  pending.uid = asked_for;
  pending.agent_sender = agent->sender;
  pending.agent_path = agent->object_path;
  pending.cancellation_id = check.cancellation_id;

  GVariantBuilder details;
  g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
  // The check's details go to the agent unchanged, besides being filled into the message.
  for (const auto& [key, value] : check.details) g_variant_builder_add(&details, "{ss}", key.c_str(), value.c_str());
  GVariantBuilder user;
  g_variant_builder_init(&user, G_VARIANT_TYPE("a{sv}"));
  // The user of the subject is the sole identity offered, and the one a response must name.
  g_variant_builder_add(&user, "{sv}", "uid", g_variant_new_uint32(pending.uid));
  GVariantBuilder identities;
  g_variant_builder_init(&identities, G_VARIANT_TYPE("a(sa{sv})"));
  g_variant_builder_add(&identities, "(sa{sv})", "unix-user", &user);
  // Set for each request, because a restart replaces the connection.
  g_object_set_data(G_OBJECT(state->authority_connection), "quillmarsh-authority-state", state);
  // As polkitd: the action's own message, its details put in.
  const std::string message =
      polkit_action_message(std::filesystem::path(QM_SOURCE_DIR) / "platform" / "key_guard" /
                                "com.tarnwick.desktop.quillmarsh.use-protected-key.policy",
                            check.action_id, check.details)
          .value_or("Authentication is needed for this action.");
  // Must not block: before the agent returns, the helper's response has to be served by this same
  // thread. The timeout is effectively off, since the agent may be waiting for a person. The
  // cookie is copied to the heap for on_agent_finished, which frees it.
  g_dbus_connection_call(state->authority_connection, agent->sender.c_str(), agent->object_path.c_str(), kAgentInterface,
                         "BeginAuthentication",
                         g_variant_new("(sssa{ss}sa(sa{sv}))", check.action_id.c_str(), message.c_str(), "", &details,
                                       cookie.c_str(), &identities),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, on_agent_finished,
                         new std::string(cookie));
}

// With the state's lock held: polkitd tells the agent the request is gone
// and answers the check as cancelled.
bool cancel_agent_check(TestPolkitAuthority::State* state, const std::string& cancellation_id) {
  for (auto it = state->pending.begin(); it != state->pending.end(); ++it) {
    if (it->second.cancellation_id != cancellation_id) continue;
    // The agent hears of the cancel before the check is answered, and is given up to five seconds,
    // during which the state's lock stays held.
    GVariant* reply = g_dbus_connection_call_sync(
        state->authority_connection, it->second.agent_sender.c_str(), it->second.agent_path.c_str(), kAgentInterface,
        "CancelAuthentication", g_variant_new("(s)", it->first.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    // When BeginAuthentication returns later, its cookie is no longer pending and
    // on_agent_finished drops it.
    g_dbus_method_invocation_return_dbus_error(it->second.check, "org.freedesktop.PolicyKit1.Error.Cancelled",
                                               "The authorization check was cancelled");
    // The iterator is void after this, so the loop must be left at once.
    state->pending.erase(it);
    return true;
  }
  return false;
}

bool serve_the_authority_again(TestPolkitAuthority::State* state, const std::string& address);

// As a polkitd that ended: every agent forgotten, and a check in flight
// ended unanswered. Under the lock.
void forget_as_ended(TestPolkitAuthority::State* state) {
  // The ended flag is left alone, so that the authority can come back. Script, callbacks, sessions
  // and records stay as well.
  state->agents.clear();
  for (auto& [cookie, pending] : state->pending)
    g_dbus_method_invocation_return_dbus_error(pending.check, "org.freedesktop.DBus.Error.NoReply",
                                               "Message recipient disconnected from message bus without replying");
  // Later returns from those agents find no entry and are ignored.
  state->pending.clear();
}

// Answers the agent methods itself and returns true, even when it refuses; false leaves the call
// untouched for on_call. Enter it without the lock: it takes the lock in short stretches, so that
// the questions to the bus about the caller do not block others.
bool on_agent_call(TestPolkitAuthority::State* state, const gchar* sender, std::string_view method,
                   GVariant* parameters, GDBusMethodInvocation* invocation) {
  if (method == "RegisterAuthenticationAgent" || method == "RegisterAuthenticationAgentWithOptions" ||
      method == "UnregisterAuthenticationAgent") {
    // The three methods share their first argument, the subject, and are unpacked together.
    GVariant* subject = g_variant_get_child_value(parameters, 0);
    const gchar* kind = nullptr;
    GVariant* subject_details = nullptr;
    g_variant_get(subject, "(&s@a{sv})", &kind, &subject_details);
    TestPolkitAuthority::Agent agent;
    agent.sender = sender;
    agent.subject_kind = kind;
    g_variant_lookup(subject_details, "pid", "u", &agent.pid);
    g_variant_lookup(subject_details, "start-time", "t", &agent.start_time);
    if (const gchar* session = nullptr; g_variant_lookup(subject_details, "session-id", "&s", &session)) {
      agent.session_id = session;
    }
    // As polkitd reads a process subject given without its start time.
    if (agent.subject_kind == "unix-process" && agent.start_time == 0 && agent.pid != 0) {
      // The comparison with a check's subject in ask_agent includes the start time, so a
      // registration without one has to be completed.
      agent.start_time = process_start_time_or_zero(static_cast<pid_t>(agent.pid));
    }
    const gchar* path = nullptr;
    // Unregistering passes subject and path; both ways of registering have the locale between
    // them, which moves the path to index 2. Locale and options are not used.
    g_variant_get_child(parameters, method == "UnregisterAuthenticationAgent" ? 1 : 2, "&s", &path);
    agent.object_path = path;
    g_variant_unref(subject_details);
    g_variant_unref(subject);
    bool restart_instead = false;
    {
      std::lock_guard hold(state->lock);
      // Noted before any rule is applied, so the test sees refused attempts as well. Both
      // registering methods appear as register.
      state->agent_calls.push_back({method == "UnregisterAuthenticationAgent" ? "unregister" : "register", agent});
      // An empty optional equals no pid, so nothing happens here unless a test asked for it.
      if (method != "UnregisterAuthenticationAgent" && state->restart_at_registration == agent.pid) {
        // Works once: when the caller tries again, its registration is handled as usual.
        state->restart_at_registration.reset();
        // Only marked here, because serving the authority again takes the lock that this block
        // still holds.
        restart_instead = true;
        forget_as_ended(state);
      }
    }
    if (restart_instead) {
      // Ended before it answered, and started again: the caller is told
      // what the bus tells of a call whose recipient left.
      (void)serve_the_authority_again(state, state->address);
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NoReply",
                                                 "Message recipient disconnected from message bus without replying");
      return true;
    }
    // Answers with polkitd's general error and yields true, so that return refuse(...) both
    // replies and ends the handling.
    const auto refuse = [&](const char* why) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.PolicyKit1.Error.Failed", why);
      return true;
    };
    // What polkitd asks of a registration: a process subject of the caller's
    // own user (root may name anyone's), a session subject only from inside
    // that session.
    if (method != "UnregisterAuthenticationAgent") {
      // Asked before the lock is taken, since the bus may take its time.
      const std::uint32_t from = caller_uid(state->connection, sender);
      if (agent.subject_kind == "unix-process") {
        const auto owner = process_uid(static_cast<pid_t>(agent.pid));
        // No owner or no start time means that the process is gone or cannot be read.
        if (!owner || agent.start_time == 0) return refuse("Error getting process for the given subject");
        // User 1000 may not register for a process of root or of user 1001, while root may for
        // either.
        if (from != 0 && *owner != from) return refuse("User of caller and user of subject differs.");
        // Copied out so that the lock is not held while caller_pid waits for the bus.
        bool others_refused = false;
        {
          std::lock_guard hold(state->lock);
          others_refused = state->refuse_other_processes;
        }
        if (others_refused && caller_pid(state->connection, sender) != agent.pid)
          return refuse("Cannot register an authentication agent for that process");
      } else if (agent.subject_kind == "unix-session") {
        // The session is that of the calling process, so a test has to place that process with
        // place_in_session before it can register for a session.
        const std::uint32_t caller = caller_pid(state->connection, sender);
        std::lock_guard hold(state->lock);
        const auto placed = state->sessions.find(caller);
        if (placed == state->sessions.end()) return refuse("Cannot determine session the caller is in");
        if (placed->second.first != agent.session_id)
          return refuse("Passed session and the session the caller is in differs.");
      } else {
        // Other kinds of subject are refused on registering only; an unregistration comes through
        // to the code below.
        return refuse("Only unix-process and unix-session subjects are supported");
      }
    }
    std::lock_guard hold(state->lock);
    // Compares the subject but not the sender: one subject has one agent, whoever registers it.
    auto same = [&](const TestPolkitAuthority::Agent& a) {
      return a.subject_kind == agent.subject_kind && a.pid == agent.pid && a.start_time == agent.start_time &&
             a.session_id == agent.session_id;
    };
    if (method == "UnregisterAuthenticationAgent") {
      // As polkitd: an agent of a process is given back only while that
      // process can still be found (its start time read again); one whose
      // process was reaped stays until its sender leaves.
      if (agent.subject_kind == "unix-process" &&
          process_start_time_or_zero(static_cast<pid_t>(agent.pid)) != agent.start_time) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.PolicyKit1.Error.Failed",
                                                   "Cannot determine user of subject");
        return true;
      }
      // The sender must match too, so a caller cannot remove an agent that someone else
      // registered. Where nothing matches, nothing is removed and the call still succeeds.
      std::erase_if(state->agents, [&](const auto& a) { return same(a) && a.sender == agent.sender; });
    } else if (agent.subject_kind == "unix-process" && state->take_next_process &&
               (*state->take_next_process == 0 || *state->take_next_process == agent.pid)) {
      // Works once. The agent filed below has a sender that is no bus name, so the real caller
      // cannot unregister it, and its further attempts for the same subject meet the refusal for
      // an existing agent.
      state->take_next_process.reset();
      TestPolkitAuthority::Agent faster = agent;
      faster.sender = "another program of the user";
      state->agents.push_back(std::move(faster));
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.PolicyKit1.Error.Failed",
                                                 "An authentication agent already exists for the given subject");
      return true;
    } else if (std::any_of(state->agents.begin(), state->agents.end(), same)) {
      // The earlier registration stays in force; its agent has to be unregistered before another
      // can take the subject.
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.PolicyKit1.Error.Failed",
                                                 "An authentication agent already exists for the given subject");
      return true;
    } else {
      state->agents.push_back(std::move(agent));
    }
    // Reached by an unregistration and by a registration that was filed; the refusals have
    // returned already.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return true;
  }
  if (method == "AuthenticationAgentResponse" || method == "AuthenticationAgentResponse2") {
    // The two forms differ by a leading uid in the second. It is unpacked and not used further:
    // the uid inside the identity is the one compared.
    const bool second = method == "AuthenticationAgentResponse2";
    const gchar* cookie = nullptr;
    GVariant* identity = nullptr;
    if (second) {
      guint32 uid = 0;
      g_variant_get(parameters, "(u&s@(sa{sv}))", &uid, &cookie, &identity);
    } else {
      g_variant_get(parameters, "(&s@(sa{sv}))", &cookie, &identity);
    }
    const gchar* kind = nullptr;
    GVariant* identity_details = nullptr;
    g_variant_get(identity, "(&s@a{sv})", &kind, &identity_details);
    // Stays at UINT32_MAX when the identity carries no uid, and is then recorded as such.
    guint32 named_uid = UINT32_MAX;
    g_variant_lookup(identity_details, "uid", "u", &named_uid);
    g_variant_unref(identity_details);
    g_variant_unref(identity);
    // As polkitd: only root (the setuid authentication helper) may say that
    // someone authenticated, and only for the user that was asked for.
    const std::uint32_t from = caller_uid(state->connection, sender);
    std::lock_guard hold(state->lock);
    // Recorded before it is judged, so agent_responses() shows refused attempts too.
    state->responses.emplace_back(cookie, named_uid);
    auto it = state->pending.find(cookie);
    // Four conditions hold together: the sender is root, the cookie is still pending, the identity
    // is a user, and it is the user the agent was asked for. If user 1000 was asked for, a report
    // from root naming 1001 is refused.
    if (from != 0 || it == state->pending.end() || std::string_view(kind) != "unix-user" ||
        named_uid != it->second.uid) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.PolicyKit1.Error.NotAuthorized",
                                                 "This response is refused");
      return true;
    }
    // Only marks the check. Its caller has the answer once the agent's BeginAuthentication returns
    // as well.
    it->second.responded = true;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return true;
  }
  return false;
}


// What the setuid helper reports once PAM took the person's password for the
// authentication `cookie`: that user `uid` answered it. Whether the
// authority took the report.
bool report_as_setuid_helper(GDBusConnection* connection, std::uint32_t uid, const char* cookie) {
  // The authority judges the report by the uid of this process, which the bus knows, so it is
  // accepted only when the test runs as root.
  GVariantBuilder user;
  g_variant_builder_init(&user, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&user, "{sv}", "uid", g_variant_new_uint32(uid));
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
      "org.freedesktop.PolicyKit1.Authority", "AuthenticationAgentResponse2",
      g_variant_new("(us(sa{sv}))", uid, cookie, "unix-user", &user), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      nullptr);
  // Covers a refusal, a timeout and a missing authority alike, since the error itself is not read.
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}
}  // namespace

// Reads the start time in clock ticks since boot, the 22nd field of the process's stat file.
// Together with the pid it names one process, even after the pid is reused. For a process that
// does not exist the text is empty and stoull throws.
std::uint64_t process_start_time_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream text;
  text << stat.rdbuf();
  const std::string line = text.str();
  // The second field is the program's name in parentheses and may itself hold spaces and
  // parentheses, so counting starts after the last closing one.
  std::istringstream fields(line.substr(line.rfind(')') + 1));
  std::string field;
  // Twenty reads, for fields 3 to 22; each overwrites the last, which leaves the 22nd.
  for (int number = 3; number <= 22; ++number) fields >> field;
  return std::stoull(field);
}

namespace {

// Serves the authority's object on `connection` and takes its name there;
// on the authority's thread.
bool serve_the_authority(TestPolkitAuthority::State* state, GDBusConnection* connection) {
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  // The object is registered before the name is requested, so a caller that finds the name also
  // finds the object.
  const guint object = g_dbus_connection_register_object(connection, "/org/freedesktop/PolicyKit1/Authority",
                                                         info->interfaces[0], &vtable, state, nullptr, nullptr);
  // The registration keeps its own reference to the interface, so the parsed description can go.
  g_dbus_node_info_unref(info);
  if (object == 0) return false;
  {
    // Held only for the two fields; the blocking request for the name below runs without it.
    std::lock_guard hold(state->lock);
    state->authority_connection = connection;
    state->authority_object = object;
  }
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.PolicyKit1", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  guint32 code = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &code);
    g_variant_unref(reply);
  }
  // Any other outcome, such as a name owned by someone else or no reply, counts as failure.
  return code == 1;  // primary owner
}

// Gives the calling thread a main context and loop of the state's own and
// connects the state to the bus there, as a connection the thread's loop
// serves and whose close does not end the process. Whether it connected.
template <class State>
bool join_the_bus_on_this_thread(State& state, const std::string& bus_address) {
  state.context = g_main_context_new();
  // Has to come before objects are registered: GDBus delivers their calls on the context that is
  // the thread's default at that moment.
  g_main_context_push_thread_default(state.context);
  state.loop = g_main_loop_new(state.context, FALSE);
  state.connection = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  // The context and loop exist already, and leave_the_bus_on_this_thread releases them even
  // without a connection.
  if (state.connection == nullptr) return false;
  g_dbus_connection_set_exit_on_close(state.connection, FALSE);
  return true;
}

// Undoes what join_the_bus_on_this_thread did, on the same thread, once its
// loop has ended.
template <class State>
void leave_the_bus_on_this_thread(State& state) {
  // The connection is null when joining failed. It is closed before the context on which its calls
  // are delivered goes away.
  if (state.connection != nullptr) {
    g_dbus_connection_close_sync(state.connection, nullptr, nullptr);
    g_object_unref(state.connection);
  }
  g_main_loop_unref(state.loop);
  g_main_context_pop_thread_default(state.context);
  g_main_context_unref(state.context);
}

// As polkitd restarted: the name leaves the bus with the connection that
// owned it, and a new connection (another unique name) takes it; on the
// authority's thread.
bool serve_the_authority_again(TestPolkitAuthority::State* state, const std::string& address) {
  // Both are copied under the lock and used after it is released, because serve_the_authority
  // takes the lock itself.
  GDBusConnection* old = nullptr;
  guint old_object = 0;
  {
    std::lock_guard hold(state->lock);
    old = state->authority_connection;
    old_object = state->authority_object;
  }
  // Waits for the release: the new connection counts as serving only if it becomes the name's
  // primary owner, so the name has to be free by then.
  GVariant* released = g_dbus_connection_call_sync(old, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "ReleaseName",
                                                   g_variant_new("(s)", "org.freedesktop.PolicyKit1"),
                                                   G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (released == nullptr) return false;
  g_variant_unref(released);
  // The first connection stays open for the login manager, so closing it cannot be relied on to
  // remove the object.
  g_dbus_connection_unregister_object(old, old_object);
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (connection == nullptr) return false;
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  const bool served = serve_the_authority(state, connection);
  // Closes the connection of an earlier restart; the first one is kept, as the login manager still
  // lives on it.
  if (old != state->connection) {
    // Its calls still under way hold it until they finish.
    g_dbus_connection_close_sync(old, nullptr, nullptr);
    g_object_unref(old);
  }
  return served;
}

}  // namespace

// Writes the configuration, starts the bus, then starts the thread and waits until it serves. On
// failure it returns null, and the destructor clears away what had been set up, which is why it
// tests each part before touching it.
std::unique_ptr<TestPolkitAuthority> TestPolkitAuthority::start(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // Others must reach the bus too (tests run callers under other uids).
  std::filesystem::permissions(folder, std::filesystem::perms(0755), ec);
  std::unique_ptr<TestPolkitAuthority> authority(new TestPolkitAuthority());
  authority->socket_folder_ = std::make_unique<SocketFolder>("qm-bus-");
  const auto socket = authority->socket_folder_->path() / "system_bus_socket";
  const auto config = folder / "bus.conf";
  if (!write_bus_config(config, socket)) return nullptr;
  authority->address_ = "unix:path=" + socket.string();
  // The bus prints its address once it listens. Its socket file appears
  // earlier, at bind, so a connection made as soon as the file is there
  // could be refused.
  auto bus = spawn_printing_daemon({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"});
  // Stored before it is checked, so that a bus which printed nothing is still ended by the
  // destructor.
  authority->bus_pid_ = bus.pid;
  if (authority->bus_pid_ < 0 || bus.line.empty()) return nullptr;

  authority->state_ = std::make_shared<State>();
  // Can be set only once the shared_ptr exists, so not while the State is being constructed.
  authority->state_->self = authority->state_;
  authority->state_->address = authority->address_;
  // Captured by reference in the thread, which works because this function waits for the result
  // before it returns.
  std::promise<bool> ready;
  auto started = ready.get_future();
  authority->thread_ = std::thread([state = authority->state_, address = authority->address_, &ready] {
    bool ok = join_the_bus_on_this_thread(*state, address);
    if (ok) {
      // At first one connection serves both; the login manager's objects are there before its name
      // is ever requested.
      ok = register_login_manager(state.get()) && serve_the_authority(state.get(), state->connection);
    }
    // Releases start() only after the state's context, loop and connection are set, so that the
    // test's threads may read them afterwards.
    ready.set_value(ok);
    if (ok) g_main_loop_run(state->loop);
    {
      // From here on later replies are dropped, and only then may the context be released below.
      std::lock_guard hold(state->lock);
      state->stopped = true;
    }
    // Present only after a restart, where the authority has a connection apart from the login
    // manager's.
    if (state->authority_connection != nullptr && state->authority_connection != state->connection) {
      g_dbus_connection_close_sync(state->authority_connection, nullptr, nullptr);
      g_object_unref(state->authority_connection);
    }
    leave_the_bus_on_this_thread(*state);
  });
  if (!started.get()) {
    authority->thread_.join();
    // The thread has released the loop already; null keeps the destructor from trying to quit it.
    authority->state_->loop = nullptr;
    return nullptr;
  }
  return authority;
}

const std::filesystem::path& TestPolkitAuthority::bus_socket_folder() const { return socket_folder_->path(); }

// The loop is quit and the thread joined before the bus is ended, so that the thread can still
// close its connections in order.
TestPolkitAuthority::~TestPolkitAuthority() {
  if (state_ && state_->loop != nullptr) {
    // Quit from inside the loop's own context.
    g_main_context_invoke(
        state_->context,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        state_->loop);
  }
  if (thread_.joinable()) thread_.join();
  // Terminated and waited for, so that no zombie stays behind.
  if (bus_pid_ > 0) {
    ::kill(bus_pid_, SIGTERM);
    ::waitpid(bus_pid_, nullptr, 0);
  }
}

// Replaces whatever is left of an earlier script; an empty list clears it.
void TestPolkitAuthority::script(std::vector<Answer> answers) {
  std::lock_guard hold(state_->lock);
  state_->answers.assign(answers.begin(), answers.end());
}

// An empty function takes the callback away again. It is not asked while answer_later_with has one
// set.
void TestPolkitAuthority::answer_with(std::function<Answer(const Check&)> answerer) {
  std::lock_guard hold(state_->lock);
  state_->answerer = std::move(answerer);
}

// The callback itself runs on the authority's thread and should return soon; the Reply it gets can
// wait. An empty function takes it away.
void TestPolkitAuthority::answer_later_with(std::function<void(const Check&, Reply)> answerer) {
  std::lock_guard hold(state_->lock);
  state_->later = std::move(answerer);
}

// Returns a copy, which the test can examine while further checks arrive.
std::vector<TestPolkitAuthority::Check> TestPolkitAuthority::checks() const {
  std::lock_guard hold(state_->lock);
  return state_->checks;
}

std::vector<std::string> TestPolkitAuthority::cancelled_ids() const {
  std::lock_guard hold(state_->lock);
  return state_->cancelled;
}

// Forgets the agents and ends the checks that wait on them, then moves the name to a new
// connection. Blocks until that is done and tells whether the name was taken again. An authority
// ended by a check cannot be restarted.
bool TestPolkitAuthority::restart() {
  {
    std::lock_guard hold(state_->lock);
    if (state_->ended) return false;
    forget_as_ended(state_.get());
  }
  // The authority leaves the bus and comes back on a connection of its own,
  // made on the authority's thread (an object serves its calls on the
  // context it was registered from); run at once where this is that thread.
  struct Restart {
    // Allocated on the heap and deleted by the destroy function after it has run, since the work
    // may happen on another thread.
    State* state;
    std::string address;
    std::promise<bool> done;
  };
  auto* restart = new Restart{state_.get(), address_, {}};
  // Taken before the work is handed over, because the Restart may be deleted as soon as that is
  // done.
  auto done = restart->done.get_future();
  g_main_context_invoke_full(
      state_->context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* r = static_cast<Restart*>(data);
        r->done.set_value(serve_the_authority_again(r->state, r->address));
        return G_SOURCE_REMOVE;
      },
      restart, [](gpointer data) { delete static_cast<Restart*>(data); });
  // Called on the authority's thread, the work has already run here and this does not wait.
  return done.get();
}

// Stays in force for the rest of the authority's life.
void TestPolkitAuthority::refuse_agents_for_other_processes() {
  std::lock_guard hold(state_->lock);
  state_->refuse_other_processes = true;
}

// Waits for a registration naming exactly this pid; others pass as usual, and it is spent by the
// first that fits.
void TestPolkitAuthority::restart_at_next_registration(pid_t pid) {
  std::lock_guard hold(state_->lock);
  state_->restart_at_registration = static_cast<std::uint32_t>(pid);
}

// A pid of 0 stands for any process. Only registrations for processes count, not those for
// sessions.
void TestPolkitAuthority::take_next_process_registration(pid_t pid) {
  std::lock_guard hold(state_->lock);
  state_->take_next_process = static_cast<std::uint32_t>(pid);
}

// Turns false only when a check named something other than a process; a restart leaves it true.
bool TestPolkitAuthority::running() const {
  std::lock_guard hold(state_->lock);
  return !state_->ended;
}

std::vector<TestPolkitAuthority::Agent> TestPolkitAuthority::agents() const {
  std::lock_guard hold(state_->lock);
  return state_->agents;
}

std::vector<TestPolkitAuthority::AgentCall> TestPolkitAuthority::agent_calls() const {
  std::lock_guard hold(state_->lock);
  return state_->agent_calls;
}

std::vector<std::pair<std::string, std::uint32_t>> TestPolkitAuthority::agent_responses() const {
  std::lock_guard hold(state_->lock);
  return state_->responses;
}

// Uses a connection of its own, so it works from the test's thread. It waits for the authority's
// thread to answer and so must not be called from a callback running there.
bool TestPolkitAuthority::respond_as_helper(const std::string& cookie, std::uint32_t uid) const {
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (connection == nullptr) return false;
  const bool answered = report_as_setuid_helper(connection, uid, cookie.c_str());
  g_object_unref(connection);
  return answered;
}

// An empty id takes the process out of its session; another id replaces the earlier one.
void TestPolkitAuthority::place_in_session(pid_t pid, std::string id, uid_t user) {
  bool name_it = false;
  {
    std::lock_guard hold(state_->lock);
    if (id.empty()) {
      state_->sessions.erase(static_cast<std::uint32_t>(pid));
    } else {
      state_->sessions[static_cast<std::uint32_t>(pid)] = {std::move(id), static_cast<std::uint32_t>(user)};
    }
    // True on the first call only, even if that call removes a process.
    name_it = !std::exchange(state_->login_named, true);
  }
  if (!name_it) return;
  // Asked for after the table is filled, so a client woken by the name finds the session, and with
  // the lock released, since the wait may last seconds while lookups need it.
  GVariant* reply = g_dbus_connection_call_sync(state_->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.login1", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

// There is no way back: session lookups by pid fail from here on.
void TestPolkitAuthority::fail_session_lookups() {
  std::lock_guard hold(state_->lock);
  state_->sessions_fail = true;
}

// ---- a test's own authentication agent ----------------------------------------------

namespace {

// Starts, on `thread`, a loop of its own with a connection of its own to the
// bus at `bus_address`, which serves `vtable` for the first interface of
// `introspection` at `path`, `state` its data; `state` (with context, loop
// and connection members) keeps them, and the thread ends once its loop is
// quit. Whether it serves; where it does not, the thread has ended.
template <class State>
bool serve_on_a_thread_of_its_own(std::thread& thread, const std::shared_ptr<State>& state,
                                  const std::string& bus_address, const char* introspection, const char* path,
                                  const GDBusInterfaceVTable* vtable) {
  std::promise<bool> ready;
  auto started = ready.get_future();
  // The state is captured as a shared_ptr and so lives as long as the thread. The description,
  // path and table are plain pointers, for which the callers pass literals and statics.
  thread = std::thread([state, bus_address, introspection, path, vtable, &ready] {
    bool ok = join_the_bus_on_this_thread(*state, bus_address);
    if (ok) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection, nullptr);
      // Served under the connection's unique name only; this function requests no well-known name.
      ok = g_dbus_connection_register_object(state->connection, path, info->interfaces[0], vtable, state.get(),
                                             nullptr, nullptr) != 0;
      g_dbus_node_info_unref(info);
    }
    ready.set_value(ok);
    if (ok) g_main_loop_run(state->loop);
    // Also runs when joining or registering failed, so the state's context, loop and connection
    // are gone after a false result.
    leave_the_bus_on_this_thread(*state);
  });
  const bool ok = started.get();
  // Leaves the thread object not joinable, which the impostor's destructor takes as the sign that
  // nothing is to be stopped.
  if (!ok) thread.join();
  return ok;
}

}  // namespace

struct TestAuthorityImpostor::State {
  // Atomic, because the impostor's thread counts while the test reads; that saves a lock.
  std::atomic<std::size_t> checks{0};
  // Written once by start(), after the thread serves; the call handler does not use it.
  std::string unique_name;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
};

namespace {

// Grants any check without looking at its subject or action and counts it. A count above zero thus
// shows that a client asked this connection instead of the owner of the authority's name.
void on_impostor_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                      GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<TestAuthorityImpostor::State*>(data);
  if (std::string_view(method) == "CheckAuthorization") {
    ++state->checks;
    g_dbus_method_invocation_return_value(invocation, result(true, false));
    return;
  }
  // The other methods of the interface return nothing, so an empty reply fits each of them.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace

// Serves the authority's object but does not ask for its name, so only a message addressed to the
// unique name can reach it.
std::unique_ptr<TestAuthorityImpostor> TestAuthorityImpostor::start(const std::string& bus_address) {
  std::unique_ptr<TestAuthorityImpostor> impostor(new TestAuthorityImpostor());
  impostor->state_ = std::make_shared<State>();
  static const GDBusInterfaceVTable vtable = {on_impostor_call, nullptr, nullptr, {}};
  if (!serve_on_a_thread_of_its_own(impostor->thread_, impostor->state_, bus_address, kIntrospection,
                                    "/org/freedesktop/PolicyKit1/Authority", &vtable))
    return nullptr;
  impostor->state_->unique_name = g_dbus_connection_get_unique_name(impostor->state_->connection);
  return impostor;
}

TestAuthorityImpostor::~TestAuthorityImpostor() {
  // A failed start has joined the thread already and released the loop.
  if (!thread_.joinable()) return;
  GMainLoop* loop = state_->loop;
  // Quit from the loop's own context, so that it also works when the loop is about to start
  // running.
  g_main_context_invoke(
      state_->context,
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
  thread_.join();
}

std::string TestAuthorityImpostor::unique_name() const { return state_->unique_name; }
std::size_t TestAuthorityImpostor::checks() const { return state_->checks.load(); }

struct TestAuthenticationAgent::State {
  mutable std::mutex lock;
  // The action id and details of each request, in order of arrival, whether it was approved or
  // not.
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> asked;
  // Set before the thread starts and not changed afterwards.
  bool approve = false;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  // An owned reference, kept because unregistering has to name the very subject that was
  // registered, start time included.
  GVariant* subject = nullptr;  // as registered
};

namespace {

constexpr const char* kTestAgentPath = "/org/quillmarsh/TestAuthenticationAgent";
// The arguments match what ask_agent sends in BeginAuthentication, in the same order.
constexpr const char* kAgentIntrospection = R"xml(<node>
  <interface name="org.freedesktop.PolicyKit1.AuthenticationAgent">
    <method name="BeginAuthentication">
      <arg type="s" name="action_id" direction="in"/>
      <arg type="s" name="message" direction="in"/>
      <arg type="s" name="icon_name" direction="in"/>
      <arg type="a{ss}" name="details" direction="in"/>
      <arg type="s" name="cookie" direction="in"/>
      <arg type="a(sa{sv})" name="identities" direction="in"/>
    </method>
    <method name="CancelAuthentication">
      <arg type="s" name="cookie" direction="in"/>
    </method>
  </interface>
</node>)xml";

void on_test_agent_call(GDBusConnection* connection, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<TestAuthenticationAgent::State*>(data);
  // The other method is CancelAuthentication, which needs no action: this agent has no prompt open
  // to close.
  if (std::string_view(method) != "BeginAuthentication") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  const gchar *action = nullptr, *cookie = nullptr;
  GVariant *details = nullptr, *identities = nullptr;
  // The two null pointers skip the message and the icon name.
  g_variant_get(parameters, "(&s&s&s@a{ss}&s@a(sa{sv}))", &action, nullptr, nullptr, &details, &cookie, &identities);
  std::map<std::string, std::string> shown;
  GVariantIter it;
  g_variant_iter_init(&it, details);
  const gchar *key = nullptr, *value = nullptr;
  while (g_variant_iter_next(&it, "{&s&s}", &key, &value)) shown.emplace(key, value);
  guint32 uid = UINT32_MAX;
  // Takes the uid of the first identity offered; ask_agent offers exactly one.
  if (g_variant_n_children(identities) > 0) {
    GVariant* first = g_variant_get_child_value(identities, 0);
    GVariant* identity_details = g_variant_get_child_value(first, 1);
    g_variant_lookup(identity_details, "uid", "u", &uid);
    g_variant_unref(identity_details);
    g_variant_unref(first);
  }
  g_variant_unref(details);
  g_variant_unref(identities);
  bool approve = false;
  {
    // Released before the report below, which waits for the authority, so that asked() stays
    // usable meanwhile.
    std::lock_guard hold(state->lock);
    state->asked.emplace_back(action, std::move(shown));
    approve = state->approve;
  }
  // The report has to come before this call is answered, since the authority decides the check on
  // that answer. If the report is refused, or approve is false, the check ends as not authorized.
  if (approve) {
    (void)report_as_setuid_helper(connection, uid, cookie);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace

// Builds the subject, serves the agent and then registers it. Any kind but unix-session is
// described by pid and start time; reading the start time throws if that process does not exist.
// Null when the agent cannot be served or the authority refuses it.
std::unique_ptr<TestAuthenticationAgent> TestAuthenticationAgent::start(const std::string& bus_address,
                                                                        std::string subject_kind, pid_t pid,
                                                                        std::string session_id, bool approve) {
  std::unique_ptr<TestAuthenticationAgent> agent(new TestAuthenticationAgent());
  agent->state_ = std::make_shared<State>();
  agent->state_->approve = approve;
  GVariantBuilder details;
  g_variant_builder_init(&details, G_VARIANT_TYPE("a{sv}"));
  if (subject_kind == "unix-session") {
    g_variant_builder_add(&details, "{sv}", "session-id", g_variant_new_string(session_id.c_str()));
  } else {
    g_variant_builder_add(&details, "{sv}", "pid", g_variant_new_uint32(static_cast<guint32>(pid)));
    g_variant_builder_add(&details, "{sv}", "start-time", g_variant_new_uint64(process_start_time_of(pid)));
  }
  // Sunk because a new variant is floating: the first call that used it would otherwise consume
  // it, and it is needed again for unregistering.
  agent->state_->subject = g_variant_ref_sink(g_variant_new("(sa{sv})", subject_kind.c_str(), &details));
  static const GDBusInterfaceVTable vtable = {on_test_agent_call, nullptr, nullptr, {}};
  // Served before it is registered, as the authority may call the agent from the moment it is
  // known.
  const bool ok = serve_on_a_thread_of_its_own(agent->thread_, agent->state_, bus_address, kAgentIntrospection,
                                               kTestAgentPath, &vtable);
  GVariant* reply = ok ? g_dbus_connection_call_sync(agent->state_->connection, "org.freedesktop.PolicyKit1",
                                                     "/org/freedesktop/PolicyKit1/Authority",
                                                     "org.freedesktop.PolicyKit1.Authority", "RegisterAuthenticationAgent",
                                                     g_variant_new("(@(sa{sv})ss)", agent->state_->subject, "C",
                                                                   kTestAgentPath),
                                                     nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)
                       : nullptr;
  // After a refused registration the agent's thread still runs, and the destructor ends it through
  // its loop.
  if (reply == nullptr) {
    // A thread that never served has ended, its loop with it.
    if (!ok) agent->state_->loop = nullptr;
    return nullptr;
  }
  g_variant_unref(reply);
  return agent;
}

TestAuthenticationAgent::~TestAuthenticationAgent() {
  if (state_ && state_->loop != nullptr) {
    // Unregisters while the agent's connection is still up: the authority removes an agent only
    // for the sender that registered it.
    GVariant* reply = g_dbus_connection_call_sync(
        state_->connection, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
        "org.freedesktop.PolicyKit1.Authority", "UnregisterAuthenticationAgent",
        g_variant_new("(@(sa{sv})s)", state_->subject, kTestAgentPath), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    g_main_context_invoke(
        state_->context,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        state_->loop);
  }
  if (thread_.joinable()) thread_.join();
  // Released last, since the unregistering call above still needs it.
  if (state_ && state_->subject != nullptr) g_variant_unref(state_->subject);
}

std::vector<std::pair<std::string, std::map<std::string, std::string>>> TestAuthenticationAgent::asked() const {
  std::lock_guard hold(state_->lock);
  return state_->asked;
}

// Finds the message by text search, without an XML parser, then undoes the entities and fills in
// the details. Nothing is returned when the file, the action or its message is missing.
std::optional<std::string> polkit_action_message(const std::filesystem::path& policy, const std::string& action_id,
                                                 const std::map<std::string, std::string>& details) {
  std::ifstream in(policy);
  if (!in) return std::nullopt;
  std::stringstream read;
  read << in.rdbuf();
  const std::string text = read.str();
  // The closing quote is part of the search, so that an id does not match a longer one that begins
  // with it.
  const auto action = text.find("<action id=\"" + action_id + "\"");
  if (action == std::string::npos) return std::nullopt;
  const auto end = text.find("</action>", action);
  // Only the plain tag matches; a translation, whose tag carries a language attribute, is passed
  // over.
  const auto open = text.find("<message>", action);
  // A message beyond the action's end belongs to a later action.
  if (open == std::string::npos || open > end) return std::nullopt;
  const auto start = open + std::string_view("<message>").size();
  const auto close = text.find("</message>", start);
  if (close == std::string::npos || close > end) return std::nullopt;
  // The XML text of the message, its five entities read back.
  std::string message;
  static const std::pair<std::string_view, char> kEntities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
  // Each round moves on by one entity or one character. What an entity yields is not read again,
  // so &amp;lt; becomes &lt; and not a bare less-than sign.
  for (std::size_t i = start; i < close;) {
    bool entity = false;
    for (const auto& [name, letter] : kEntities) {
      if (text.compare(i, name.size(), name) == 0) {
        message.push_back(letter);
        i += name.size();
        entity = true;
        break;
      }
    }
    if (!entity) message.push_back(text[i++]);
  }
  std::string expanded;
  for (std::size_t i = 0; i < message.size();) {
    // With the detail key set to mail, Use $(key) now becomes Use mail now. A placeholder that is
    // not closed is copied as it stands.
    const auto name_end = message.compare(i, 2, "$(") == 0 ? message.find(')', i + 2) : std::string::npos;
    if (name_end == std::string::npos) {
      expanded.push_back(message[i++]);
      continue;
    }
    // A name without a detail leaves nothing in its place. A value is put in as it is, and
    // placeholders inside it are not expanded.
    if (auto found = details.find(message.substr(i + 2, name_end - i - 2)); found != details.end()) {
      expanded += found->second;
    }
    i = name_end + 1;
  }
  return expanded;
}

// Changes settings of the whole process, the environment among them, so only one such object
// should exist at a time, made before other threads read the environment.
ChildApprovalsThrough::ChildApprovalsThrough(const std::string& bus_address) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_address.c_str(), 1);
  platform::KeyStorageSettings guarded;
  guarded.key_guard_socket = std::string(platform::kDefaultKeyGuardSocket);
  // The asker installed here gives no approval of its own: it returns nothing for any prompt.
  platform::set_child_approval_asker([](const platform::AuthenticationPrompt&) { return std::nullopt; }, guarded);
}

// Goes back to no asker and default settings, and removes the variable; values from before the
// constructor are not restored.
ChildApprovalsThrough::~ChildApprovalsThrough() {
  platform::set_child_approval_asker({}, platform::KeyStorageSettings{});
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace quillmarsh::testing
