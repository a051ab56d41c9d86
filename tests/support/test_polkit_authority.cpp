#include "tests/support/test_polkit_authority.hpp"

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include "tests/support/swtpm_fixture.hpp"

namespace quillmarsh::testing {

struct TestPolkitAuthority::State {
  mutable std::mutex lock;
  std::deque<Answer> answers;
  std::vector<Check> checks;
  std::vector<std::string> cancelled;
  std::map<std::string, GDBusMethodInvocation*> silent;  // cancellation id → unanswered check
  std::function<TestPolkitAuthority::Answer(const TestPolkitAuthority::Check&)> answerer;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
};

namespace {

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
  </interface>
</node>)xml";

GVariant* result(bool authorized, bool dismissed) {
  GVariantBuilder details;
  g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
  if (dismissed) g_variant_builder_add(&details, "{ss}", "polkit.dismissed", "true");
  return g_variant_new("((bba{ss}))", authorized, FALSE, &details);
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<TestPolkitAuthority::State*>(data);
  if (std::string_view(method) == "CancelCheckAuthorization") {
    const gchar* id = nullptr;
    g_variant_get(parameters, "(&s)", &id);
    std::lock_guard hold(state->lock);
    state->cancelled.emplace_back(id);
    if (auto it = state->silent.find(id); it != state->silent.end()) {
      g_dbus_method_invocation_return_dbus_error(it->second, "org.freedesktop.PolicyKit1.Error.Cancelled",
                                                 "The authorization check was cancelled");
      state->silent.erase(it);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  TestPolkitAuthority::Check check;
  const gchar *kind = nullptr, *action = nullptr, *cancellation = nullptr;
  GVariant *subject_details = nullptr, *details = nullptr;
  g_variant_get(parameters, "((&s@a{sv})&s@a{ss}u&s)", &kind, &subject_details, &action, &details, &check.flags,
                &cancellation);
  check.subject_kind = kind;
  check.action_id = action;
  check.cancellation_id = cancellation;
  g_variant_lookup(subject_details, "pid", "u", &check.pid);
  g_variant_lookup(subject_details, "start-time", "t", &check.start_time);
  g_variant_lookup(subject_details, "uid", "i", &check.uid);
  GVariantIter it;
  g_variant_iter_init(&it, details);
  const gchar *key = nullptr, *value = nullptr;
  while (g_variant_iter_next(&it, "{&s&s}", &key, &value)) check.details.emplace(key, value);
  g_variant_unref(subject_details);
  g_variant_unref(details);

  using Answer = TestPolkitAuthority::Answer;
  std::unique_lock hold(state->lock);
  state->checks.push_back(check);
  Answer answer = Answer::refuse;
  if (!state->answers.empty()) {
    answer = state->answers.front();
    state->answers.pop_front();
  } else if (state->answerer) {
    auto answerer = state->answerer;
    hold.unlock();
    answer = answerer(check);
    hold.lock();
  }
  switch (answer) {
    case Answer::authorize: g_dbus_method_invocation_return_value(invocation, result(true, false)); break;
    case Answer::refuse: g_dbus_method_invocation_return_value(invocation, result(false, false)); break;
    case Answer::dismiss: g_dbus_method_invocation_return_value(invocation, result(false, true)); break;
    case Answer::cancelled:
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.PolicyKit1.Error.Cancelled",
                                                 "Authentication was cancelled");
      break;
    case Answer::silent: state->silent.emplace(check.cancellation_id, invocation); break;
  }
}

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
  return static_cast<bool>(out);
}

}  // namespace

std::uint64_t process_start_time_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream text;
  text << stat.rdbuf();
  const std::string line = text.str();
  std::istringstream fields(line.substr(line.rfind(')') + 1));
  std::string field;
  for (int number = 3; number <= 22; ++number) fields >> field;
  return std::stoull(field);
}

std::unique_ptr<TestPolkitAuthority> TestPolkitAuthority::start(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // Others must reach the bus too (tests run callers under other uids).
  std::filesystem::permissions(folder, std::filesystem::perms(0755), ec);
  const auto socket = folder / "system_bus_socket";
  const auto config = folder / "bus.conf";
  if (!write_bus_config(config, socket)) return nullptr;
  std::unique_ptr<TestPolkitAuthority> authority(new TestPolkitAuthority());
  authority->address_ = "unix:path=" + socket.string();
  authority->bus_pid_ = spawn_test_daemon({"dbus-daemon", "--config-file=" + config.string(), "--nofork"});
  if (authority->bus_pid_ < 0) return nullptr;
  for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));

  authority->state_ = std::make_shared<State>();
  std::promise<bool> ready;
  auto started = ready.get_future();
  authority->thread_ = std::thread([state = authority->state_, address = authority->address_, &ready] {
    state->context = g_main_context_new();
    g_main_context_push_thread_default(state->context);
    state->loop = g_main_loop_new(state->context, FALSE);
    state->connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    bool ok = state->connection != nullptr;
    if (ok) {
      g_dbus_connection_set_exit_on_close(state->connection, FALSE);
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      ok = g_dbus_connection_register_object(state->connection, "/org/freedesktop/PolicyKit1/Authority",
                                             info->interfaces[0], &vtable, state.get(), nullptr, nullptr) != 0;
      g_dbus_node_info_unref(info);
      GVariant* reply = ok ? g_dbus_connection_call_sync(
                                 state->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "RequestName",
                                 g_variant_new("(su)", "org.freedesktop.PolicyKit1", 4u), G_VARIANT_TYPE("(u)"),
                                 G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)
                           : nullptr;
      guint32 code = 0;
      if (reply != nullptr) {
        g_variant_get(reply, "(u)", &code);
        g_variant_unref(reply);
      }
      ok = ok && code == 1;  // primary owner
    }
    ready.set_value(ok);
    if (ok) g_main_loop_run(state->loop);
    if (state->connection != nullptr) {
      g_dbus_connection_close_sync(state->connection, nullptr, nullptr);
      g_object_unref(state->connection);
    }
    g_main_loop_unref(state->loop);
    g_main_context_pop_thread_default(state->context);
    g_main_context_unref(state->context);
  });
  if (!started.get()) {
    authority->thread_.join();
    authority->state_->loop = nullptr;
    return nullptr;
  }
  return authority;
}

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
  if (bus_pid_ > 0) {
    ::kill(bus_pid_, SIGTERM);
    ::waitpid(bus_pid_, nullptr, 0);
  }
}

void TestPolkitAuthority::script(std::vector<Answer> answers) {
  std::lock_guard hold(state_->lock);
  state_->answers.assign(answers.begin(), answers.end());
}

void TestPolkitAuthority::answer_with(std::function<Answer(const Check&)> answerer) {
  std::lock_guard hold(state_->lock);
  state_->answerer = std::move(answerer);
}

std::vector<TestPolkitAuthority::Check> TestPolkitAuthority::checks() const {
  std::lock_guard hold(state_->lock);
  return state_->checks;
}

std::vector<std::string> TestPolkitAuthority::cancelled_ids() const {
  std::lock_guard hold(state_->lock);
  return state_->cancelled;
}

}  // namespace quillmarsh::testing
