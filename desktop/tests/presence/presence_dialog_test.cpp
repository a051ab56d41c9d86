// The desktop's approval dialog on a real display: the test runs this binary
// again under Xvfb, where a caller thread asks while the GTK loop runs on the
// main thread, and the dialog's own buttons are pressed as a person would.

#include <gtk/gtk.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "desktop/src/presence/presence_dialog.hpp"
#include "desktop/tests/dialog_on_display.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quillmarsh::desktop::dialog_test;
using quillmarsh::desktop::GtkPresenceApprover;
using quillmarsh::platform::PresenceOutcome;
using quillmarsh::platform::PresenceRequest;

// The texts expected throughout come from these members in order: window title, key description,
// question, key name and use. The description is what the Key line shows here; the bare request
// further down shows the key name instead.
const PresenceRequest kRequest{"Quillmarsh Keystead approval", "Quillmarsh protected Keystead key",
                               "Approve this exact Quillmarsh Keystead operation.", "quillmarsh-account-presence-0a1b",
                               "sign", ""};

// Whether this variable is set tells the two runs of the same binary apart: the starting test
// skips when it is set, and the fixture skips when it is not.
constexpr const char* kInner = "QM_PRESENCE_DIALOG_ON_DISPLAY";

TEST(PresenceDialog, TextsComeFromTheKeysPolicy) {
  auto text = quillmarsh::desktop::presence_dialog_text(kRequest);
  EXPECT_EQ(text.window_title, "Quillmarsh Keystead approval");
  EXPECT_EQ(text.primary, "Approve this exact Quillmarsh Keystead operation.");
  // The use arrives as the bare word "sign" and is shown as "sign one request", so the person
  // reads that one approval covers one use.
  EXPECT_EQ(text.secondary, "Key: Quillmarsh protected Keystead key\nUse: sign one request");
  // The operation the asking program named.
  PresenceRequest named = kRequest;
  // Just the purpose differs from kRequest, and it adds a third line after the two lines that stay
  // as they were.
  named.purpose = "export private keys to an encrypted backup";
  EXPECT_EQ(quillmarsh::desktop::presence_dialog_text(named).secondary,
            "Key: Quillmarsh protected Keystead key\nUse: sign one request\n"
            "Operation: export private keys to an encrypted backup");
  // A policy that left its texts empty still gives a dialog that says what
  // is asked.
  auto bare = quillmarsh::desktop::presence_dialog_text({"", "", "", "key-1", "decrypt", ""});
  EXPECT_EQ(bare.window_title, "Quillmarsh approval");
  EXPECT_EQ(bare.primary, "Approve this Quillmarsh operation.");
  // With no description to show, the key name key-1 takes its place, and "decrypt" becomes
  // "decrypt one message".
  EXPECT_EQ(bare.secondary, "Key: key-1\nUse: decrypt one message");
}

TEST(PresenceDialog, OnADisplayUnderXvfb) {
  // With the variable already set, going on would start a further run from inside the run on the
  // display.
  if (std::getenv(kInner) != nullptr) GTEST_SKIP() << "this is the run on the display";
  if (!xvfb_available()) GTEST_SKIP() << "xvfb-run is not installed";
  // The inner run's results reach this process as one number, so a non-zero value stands for a
  // failure there and the details are in its own output.
  EXPECT_EQ(run_again_on_display(kInner, "PresenceDialogOnDisplay.*", "presence-dialog", ::testing::TempDir()), 0)
      << "the dialog tests on the display failed (see their output above)";
}

// What the dialog showed.
struct Seen {
  std::string title;
  std::string primary;
  std::string secondary;
  // Both flags start false, so a dialog that never appeared fails the EXPECT_TRUE checks instead
  // of passing them by default.
  bool modal = false;
  bool decline_is_default = false;
};

class PresenceDialogOnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kInner) == nullptr) GTEST_SKIP() << "runs only on the display the test above starts";
    // The static makes GTK start once per process, although SetUp runs for each test; a failed
    // start then fails each of them before its body.
    static const bool ready = gtk_init_check(nullptr, nullptr);
    ASSERT_TRUE(ready);
  }

  // Asks from a caller thread while the loop runs here; `act` is done to the
  // dialog shortly after it is on screen.
  PresenceOutcome ask(std::chrono::milliseconds bound, std::function<void(GtkDialog*)> act) {
    GtkPresenceApprover approver(bound, [this, act](void* shown) {
      GtkDialog* dialog = GTK_DIALOG(shown);
      // The dialog is read before any answer is scheduled, because an answer ends the dialog and
      // its widgets could no longer be inspected.
      const auto texts = shown_dialog(dialog);
      seen_.title = texts.title;
      seen_.primary = texts.primary;
      seen_.secondary = texts.secondary;
      seen_.modal = texts.modal;
      // The default widget is the one the Enter key activates, so this records that a stray Enter
      // declines rather than approves.
      GtkWidget* decline = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_REJECT);
      seen_.decline_is_default = decline != nullptr && gtk_widget_has_default(decline);
      // The action is queued, not called here, so this callback returns first. It is captured by
      // value because it runs later. An empty function queues nothing and leaves the dialog
      // unanswered, which the timeout test relies on.
      if (act) act_soon([dialog, act] { act(dialog); });
    });
    auto outcome = ask_while_the_loop_runs([&] { return approver.request_presence(kRequest); });
    return outcome.value_or(PresenceOutcome::Cancelled);
  }

  static void press(GtkDialog* dialog, gint response) {
    // The button is found by its response id, so a changed label does not break the test.
    // ASSERT_NE returns from this void function before a null button could be clicked.
    GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response);
    ASSERT_NE(button, nullptr);
    gtk_button_clicked(GTK_BUTTON(button));
  }

  Seen seen_;
};

TEST_F(PresenceDialogOnDisplay, EachAnswerOfThePersonIsTheOutcome) {
  const struct {
    const char* name;
    std::function<void(GtkDialog*)> act;
    PresenceOutcome expected;
  } cases[] = {
      {"approve", [](GtkDialog* d) { press(d, GTK_RESPONSE_ACCEPT); }, PresenceOutcome::Approved},
      {"decline", [](GtkDialog* d) { press(d, GTK_RESPONSE_REJECT); }, PresenceOutcome::Declined},
      {"window closed", [](GtkDialog* d) { gtk_window_close(GTK_WINDOW(d)); }, PresenceOutcome::Cancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this reset, a dialog that failed to show in one case would pass on the texts left by
    // the case before.
    seen_ = {};
    EXPECT_EQ(ask(5s, c.act), c.expected);
    EXPECT_EQ(seen_.title, "Quillmarsh Keystead approval");
    EXPECT_EQ(seen_.primary, "Approve this exact Quillmarsh Keystead operation.");
    EXPECT_EQ(seen_.secondary, "Key: Quillmarsh protected Keystead key\nUse: sign one request");
    EXPECT_TRUE(seen_.modal);
    EXPECT_TRUE(seen_.decline_is_default);
  }
}

TEST_F(PresenceDialogOnDisplay, NoAnswerInTimeRefusesAndTakesTheDialogAway) {
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(400ms, {}), PresenceOutcome::TimedOut);
  // The bound is 400 ms; the 3 s ceiling leaves room for a slow display while still catching a
  // wait that ignores the bound.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
  // Nothing is left on screen.
  GList* windows = gtk_window_list_toplevels();
  int dialogs = 0;
  for (GList* w = windows; w != nullptr; w = w->next) {
    if (GTK_IS_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) ++dialogs;
  }
  // The list belongs to the caller but the windows in it do not, so the nodes are freed and the
  // widgets left alone.
  g_list_free(windows);
  EXPECT_EQ(dialogs, 0);
}

TEST_F(PresenceDialogOnDisplay, AskingOnTheLoopsOwnThreadRefusesAtOnce) {
  GtkPresenceApprover approver(5s);
  std::optional<PresenceOutcome> outcome;
  // g_idle_add takes a plain function and one pointer, so the lambda captures nothing and reaches
  // both locals through this struct. It may live on the stack because gtk_main does not return
  // until the callback has quit the loop.
  struct Call {
    GtkPresenceApprover* approver;
    std::optional<PresenceOutcome>* outcome;
  } call{&approver, &outcome};
  g_idle_add(
      +[](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        *c->outcome = c->approver->request_presence(kRequest);
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &call);
  gtk_main();
  // Comparing the optional itself also proves the callback ran: an unset outcome does not equal
  // Cancelled.
  EXPECT_EQ(outcome, PresenceOutcome::Cancelled);
}

}  // namespace
