// The desktop's authentication agent dialog on a real display: the test runs
// this binary again under Xvfb, where a caller thread asks while the GTK loop
// runs on the main thread, and the person's typing and buttons are done to
// the dialog's own widgets.

#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/src/authentication_dialog.hpp"
#include "desktop/tests/dialog_on_display.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quillmarsh::desktop::dialog_test;
using quillmarsh::SecretString;
using quillmarsh::desktop::GtkAuthenticationDialog;
using quillmarsh::platform::AuthenticationPrompt;

// Checks the dialog's wording directly, and its behaviour by starting this same binary again on a
// virtual display with this variable set. In that inner run a request waits on another thread
// while the GTK loop runs on the main one. A callback receives the shown dialog, copies what it
// displays and schedules the typing or button press that ends it. The answer and the copied values
// are compared after the request has returned. Without the variable, the tests that need a display
// skip themselves.
constexpr const char* kInner = "QM_AUTHENTICATION_DIALOG_ON_DISPLAY";

AuthenticationPrompt prompt() {
  AuthenticationPrompt p;
  p.action_id = "com.tarnwick.desktop.quillmarsh.use-protected-key";
  p.message = "Quillmarsh asks to sign with your protected key.";
  p.details = {{"key", "quillmarsh-account-presence-0a1b"},
               {"use", "sign"},
               {"friendly-name", "Quillmarsh protected Keystead key"},
               {"description", "Approve this exact Quillmarsh Keystead operation."}};
  p.user_name = "alex";
  p.request = "Password: ";
  return p;
}

TEST(AuthenticationDialog, ShowsTheActionTheKeyItsUseAndWhosePasswordIsAsked) {
  // Building the text needs no display, so this test runs in an ordinary run as well.
  auto text = quillmarsh::desktop::authentication_dialog_text(prompt());
  EXPECT_EQ(text.window_title, "Authentication required");
  EXPECT_EQ(text.primary, "Quillmarsh asks to sign with your protected key.");
  // The friendly name stands in for the raw key name, and the use "sign" is spelled out as a
  // phrase. The description and the sentence about the password follow on lines of their own.
  EXPECT_EQ(text.secondary,
            "Key: Quillmarsh protected Keystead key\nUse: sign one request\n"
            "Approve this exact Quillmarsh Keystead operation.\n"
            "The password of alex is needed for this one use.");
  EXPECT_EQ(text.field, "Password: ");
  // The operation the program using the key named, and a removal.
  AuthenticationPrompt named = prompt();
  named.details["use"] = "delete";
  // An operation adds a line between the use and the description; without one, as above, the line
  // is left out.
  named.details["operation"] = "remove a portable key";
  EXPECT_EQ(quillmarsh::desktop::authentication_dialog_text(named).secondary,
            "Key: Quillmarsh protected Keystead key\nUse: remove the key for good\nOperation: remove a portable key\n"
            "Approve this exact Quillmarsh Keystead operation.\n"
            "The password of alex is needed for this one use.");
  // A request with no message or details still says what is asked.
  AuthenticationPrompt bare;
  // With no details, the lines for key and use disappear and do not show empty values; message and
  // field label fall back to fixed texts.
  bare.user_name = "alex";
  auto plain = quillmarsh::desktop::authentication_dialog_text(bare);
  EXPECT_EQ(plain.primary, "Authentication is needed for this action.");
  EXPECT_EQ(plain.secondary, "The password of alex is needed for this one use.");
  EXPECT_EQ(plain.field, "Password:");
}

TEST(AuthenticationDialog, OnADisplayUnderXvfb) {
  // Keeps the inner run from starting yet another display run of itself.
  if (std::getenv(kInner) != nullptr) GTEST_SKIP() << "this is the run on the display";
  if (!xvfb_available()) GTEST_SKIP() << "xvfb-run is not installed";
  // The filter names only the fixture's tests, and 0 is the result expected when they all pass.
  EXPECT_EQ(run_again_on_display(kInner, "AuthenticationDialogOnDisplay.*", "authentication-dialog",
                                 ::testing::TempDir()),
            0)
      << "the dialog tests on the display failed (see their output above)";
}

// Holds copies, since the dialog's widgets are gone by the time the tests compare.
struct Seen {
  std::string title, primary, secondary;
  bool modal = false;
  bool hidden_text = false;
  bool entry_has_focus = false;
};

// Searches depth first and returns the first entry, or null if the widget tree has none; the
// caller has to allow for null.
GtkEntry* entry_of(GtkWidget* widget) {
  if (GTK_IS_ENTRY(widget)) return GTK_ENTRY(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkEntry* found = nullptr;
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) found = entry_of(GTK_WIDGET(c->data));
  // Frees only the list, which belongs to the caller; the widgets in it still belong to their
  // container.
  g_list_free(children);
  return found;
}

class AuthenticationDialogOnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so no GTK call is made without a
    // display.
    if (std::getenv(kInner) == nullptr) GTEST_SKIP() << "runs only on the display the test above starts";
    // Static, so GTK is initialised once per process and later tests reuse the result.
    static const bool ready = gtk_init_check(nullptr, nullptr);
    ASSERT_TRUE(ready);
  }

  // Shows one dialog and returns its answer, or nothing if it was cancelled, withdrawn or timed
  // out. What was displayed is left in seen_ as a side effect.
  std::optional<SecretString> ask(AuthenticationPrompt p, std::chrono::milliseconds bound,
                                  std::function<void(GtkDialog*, GtkEntry*)> act) {
    GtkAuthenticationDialog dialog(bound, [this, act](void* shown) {
      GtkDialog* d = GTK_DIALOG(shown);
      const auto texts = shown_dialog(d);
      seen_.title = texts.title;
      seen_.primary = texts.primary;
      seen_.secondary = texts.secondary;
      seen_.modal = texts.modal;
      GtkEntry* entry = entry_of(GTK_WIDGET(d));
      // Without an entry both flags stay false, so the test fails on its expectations and does not
      // crash on a null pointer.
      seen_.hidden_text = entry != nullptr && !gtk_entry_get_visibility(entry);
      seen_.entry_has_focus = entry != nullptr && gtk_widget_is_focus(GTK_WIDGET(entry));
      // The dialog, the entry and the action are captured by value, so nothing refers to this
      // callback's locals when the action runs. With an empty action the dialog is simply left
      // alone.
      if (act && entry != nullptr) act_soon([d, entry, act] { act(d, entry); });
    });
    auto answer = ask_while_the_loop_runs([&] { return dialog.ask(p); });
    // The helper wraps the dialog's own optional in another one. An empty outer value and a
    // cancelled dialog both come out as no answer, and the secret is moved out, not copied.
    return answer ? std::move(*answer) : std::nullopt;
  }

  static int visible_dialogs() {
    GList* windows = gtk_window_list_toplevels();
    int dialogs = 0;
    for (GList* w = windows; w != nullptr; w = w->next) {
      if (GTK_IS_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) ++dialogs;
    }
    // The list of windows must be freed by the caller, the windows themselves must not.
    g_list_free(windows);
    return dialogs;
  }

  Seen seen_;
};

TEST_F(AuthenticationDialogOnDisplay, TheTypedPasswordIsTheAnswerAndEveryOtherEndCancels) {
  const struct {
    const char* name;
    std::function<void(GtkDialog*, GtkEntry*)> act;
    // Empty means that the request has to end without a password.
    std::optional<std::string> expected;
  } cases[] = {
      {"typed and Authenticate",
       [](GtkDialog* d, GtkEntry* e) {
         gtk_entry_set_text(e, "s3cret pass");
         gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(d, GTK_RESPONSE_ACCEPT)));
       },
       std::string("s3cret pass")},
      {"typed and Enter",
       [](GtkDialog*, GtkEntry* e) {
         gtk_entry_set_text(e, "other");
         // Emits the signal that pressing Enter in the entry would emit, so the path without a
         // button is covered.
         g_signal_emit_by_name(e, "activate");
       },
       std::string("other")},
      {"typed and Cancel",
       [](GtkDialog* d, GtkEntry* e) {
         // Text is typed before cancelling, to show that it is not handed out.
         gtk_entry_set_text(e, "s3cret pass");
         gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(d, GTK_RESPONSE_CANCEL)));
       },
       std::nullopt},
      {"window closed", [](GtkDialog* d, GtkEntry*) { gtk_window_close(GTK_WINDOW(d)); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case; otherwise a dialog that never appeared could pass on the values of
    // the one before.
    seen_ = {};
    auto answer = ask(prompt(), 5s, c.act);
    EXPECT_EQ(answer.has_value(), c.expected.has_value());
    if (answer && c.expected) {
      EXPECT_EQ(answer->view(), *c.expected);
    }
    EXPECT_EQ(seen_.title, "Authentication required");
    EXPECT_EQ(seen_.primary, "Quillmarsh asks to sign with your protected key.");
    EXPECT_NE(seen_.secondary.find("Key: Quillmarsh protected Keystead key\nUse: sign one request"),
              std::string::npos);
    EXPECT_TRUE(seen_.modal);
    EXPECT_TRUE(seen_.hidden_text);
    EXPECT_TRUE(seen_.entry_has_focus);
    EXPECT_EQ(visible_dialogs(), 0);
  }
}

TEST_F(AuthenticationDialogOnDisplay, AWithdrawnRequestOrNoAnswerInTimeTakesTheDialogAway) {
  // Shared, because the prompt and the action both hold the flag, and atomic, because it is set
  // from the GTK loop while the request waits on another thread.
  auto withdrawn = std::make_shared<std::atomic<bool>>(false);
  auto p = prompt();
  p.withdrawn = withdrawn;
  // The 20 second bound is far longer than the withdrawal should take, and the typed text must not
  // come back as an answer.
  EXPECT_FALSE(ask(p, 20s, [withdrawn](GtkDialog*, GtkEntry* e) {
                 gtk_entry_set_text(e, "typed before it went");
                 withdrawn->store(true);
               }).has_value());
  EXPECT_EQ(visible_dialogs(), 0);
  // No action is given, so only the 400 ms bound can end this dialog.
  EXPECT_FALSE(ask(prompt(), 400ms, {}).has_value());
  EXPECT_EQ(visible_dialogs(), 0);
}

// Where the desktop's agent for its session cannot register again after the
// authority restarted, the person reads it in a message of its own, which
// they close; it asks for nothing.
TEST_F(AuthenticationDialogOnDisplay, TheSessionsLostApprovalsAreToldInAMessageThatAsksNothing) {
  std::optional<quillmarsh::desktop::dialog_test::ShownDialog> told;
  // Starts as true, so the check at the end cannot pass unless the callback has run and found no
  // entry.
  bool asks_for_a_password = true;
  GtkAuthenticationDialog dialog(5s, [&](void* shown) {
    GtkDialog* d = GTK_DIALOG(shown);
    told = shown_dialog(d);
    asks_for_a_password = entry_of(GTK_WIDGET(d)) != nullptr;
    act_soon([d] {
      gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(d, GTK_RESPONSE_CLOSE)));
      // Ends the gtk_main call below; without it the test would never return from the loop.
      quillmarsh::desktop::post_to_event_loop([] { gtk_main_quit(); });
    });
  });
  // The thread is joined before the loop starts, so the call must only hand the message over and
  // return. If it waited for the person or the loop, the join would block for good.
  std::thread([&dialog] { dialog.tell_session_approvals_lost(); }).join();
  gtk_main();
  // Has to stop the test here, since the checks below dereference told.
  ASSERT_TRUE(told) << "no message was shown";
  const auto text = quillmarsh::desktop::session_approvals_lost_text();
  EXPECT_EQ(told->title, "Approvals of this session");
  EXPECT_EQ(told->primary, "Quillmarsh no longer answers the approvals of this session.");
  EXPECT_EQ(told->secondary, text.secondary);
  EXPECT_NE(told->secondary.find("another program may have registered first"), std::string::npos);
  EXPECT_TRUE(told->modal);
  EXPECT_FALSE(asks_for_a_password);
  EXPECT_EQ(visible_dialogs(), 0);
}

}  // namespace
