#pragma once

// The desktop's dialog for its own authentication agent: what the system's
// authorization authority asks about (the action's message and the request's
// details: key, use, and the operation the using program named) and the person's own password. The password goes to the
// system's authentication helper through the agent; this dialog approves
// nothing by itself.
//
//   "Authenticate" (or Enter in the field)  -> the typed password
//   "Cancel", window closed, Esc            -> cancelled
//   no answer in time, or request withdrawn -> cancelled (the dialog goes)
//
// One dialog at a time; asked on the event loop's own thread (where waiting
// would stall the loop that shows it) it refuses at once.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/core/secret.hpp"
#include "quillmarsh/platform/authentication_agent.hpp"

namespace quillmarsh::desktop {

// The lines of the dialog.
struct AuthenticationDialogText {
  std::string window_title;
  std::string primary;    // the action's message
  std::string secondary;  // the request's details
  std::string field;      // the authentication helper's prompt
};
AuthenticationDialogText authentication_dialog_text(const platform::AuthenticationPrompt& prompt);

// What the person reads where this program was its session's agent and
// could not register again after the system's authorization authority
// restarted (another program may have registered for the session first).
AuthenticationDialogText session_approvals_lost_text();

class GtkAuthenticationDialog {
 public:
  // Test builds only pass `shown`: called on the event loop with the
  // GtkDialog once it is on screen.
  explicit GtkAuthenticationDialog(std::chrono::milliseconds bound = std::chrono::minutes(5),
                                   std::function<void(void* dialog)> shown = {});

  std::optional<SecretString> ask(const platform::AuthenticationPrompt& prompt);

  // This program's agent for the session is lost: the person reads it in a
  // message of its own, which they close; asked from any thread, it does not
  // wait for that. `shown` is called with that message too.
  void tell_session_approvals_lost();

  // The event loop has ended: every waiting and later request is cancelled.
  void shut_down();

 private:
  std::chrono::milliseconds bound_;
  std::function<void(void*)> shown_;
  std::timed_mutex one_at_a_time_;
  std::mutex lock_;
  bool shut_down_ = false;
};

}  // namespace quillmarsh::desktop
