#include "platform/linux/polkit_approver.hpp"

#include <gio/gio.h>
#include <openssl/rand.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>
#include <utility>

#include "platform/linux/internal.hpp"
#include "quillmarsh/platform/key_storage.hpp"

namespace quillmarsh::platform::detail {
namespace {

constexpr const char* kAuthorityName = "org.freedesktop.PolicyKit1";
constexpr const char* kAuthorityPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kAuthorityInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr guint32 kAllowUserInteraction = 1;
constexpr const char* kLoginName = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kLoginManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kLoginSessionInterface = "org.freedesktop.login1.Session";
constexpr int kLoginWaitMs = 10000;

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using Connection = std::unique_ptr<GDBusConnection, GObjectUnref>;
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

// One connection to the system bus for the whole guard, made again when the
// bus went away. Our own rather than GLib's shared one, whose loss would end
// the process.
Connection system_bus() {
  static std::mutex lock;
  static GDBusConnection* bus = nullptr;
  std::lock_guard hold(lock);
  if (bus != nullptr && g_dbus_connection_is_closed(bus)) {
    g_object_unref(bus);
    bus = nullptr;
  }
  if (bus == nullptr) {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (address == nullptr) return nullptr;
    bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (bus == nullptr) return nullptr;
    g_dbus_connection_set_exit_on_close(bus, FALSE);
  }
  return Connection(G_DBUS_CONNECTION(g_object_ref(bus)));
}

std::string cancellation_id() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return "quillmarsh-key-guard";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "quillmarsh-key-guard-";
  for (unsigned char b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

void cancel_check(GDBusConnection* bus, const std::string& id) {
  GVariant* reply = g_dbus_connection_call_sync(bus, kAuthorityName, kAuthorityPath, kAuthorityInterface,
                                                "CancelCheckAuthorization", g_variant_new("(s)", id.c_str()), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

// The name of the error a call ended with, as the bus gave it.
std::string remote_error(const GError* error) {
  gchar* name = error != nullptr ? g_dbus_error_get_remote_error(error) : nullptr;
  std::string out = name != nullptr ? name : "";
  g_free(name);
  return out;
}

// A session id as logind gives them ("2", "c1"): never empty, no longer
// than a name can sensibly be, letters, digits, '-' and '_' alone.
bool is_session_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

class LogindSessions final : public LoginSessions {
 public:
  Lookup session_of(std::uint32_t pid) override {
    Connection bus = system_bus();
    if (!bus) return {Found::unknown, {}};
    // Never started for the question: where logind runs it runs from boot,
    // and where it does not, asking the bus to start it could only fail.
    GError* raw_error = nullptr;
    GVariant* raw_reply = g_dbus_connection_call_sync(
        bus.get(), kLoginName, kLoginPath, kLoginManagerInterface, "GetSessionByPID", g_variant_new("(u)", pid),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kLoginWaitMs, nullptr, &raw_error);
    std::unique_ptr<GError, ErrorFree> error(raw_error);
    if (raw_reply == nullptr) {
      const std::string name = remote_error(error.get());
      // A process in no session, or a system with no login manager on its bus.
      if (name == "org.freedesktop.login1.NoSessionForPID" || name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
          name == "org.freedesktop.DBus.Error.NameHasNoOwner")
        return {Found::none, {}};
      return {Found::unknown, {}};
    }
    std::unique_ptr<GVariant, VariantUnref> path_reply(raw_reply);
    const gchar* path = nullptr;
    g_variant_get(path_reply.get(), "(&o)", &path);
    raw_reply = g_dbus_connection_call_sync(bus.get(), kLoginName, path, "org.freedesktop.DBus.Properties", "GetAll",
                                            g_variant_new("(s)", kLoginSessionInterface), G_VARIANT_TYPE("(a{sv})"),
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, kLoginWaitMs, nullptr, nullptr);
    if (raw_reply == nullptr) return {Found::unknown, {}};
    std::unique_ptr<GVariant, VariantUnref> reply(raw_reply);
    GVariant* raw_properties = nullptr;
    g_variant_get(reply.get(), "(@a{sv})", &raw_properties);
    std::unique_ptr<GVariant, VariantUnref> properties(raw_properties);
    const gchar* id = nullptr;
    const gchar* user_path = nullptr;
    guint32 user = 0;
    if (!g_variant_lookup(properties.get(), "Id", "&s", &id) ||
        !g_variant_lookup(properties.get(), "User", "(u&o)", &user, &user_path) || !is_session_id(id))
      return {Found::unknown, {}};
    return {Found::session, {id, user}};
  }
};

std::optional<std::uint64_t> start_time_of(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream text;
  text << stat.rdbuf();
  return linux_impl::parse_process_start_time(text.str());
}

}  // namespace

std::shared_ptr<LoginSessions> system_login_sessions() {
  static const auto sessions = std::make_shared<LogindSessions>();
  return sessions;
}

std::string approval_operation_words(std::string_view purpose) {
  if (purpose.empty() || !is_valid_use_purpose(purpose)) return std::string(kUnnamedOperation);
  return std::string(purpose);
}

PresenceOutcome PolkitPresenceApprover::request_presence(const PresenceRequest& request) {
  Connection bus = system_bus();
  if (!bus) return PresenceOutcome::Cancelled;

  // Whom the authority is asked about: the caller's login session where the
  // login manager knows one of the caller's own user, so that the session's
  // agent asks and no agent another process of the uid registered for the
  // caller's process; the process only where there is no such session (a
  // session of another user would have that user answer for this one's
  // key). A login manager that does not answer asks nobody.
  const auto lookup = sessions_ ? sessions_->session_of(subject_.pid) : LoginSessions::Lookup{};
  if (lookup.found == LoginSessions::Found::unknown) return PresenceOutcome::Cancelled;
  // The pid still names the process its start time pins, so the session
  // read for it was that process's.
  if (start_time_of(subject_.pid) != subject_.start_time) return PresenceOutcome::Cancelled;
  const bool by_session = lookup.found == LoginSessions::Found::session && lookup.session.user == subject_.uid;

  GVariantBuilder subject;
  g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
  if (by_session) {
    g_variant_builder_add(&subject, "{sv}", "session-id", g_variant_new_string(lookup.session.id.c_str()));
  } else {
    g_variant_builder_add(&subject, "{sv}", "pid", g_variant_new_uint32(subject_.pid));
    g_variant_builder_add(&subject, "{sv}", "start-time", g_variant_new_uint64(subject_.start_time));
    g_variant_builder_add(&subject, "{sv}", "uid", g_variant_new_int32(static_cast<gint32>(subject_.uid)));
  }

  // What the agent shows beside the action's message, which names them.
  GVariantBuilder details;
  g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&details, "{ss}", "key", request.key_name.c_str());
  g_variant_builder_add(&details, "{ss}", "use", request.operation.c_str());
  // The operation the using program named: what this one approval is for.
  // The action's message shows it, so it is always there: a use that named
  // nothing says so rather than leaving a hole in the sentence.
  g_variant_builder_add(&details, "{ss}", "operation", approval_operation_words(request.purpose).c_str());
  const std::pair<const char*, const std::string*> texts[] = {
      {"title", &request.title}, {"friendly-name", &request.friendly_name}, {"description", &request.description}};
  for (const auto& [key, text] : texts) {
    if (!text->empty() && g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr))
      g_variant_builder_add(&details, "{ss}", key, text->c_str());
  }

  const std::string id = cancellation_id();
  GError* raw_error = nullptr;
  const int timeout_ms = static_cast<int>(std::chrono::milliseconds(timeout_).count());
  GVariant* raw_reply = g_dbus_connection_call_sync(
      bus.get(), kAuthorityName, kAuthorityPath, kAuthorityInterface, "CheckAuthorization",
      g_variant_new("((sa{sv})sa{ss}us)", by_session ? "unix-session" : "unix-process", &subject, action_id_.c_str(), &details,
                    kAllowUserInteraction, id.c_str()),
      G_VARIANT_TYPE("((bba{ss}))"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &raw_error);
  std::unique_ptr<GError, ErrorFree> error(raw_error);
  if (raw_reply == nullptr) {
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
      cancel_check(bus.get(), id);
      return PresenceOutcome::TimedOut;
    }
    // Cancelled at the authority, no authority on the bus, or a bus that
    // failed: in every case nobody approved.
    return PresenceOutcome::Cancelled;
  }
  std::unique_ptr<GVariant, VariantUnref> reply(raw_reply);
  gboolean authorized = FALSE, challenge = FALSE;
  GVariant* result_details = nullptr;
  g_variant_get(reply.get(), "((bb@a{ss}))", &authorized, &challenge, &result_details);
  std::unique_ptr<GVariant, VariantUnref> held(result_details);
  if (authorized) return PresenceOutcome::Approved;
  const gchar* dismissed = nullptr;
  if (g_variant_lookup(held.get(), "polkit.dismissed", "&s", &dismissed) && dismissed != nullptr &&
      std::string_view(dismissed) == "true")
    return PresenceOutcome::Cancelled;
  // Authentication was needed but nobody could be asked (no agent).
  if (challenge) return PresenceOutcome::Cancelled;
  return PresenceOutcome::Declined;
}

}  // namespace quillmarsh::platform::detail
