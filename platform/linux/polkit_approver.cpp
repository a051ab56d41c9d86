#include "platform/linux/polkit_approver.hpp"

#include <gio/gio.h>
#include <openssl/rand.h>

#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "quillmarsh/platform/key_storage.hpp"

namespace quillmarsh::platform::detail {
namespace {

constexpr const char* kAuthorityName = "org.freedesktop.PolicyKit1";
constexpr const char* kAuthorityPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kAuthorityInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr guint32 kAllowUserInteraction = 1;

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


void cancel_check(GDBusConnection* bus, const char* authority, const std::string& id) {
  GVariant* reply = g_dbus_connection_call_sync(bus, authority, kAuthorityPath, kAuthorityInterface,
                                                "CancelCheckAuthorization", g_variant_new("(s)", id.c_str()), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

}  // namespace

std::string polkit_authority_owner(GDBusConnection* bus) {
  if (bus == nullptr) return {};
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kAuthorityName),
                                                G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (reply == nullptr) return {};
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string out = owner != nullptr ? owner : "";
  g_variant_unref(reply);
  return out;
}

std::string approval_operation_words(std::string_view purpose) {
  if (purpose.empty() || !is_valid_use_purpose(purpose)) return std::string(kUnnamedOperation);
  return std::string(purpose);
}

PresenceOutcome PolkitPresenceApprover::request_presence(const PresenceRequest& request) {
  Connection bus = system_bus();
  if (!bus) return PresenceOutcome::Cancelled;
  // Only the authority the caller's starter registered with is asked, by
  // its unique name, and only while it still owns the authority's name: a
  // restarted authority has another name and has forgotten the starter's
  // agent, so whoever registered with it as it came back would answer.
  if (!authority_.empty() && polkit_authority_owner(bus.get()) != authority_) return PresenceOutcome::Cancelled;
  const char* authority = authority_.empty() ? kAuthorityName : authority_.c_str();

  // Always the caller's process, pinned by its start time: polkit asks the
  // agent registered for that process (its starter's), else its session's.
  GVariantBuilder subject;
  g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&subject, "{sv}", "pid", g_variant_new_uint32(subject_.pid));
  g_variant_builder_add(&subject, "{sv}", "start-time", g_variant_new_uint64(subject_.start_time));
  g_variant_builder_add(&subject, "{sv}", "uid", g_variant_new_int32(static_cast<gint32>(subject_.uid)));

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
      bus.get(), authority, kAuthorityPath, kAuthorityInterface, "CheckAuthorization",
      g_variant_new("((sa{sv})sa{ss}us)", "unix-process", &subject, action_id_.c_str(), &details,
                    kAllowUserInteraction, id.c_str()),
      G_VARIANT_TYPE("((bba{ss}))"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &raw_error);
  std::unique_ptr<GError, ErrorFree> error(raw_error);
  if (raw_reply == nullptr) {
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
      cancel_check(bus.get(), authority, id);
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
