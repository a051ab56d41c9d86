/*
 * Brings up a D-Bus daemon and then a keyring daemon on it, and hands the session over only once
 * the secrets name has an owner on that bus. The address printed by the first daemon feeds what
 * comes after: this process's environment, the keyring daemon's environment and the connection
 * used for polling. The process ids are stored in the session object as soon as each daemon is
 * spawned, so an early return destroys the session and its destructor stops what was already
 * running.
 */
#include "tests/support/secret_service_session.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

namespace quillmarsh::testing {
namespace {

// Waits for the process to exit so that no zombie is left, then sets the id to -1; a second call,
// such as the destructor's after stop_keyring, then does nothing.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

// A failed call, including one that gets no reply within 2000 ms, counts as no owner, so the
// polling in start simply tries again.
bool name_has_owner(GDBusConnection* bus, const char* name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  if (error != nullptr) {
    g_error_free(error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

}  // namespace

std::unique_ptr<SecretServiceSession> SecretServiceSession::start() { return start({}); }

std::unique_ptr<SecretServiceSession> SecretServiceSession::start(const std::filesystem::path& keyring_home) {
  std::unique_ptr<SecretServiceSession> session(new SecretServiceSession());
  const auto home = keyring_home.empty() ? session->dir_.path() / "home" : keyring_home;
  const auto& run = session->run_.path();
  std::filesystem::create_directories(home / ".local/share/keyrings");
  // A bus without service folders: nothing is started behind our back.
  const auto conf = session->dir_.path() / "bus.conf";
  std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig><type>session</type><listen>unix:dir="
                      << run.string()
                      << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                         "<allow own=\"*\"/></policy></busconfig>\n";

  auto daemon = spawn_printing_daemon({"dbus-daemon", "--config-file=" + conf.string(), "--nofork", "--print-address=1"});
  session->bus_pid_ = daemon.pid;
  const std::string address = daemon.line;
  if (session->bus_pid_ <= 0 || address.empty()) return nullptr;
  session->address_ = address;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  int in[2];
  // Close-on-exec keeps the write end out of the spawned daemon; a copy held there would keep the
  // pipe open, and the reader would never see the end of the password.
  if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;
  session->keyring_pid_ =
      spawn_test_daemon({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
            {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + run.string(), "DBUS_SESSION_BUS_ADDRESS=" + address}, in[0],
            -1);
  ::close(in[0]);
  // A non-empty password: an empty one makes the daemon ask a prompter.
  const bool sent = ::write(in[1], "test-keyring-password", 21) == 21;
  ::close(in[1]);
  if (session->keyring_pid_ <= 0 || !sent) return nullptr;

  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    g_error_free(error);
    return nullptr;
  }
  bool ready = false;
  // Polls every 50 ms for up to 15 seconds, as the spawned daemon takes its bus name only some
  // time later.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    ready = name_has_owner(bus, "org.freedesktop.secrets");
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  g_object_unref(bus);
  return ready ? std::move(session) : nullptr;
}

void SecretServiceSession::stop_keyring() { stop(keyring_pid_); }

SecretServiceSession::~SecretServiceSession() {
  // The keyring daemon goes first, while the bus it is connected to still runs.
  stop(keyring_pid_);
  stop(bus_pid_);
}

}  // namespace quillmarsh::testing
