#pragma once

// The desktop's presence approver: a modal GTK dialog that asks the person
// to approve one use of a protected key, with the key's own title,
// description and name. The dialog lives on the GTK event loop; the caller
// (a command body, or the relay serving a service) blocks on its own thread
// until the person answers or the prompt's bound passes.
//
//   "Approve"            -> Approved
//   "Decline"            -> Declined
//   window closed / Esc  -> Cancelled
//   no answer in time    -> TimedOut (the dialog goes away)
//
// "Decline" is the default button, so a stray Enter never approves. One
// dialog at a time: a second request waits for the first, within its own
// bound. Asked on the event loop's own thread (where waiting would stall the
// very loop that shows the dialog) it refuses at once.

#include <chrono>
#include <functional>
#include <mutex>

#include "core/presence/presence_relay.hpp"
#include "quillmarsh/platform/presence.hpp"

namespace quillmarsh::desktop {

// The three lines of the dialog.
struct PresenceDialogText {
  std::string window_title;
  std::string primary;
  std::string secondary;
};
PresenceDialogText presence_dialog_text(const platform::PresenceRequest& request);

class GtkPresenceApprover final : public platform::PresenceApprover {
 public:
  // Test builds only pass `shown`: called on the event loop with the
  // GtkDialog once it is on screen, so a test can press its buttons.
  explicit GtkPresenceApprover(std::chrono::milliseconds bound = presence::kPromptBound,
                               std::function<void(void* dialog)> shown = {});

  platform::PresenceOutcome request_presence(const platform::PresenceRequest& request) override;

  // The event loop has ended: every waiting and later request is refused.
  void shut_down();

 private:
  std::chrono::milliseconds bound_;
  std::function<void(void*)> shown_;
  std::timed_mutex one_at_a_time_;
  std::mutex lock_;
  bool shut_down_ = false;
};

}  // namespace quillmarsh::desktop
