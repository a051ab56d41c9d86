/*
 * Calls Notify on the session's notification server over a private D-Bus connection opened for
 * this one message. Everything runs synchronously, since no event loop can be relied on when a
 * start fails, and every failure is swallowed because the notice is only a courtesy.
 */
#include "desktop/src/start_failure_notice.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "quillmarsh/platform/files.hpp"

namespace quillmarsh::desktop {
namespace {

constexpr int kNotifyTimeoutMs = 3000;
constexpr const char* kSummary = "Quillmarsh could not start";

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// The session bus's address: the one the session names, else the user's
// bus of the login session. Never one GIO would start (autolaunch).
std::string session_bus_address() {
  // A variable that is set but empty counts as unset here and below.
  if (const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS"); named != nullptr && *named != '\0') return named;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return {};
  const std::string socket = platform::join_path(runtime, "bus");
  auto status = platform::file_status(socket);
  // The result is empty unless the path exists with kind `other`, neither file nor folder as a
  // socket is; /run/user/1000 gives unix:path=/run/user/1000/bus.
  if (!status || status->kind != platform::FileKind::other) return {};
  return "unix:path=" + socket;
}

}  // namespace

void tell_person_of_start_failure(const std::string& sentence) {
  if (::isatty(STDERR_FILENO) != 0) return;
  const std::string address = session_bus_address();
  if (address.empty()) return;
  GError* error = nullptr;
  // The message bus flag makes GIO send the Hello call, without which the bus would route nothing
  // for this connection.
  std::unique_ptr<GDBusConnection, ObjectUnref> bus(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!bus) {
    g_clear_error(&error);
    return;
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Critical: it stays until the person dismisses it.
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(2));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("quillmarsh-desktop"));
  // Id 0 replaces no earlier notification, the null builder stands for an empty action list, and
  // -1 leaves the expiry to the server. Building the tuple consumes `hints`, and the call takes
  // the floating tuple, so only the reply is released here.
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify",
      g_variant_new("(susssasa{sv}i)", "Quillmarsh", 0u, "quillmarsh", kSummary, sentence.c_str(), nullptr, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kNotifyTimeoutMs, nullptr, &error);
  if (reply != nullptr) g_variant_unref(reply);
  g_clear_error(&error);
  g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
}

}  // namespace quillmarsh::desktop
