/*
 * Shows a GTK dialog on the event loop while the requesting thread waits for its outcome.
 * request_presence takes its turn, posts show_dialog to the loop and sleeps on a shared
 * PresenceWait; a button, a closed window or the timer ends in finish, which settles that wait and
 * destroys the dialog. One deadline, fixed on entry, covers queueing and display alike. GTK calls
 * belong on the loop's thread, and the two sides meet only through the locked state.
 */
#include "desktop/src/presence/presence_dialog.hpp"

#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <optional>

#include "desktop/src/webview_host.hpp"

namespace quillmarsh::desktop {

namespace {

using platform::PresenceOutcome;
using SteadyClock = std::chrono::steady_clock;

// How long a waiting caller gives the event loop beyond the dialog's own
// bound to report that bound: a loop that has stopped turning must not hold
// the caller.
constexpr std::chrono::milliseconds kLoopGrace{1000};

// What the caller waits on; shared with the dialog on the event loop.
struct PresenceWait {
  // Guards both the outcome and the abandoned mark, which the loop and the waiting thread each
  // read.
  std::mutex lock;
  std::condition_variable changed;
  std::optional<PresenceOutcome> outcome;
  bool abandoned = false;  // the caller stopped waiting: show nothing more

  // The first outcome stays: if Approved is stored and TimedOut follows, the caller still gets
  // Approved.
  void settle(PresenceOutcome value) {
    {
      std::lock_guard hold(lock);
      if (!outcome) outcome = value;
    }
    changed.notify_all();
  }
};

// A dialog on screen; owned by the event loop.
struct OpenDialog {
  std::shared_ptr<PresenceWait> wait;
  GtkWidget* dialog = nullptr;
  guint timer = 0;
};

// Sole place where an OpenDialog is freed. The handlers are disconnected before the delete, so no
// later signal can reach freed memory, and the widget pointer is copied out first because
// destroying it comes last.
void finish(OpenDialog* open, PresenceOutcome outcome) {
  if (open->timer != 0) g_source_remove(open->timer);
  open->timer = 0;
  open->wait->settle(outcome);
  GtkWidget* dialog = open->dialog;
  g_signal_handlers_disconnect_matched(dialog, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, open);
  delete open;
  gtk_widget_destroy(dialog);
}

PresenceOutcome outcome_of_response(gint response) {
  switch (response) {
    case GTK_RESPONSE_ACCEPT:
      return PresenceOutcome::Approved;
    case GTK_RESPONSE_REJECT:
      return PresenceOutcome::Declined;
    default:  // closed by the window manager, Escape, or anything unexpected
      return PresenceOutcome::Cancelled;
  }
}

void on_response(GtkDialog*, gint response, gpointer data) {
  finish(static_cast<OpenDialog*>(data), outcome_of_response(response));
}

gboolean on_timeout(gpointer data) {
  auto* open = static_cast<OpenDialog*>(data);
  open->timer = 0;  // this source ends by returning G_SOURCE_REMOVE
  finish(open, PresenceOutcome::TimedOut);
  return G_SOURCE_REMOVE;
}

// On the event loop.
void show_dialog(const PresenceDialogText& text, std::shared_ptr<PresenceWait> wait, SteadyClock::time_point deadline,
                 const std::function<void(void*)>& shown) {
  {
    // The posted call may run late, after the caller has given up; a dialog shown then would ask
    // for an answer nobody is waiting for.
    std::lock_guard hold(wait->lock);
    if (wait->abandoned || wait->outcome) return;
  }
  // Time spent queueing is already gone from the deadline: with a 60 s bound and 45 s of waiting,
  // the timer gets 15000 ms. A remainder under one millisecond truncates to 0 and counts as timed
  // out.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  if (left.count() <= 0) {
    wait->settle(PresenceOutcome::TimedOut);
    return;
  }
  // Plain text only: no markup is interpreted in what the key's policy says.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                             text.primary.c_str());
  // Passed as an argument to "%s", so a percent sign in the text is not read as a format.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.secondary.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), text.window_title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Decline", GTK_RESPONSE_REJECT);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Approve", GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);

  auto* open = new OpenDialog{std::move(wait), dialog, 0};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), open);
  open->timer = g_timeout_add(static_cast<guint>(left.count()), on_timeout, open);
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
  if (shown) shown(dialog);
}

std::string_view use_of(std::string_view operation) {
  if (operation == "sign") return "sign one request";
  if (operation == "decrypt") return "decrypt one message";
  if (operation == "delete") return "remove the key for good";
  return "one use";
}

}  // namespace

// Empty fields fall back to fixed texts or to the key name. With no friendly name, key name "k1"
// and operation "sign", the second text reads "Key: k1", then "Use: sign one request".
PresenceDialogText presence_dialog_text(const platform::PresenceRequest& request) {
  PresenceDialogText text;
  text.window_title = request.title.empty() ? "Quillmarsh approval" : request.title;
  text.primary = request.description.empty() ? "Approve this Quillmarsh operation." : request.description;
  const std::string& key = request.friendly_name.empty() ? request.key_name : request.friendly_name;
  text.secondary = "Key: " + key + "\nUse: " + std::string(use_of(request.operation));
  if (!request.purpose.empty()) text.secondary += "\nOperation: " + request.purpose;
  return text;
}

GtkPresenceApprover::GtkPresenceApprover(std::chrono::milliseconds bound, std::function<void(void* dialog)> shown)
    : bound_(bound), shown_(std::move(shown)) {}

PresenceOutcome GtkPresenceApprover::request_presence(const platform::PresenceRequest& request) {
  // Waiting here would stall the loop that has to show the dialog.
  if (g_main_context_is_owner(g_main_context_default())) return PresenceOutcome::Cancelled;
  if (!presence::is_showable_request(request)) return PresenceOutcome::Cancelled;
  const auto deadline = SteadyClock::now() + bound_;
  std::unique_lock<std::timed_mutex> turn(one_at_a_time_, std::defer_lock);
  // The turn is held until this function returns, which keeps a second request from posting its
  // dialog while this one waits.
  if (!turn.try_lock_until(deadline)) return PresenceOutcome::TimedOut;
  {
    std::lock_guard hold(lock_);
    if (shut_down_) return PresenceOutcome::Cancelled;
  }

  // Shared ownership, because the caller may return before the loop runs the posted call or closes
  // the dialog.
  auto wait = std::make_shared<PresenceWait>();
  post_to_event_loop([text = presence_dialog_text(request), wait, deadline, shown = shown_] {
    show_dialog(text, wait, deadline, shown);
  });

  const auto give_up = deadline + kLoopGrace;
  std::unique_lock hold(wait->lock);
  while (!wait->outcome) {
    {
      // Lock order is the wait's lock, then lock_. shut_down takes only lock_, so the two cannot
      // block each other; code added here must keep that order.
      std::lock_guard closed(lock_);
      if (shut_down_) break;
    }
    if (SteadyClock::now() >= give_up) break;
    // Sleeps at most 100 ms at a time, since shut_down sets its flag without signalling this
    // condition.
    wait->changed.wait_until(hold, std::min(give_up, SteadyClock::now() + std::chrono::milliseconds(100)));
  }
  if (wait->outcome) return *wait->outcome;
  // Set while the wait's lock is still held, so show_dialog sees either a live caller or the mark.
  wait->abandoned = true;
  bool stopped = false;
  {
    std::lock_guard closed(lock_);
    stopped = shut_down_;
  }
  return stopped ? PresenceOutcome::Cancelled : PresenceOutcome::TimedOut;
}

// Nothing resets the flag. Waiting callers notice it at their next wake-up, later ones once they
// get their turn.
void GtkPresenceApprover::shut_down() {
  std::lock_guard hold(lock_);
  shut_down_ = true;
}

}  // namespace quillmarsh::desktop
