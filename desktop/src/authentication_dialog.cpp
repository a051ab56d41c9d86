/*
 * Asks for a password in a GTK dialog on behalf of a thread that blocks until there is an answer.
 * ask() posts show_dialog to the event loop and waits on an AuthenticationWait both sides share; a
 * response, the timer or the withdrawal poll ends in finish(), which settles that wait and
 * destroys the dialog. One deadline, fixed when ask() starts, covers queueing, showing and typing.
 * An empty result stands for every ending without a password. The notice about lost approvals
 * takes the same route to the loop, but nobody waits for it.
 */
#include "desktop/src/authentication_dialog.hpp"

#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>

#include "desktop/src/webview_host.hpp"

namespace quillmarsh::desktop {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Extra time ask() waits past the deadline, so that the dialog's own timer, due at the deadline,
// normally settles the wait first.
constexpr std::chrono::milliseconds kLoopGrace{1000};
constexpr guint kWithdrawnPollMs = 100;

// Held through shared_ptr by the waiting thread and the event loop, so it lasts until the later of
// them lets go. The lock guards the other fields.
struct AuthenticationWait {
  std::mutex lock;
  std::condition_variable changed;
  bool settled = false;
  std::optional<SecretString> password;
  // Set when ask() leaves without an answer; a dialog still queued on the loop then never opens.
  bool abandoned = false;

  // The first call wins: a later one leaves the stored password alone. The notification comes
  // after the lock is released, so the woken thread need not block on it again.
  void settle(std::optional<SecretString> value) {
    {
      std::lock_guard hold(lock);
      if (settled) return;
      settled = true;
      password = std::move(value);
    }
    changed.notify_all();
  }
};

// Belongs to the event loop from show_dialog until finish() deletes it. A timer or poll id of 0
// means there is no source to remove.
struct OpenDialog {
  std::shared_ptr<AuthenticationWait> wait;
  std::shared_ptr<const std::atomic<bool>> withdrawn;
  GtkWidget* dialog = nullptr;
  GtkWidget* entry = nullptr;
  guint timer = 0;
  guint poll = 0;
  SteadyClock::time_point deadline;
};

// Both sources and the signal handler hold this raw pointer, so they are removed before the
// delete. Callers must not touch open afterwards; the dialog pointer is copied out because the
// widget is destroyed last.
void finish(OpenDialog* open, std::optional<SecretString> password) {
  if (open->timer != 0) g_source_remove(open->timer);
  if (open->poll != 0) g_source_remove(open->poll);
  open->wait->settle(std::move(password));
  GtkWidget* dialog = open->dialog;
  // The typed text is cleared before the widget goes.
  gtk_entry_set_text(GTK_ENTRY(open->entry), "");
  g_signal_handlers_disconnect_matched(dialog, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, open);
  delete open;
  gtk_widget_destroy(dialog);
}

void on_response(GtkDialog*, gint response, gpointer data) {
  auto* open = static_cast<OpenDialog*>(data);
  // Closing the window also arrives here as a response other than accept, and counts as a cancel.
  // Accepting an empty entry is different: it gives an empty SecretString, not nullopt.
  if (response != GTK_RESPONSE_ACCEPT) {
    finish(open, std::nullopt);
    return;
  }
  finish(open, SecretString(gtk_entry_get_text(GTK_ENTRY(open->entry))));
}

gboolean on_timeout(gpointer data) {
  auto* open = static_cast<OpenDialog*>(data);
  // Returning G_SOURCE_REMOVE already ends this source, so its id is cleared to keep finish() from
  // removing it a second time.
  open->timer = 0;
  finish(open, std::nullopt);
  return G_SOURCE_REMOVE;
}

// The withdrawn flag is a bare atomic that wakes nobody, so it is read every 100 ms while the
// dialog is open.
gboolean on_poll(gpointer data) {
  auto* open = static_cast<OpenDialog*>(data);
  if (open->withdrawn && open->withdrawn->load()) {
    open->poll = 0;
    finish(open, std::nullopt);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void show_dialog(const AuthenticationDialogText& text, bool echo, std::shared_ptr<const std::atomic<bool>> withdrawn,
                 std::shared_ptr<AuthenticationWait> wait, SteadyClock::time_point deadline,
                 const std::function<void(void*)>& shown) {
  {
    // The posted call may have sat in the loop's queue, so the asker can be gone by now.
    std::lock_guard hold(wait->lock);
    if (wait->abandoned || wait->settled) return;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  // The cast drops fractions: 0.6 ms left counts as 0 and settles without a dialog. Past this
  // check the timer below gets at least 1 ms.
  if (left.count() <= 0 || (withdrawn && withdrawn->load())) {
    wait->settle(std::nullopt);
    return;
  }
  // Plain text only: nothing the request carries is read as markup.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                             text.primary.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.secondary.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), text.window_title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Authenticate", GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  GtkWidget* label = gtk_label_new(text.field.c_str());
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(entry), echo ? TRUE : FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(entry), echo ? GTK_INPUT_PURPOSE_FREE_FORM : GTK_INPUT_PURPOSE_PASSWORD);
  // Enter in the entry triggers the default response, which is accept.
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_box_pack_start(GTK_BOX(row), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), entry, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), row, FALSE, FALSE, 0);

  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);

  // The wait and withdrawn parameters are moved from here, so the lines below must read them
  // through open.
  auto* open = new OpenDialog{std::move(wait), std::move(withdrawn), dialog, entry, 0, 0, deadline};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), open);
  open->timer = g_timeout_add(static_cast<guint>(left.count()), on_timeout, open);
  if (open->withdrawn) open->poll = g_timeout_add(kWithdrawnPollMs, on_poll, open);
  gtk_widget_show_all(dialog);
  gtk_widget_grab_focus(entry);
  gtk_window_present(GTK_WINDOW(dialog));
  if (shown) shown(dialog);
}

// A missing key and an empty value look the same to the callers, which leave the line out in both
// cases.
std::string detail(const platform::AuthenticationPrompt& prompt, const char* key) {
  auto it = prompt.details.find(key);
  return it != prompt.details.end() ? it->second : std::string();
}

std::string use_of(std::string_view use) {
  if (use == "sign") return "sign one request";
  if (use == "decrypt") return "decrypt one message";
  if (use == "delete") return "remove the key for good";
  return std::string(use);
}

}  // namespace

// Builds the secondary text line by line, skipping details that are absent. With friendly-name
// "Mail", key "k1" and use "sign" it reads "Key: Mail", "Use: sign one request", then the sentence
// about the password; without the friendly name the first line is "Key: k1".
AuthenticationDialogText authentication_dialog_text(const platform::AuthenticationPrompt& prompt) {
  AuthenticationDialogText text;
  text.window_title = "Authentication required";
  text.primary = prompt.message.empty() ? "Authentication is needed for this action." : prompt.message;
  std::string lines;
  const std::string friendly = detail(prompt, "friendly-name");
  const std::string key = detail(prompt, "key");
  if (!friendly.empty() || !key.empty()) lines += "Key: " + (friendly.empty() ? key : friendly) + "\n";
  if (const std::string use = detail(prompt, "use"); !use.empty()) lines += "Use: " + use_of(use) + "\n";
  if (const std::string operation = detail(prompt, "operation"); !operation.empty())
    lines += "Operation: " + operation + "\n";
  if (const std::string description = detail(prompt, "description"); !description.empty())
    lines += description + "\n";
  lines += "The password of " + prompt.user_name + " is needed for this one use.";
  text.secondary = std::move(lines);
  text.field = prompt.request.empty() ? "Password:" : prompt.request;
  return text;
}

AuthenticationDialogText session_approvals_lost_text() {
  AuthenticationDialogText text;
  text.window_title = "Approvals of this session";
  text.primary = "Quillmarsh no longer answers the approvals of this session.";
  text.secondary =
      "The system's authorization authority restarted, and Quillmarsh could not register again as the agent that "
      "asks for them: another program may have registered first. A password prompt for another program of this "
      "session now comes from that program, not from Quillmarsh. Quillmarsh's own operations are still asked in its "
      "own dialog, or refused.";
  return text;
}

GtkAuthenticationDialog::GtkAuthenticationDialog(std::chrono::milliseconds bound,
                                                 std::function<void(void* dialog)> shown)
    : bound_(bound), shown_(std::move(shown)) {}

std::optional<SecretString> GtkAuthenticationDialog::ask(const platform::AuthenticationPrompt& prompt) {
  // The loop's own thread would block here while the dialog it waits for needs that loop to run,
  // so it is refused at once.
  if (g_main_context_is_owner(g_main_context_default())) return std::nullopt;
  const auto deadline = SteadyClock::now() + bound_;
  // Time spent waiting for a turn comes out of the same bound: with 60 s in all and 20 s behind
  // another prompt, the dialog gets 40 s.
  std::unique_lock<std::timed_mutex> turn(one_at_a_time_, std::defer_lock);
  if (!turn.try_lock_until(deadline)) return std::nullopt;
  {
    std::lock_guard hold(lock_);
    if (shut_down_) return std::nullopt;
  }
  auto wait = std::make_shared<AuthenticationWait>();
  post_to_event_loop([text = authentication_dialog_text(prompt), echo = prompt.echo, withdrawn = prompt.withdrawn,
                      wait, deadline, shown = shown_] { show_dialog(text, echo, withdrawn, wait, deadline, shown); });

  const auto give_up = deadline + kLoopGrace;
  std::unique_lock hold(wait->lock);
  while (!wait->settled) {
    {
      std::lock_guard closed(lock_);
      if (shut_down_) break;
    }
    if (SteadyClock::now() >= give_up) break;
    // shut_down() does not signal this condition, so the wait is cut into slices of at most 100 ms
    // and the flag is read again after each.
    wait->changed.wait_until(hold, std::min(give_up, SteadyClock::now() + std::chrono::milliseconds(100)));
  }
  if (wait->settled) return std::move(wait->password);
  // Still under the wait's lock, so show_dialog sees either this mark or a wait that is still
  // open, never a state in between.
  wait->abandoned = true;
  return std::nullopt;
}

void GtkAuthenticationDialog::tell_session_approvals_lost() {
  {
    std::lock_guard hold(lock_);
    if (shut_down_) return;
  }
  post_to_event_loop([text = session_approvals_lost_text(), shown = shown_] {
    // Plain text only, as the prompts.
    GtkWidget* message = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_CLOSE, "%s",
                                                text.primary.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(message), "%s", text.secondary.c_str());
    gtk_window_set_title(GTK_WINDOW(message), text.window_title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(message), TRUE);
    gtk_window_set_position(GTK_WINDOW(message), GTK_WIN_POS_CENTER);
    // Any response, the close button's included, destroys the notice; no other state hangs on it.
    g_signal_connect(message, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show_all(message);
    gtk_window_present(GTK_WINDOW(message));
    if (shown) shown(message);
  });
}

// Only sets the flag: later calls return early, and a thread already waiting in ask() leaves at
// its next check. Here lock_ is taken alone, while ask() takes it inside the wait's lock, so that
// order must be kept.
void GtkAuthenticationDialog::shut_down() {
  std::lock_guard hold(lock_);
  shut_down_ = true;
}

}  // namespace quillmarsh::desktop
