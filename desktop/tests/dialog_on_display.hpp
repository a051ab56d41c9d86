#pragma once

// What the desktop's dialog tests share: the test program runs itself again
// under Xvfb for the tests that need a display, a caller thread asks while
// the GTK loop runs on the main thread, and the person's acts are done from
// the loop a moment after the dialog is on screen.

#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/src/webview_host.hpp"

namespace quillmarsh::desktop::dialog_test {

inline bool xvfb_available() { return ::access("/usr/bin/xvfb-run", X_OK) == 0; }

// Runs this program again on a fresh Xvfb display with only the tests of
// `filter`, `inner_variable` set so that they know they are the run on the
// display; that run's exit code, or -1 when it did not start or end.
inline int run_again_on_display(const char* inner_variable, const std::string& filter, const std::string& name,
                                const std::string& temp_folder) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // An authority file of our own: without one xvfb-run makes a temporary
  // folder whose removal can fail under load, and then it exits 5 and leaves
  // its X server running.
  const std::string authority = temp_folder + name + "-" + std::to_string(::getpid()) + ".xauth";
  std::vector<std::string> args = {"/usr/bin/xvfb-run", "-a", "-f", authority, "-s", "-screen 0 1024x768x24", self,
                                   "--gtest_filter=" + filter};
  std::vector<std::string> env = {std::string(inner_variable) + "=1", "NO_AT_BRIDGE=1", "GDK_BACKEND=x11",
                                  "ASAN_OPTIONS=detect_leaks=0", "PATH=/usr/bin:/bin"};
  if (const char* home = std::getenv("HOME")) env.push_back(std::string("HOME=") + home);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  const bool waited = ::waitpid(pid, &status, 0) == pid;
  std::remove(authority.c_str());
  return waited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The texts a message dialog shows and whether it holds the rest of the
// program's windows.
struct ShownDialog {
  std::string title;
  std::string primary;
  std::string secondary;
  bool modal = false;
};

inline ShownDialog shown_dialog(GtkDialog* dialog) {
  ShownDialog shown;
  gchar* primary = nullptr;
  gchar* secondary = nullptr;
  g_object_get(dialog, "text", &primary, "secondary-text", &secondary, nullptr);
  shown.title = gtk_window_get_title(GTK_WINDOW(dialog));
  shown.primary = primary != nullptr ? primary : "";
  shown.secondary = secondary != nullptr ? secondary : "";
  g_free(primary);
  g_free(secondary);
  shown.modal = gtk_window_get_modal(GTK_WINDOW(dialog));
  return shown;
}

// Done from the loop 50 ms from now, as a person acts on what they see.
inline void act_soon(std::function<void()> act) {
  g_timeout_add(
      50,
      +[](gpointer data) -> gboolean {
        auto* work = static_cast<std::function<void()>*>(data);
        (*work)();
        delete work;
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(act)));
}

// `ask` on a caller thread while the GTK loop runs here, until it answers.
template <class Ask>
auto ask_while_the_loop_runs(Ask ask) -> std::optional<decltype(ask())> {
  std::optional<decltype(ask())> answer;
  std::thread caller([&] {
    answer = ask();
    post_to_event_loop([] { gtk_main_quit(); });
  });
  gtk_main();
  caller.join();
  return answer;
}

}  // namespace quillmarsh::desktop::dialog_test
