#pragma once

// The real desktop in its real window under Xvfb, inside the whole
// development stack of `make run` (software TPM and key guard, private
// session bus with the Secret Service, the stand-in remote services, the
// account service), driven through a person's first run before a test's own
// steps: on a fresh installation the gate's "Create private account", local
// approval setup, "Refresh this account", "Activate protected Keystead" (the stand-in authority
// approves each protected key use for the person, as QM_DEV_STACK_APPROVALS
// tells the stack), the Persona, and the product shell with its Keystead
// signer ready. The page itself is driven, through the desktop probe: what
// the person would see is what the steps wait for and report.
//
// A test gives the JavaScript of its own steps; they run in the page once
// the first run is through (or, with `first_run` off, as soon as the page
// has loaded), inside an async function where these are at hand:
//   say(text)                 reports one line to the test;
//   sleep(ms)                 waits;
//   waitFor(find, ms)         calls find() every 100 ms until it gives
//                             something, or null after ms (counted in
//                             tries, so longer on a busy machine) or at the
//                             page's end of the run, whichever comes first;
//   style(element, [names])   the computed style's values, joined by ",";
//   invoke(command, args)     calls a command through the page's bridge:
//                             "ok:" + its JSON answer, or "error:" + text
//                             (also when no answer came by the page's end
//                             of the run);
//   button(root, text)        the button under root whose text is exactly text;
//   pressable(root, text, ms) that button under what root() gives once it is
//                             enabled, or null after ms;
//   alertText()               the texts of the page's alerts, joined by " / ";
//   snapshot(file)            writes what the window shows to file as PNG:
//                             whether it was written;
//   readText(file)            the text of a file the test writes while the
//                             page runs ("" while there is none, or when the
//                             run's end came first);
//   handedOver(file, ms)      the text of a file the test writes once it is
//                             there, or null after ms (two minutes unless
//                             given).
// When the steps return, the window closes and the stack ends with it. Each
// first-run step reports a line (see the .cpp); a step that cannot go on
// reports "first-run-stopped:<step>[ (the run's time ran out)][:<the page's
// alerts>]" and the run ends.
// "first-run:ready" marks the hand-over to the test's steps.
// The stand-in browser (tests/programs/stand-in-browser.sh) approves the
// stand-in authentication service's sign-in page as a person would; give it
// as `browser` for the sign-in road. On that road (and on the road "join")
// the gate then shows the host-approval QR and reports
// "host-approval-code:<code>" and
// "host-approval:waiting": the test hands the code to the stand-in existing
// host (`approve_host_alignment`), and the page presses "Check trusted-host
// approval" until the account is connected; no signer of this computer is
// asked for.
//
//   DevStackWindow run(QM_BIN_DIR, R"JS(say("signer:" + await invoke("keystead_signer_status"));)JS");
//   ASSERT_TRUE(run.wait_for("first-run:ready")) << run.report();
//   ASSERT_TRUE(run.wait_for("done")) << run.report();
//   EXPECT_EQ(run.finish(), 0);
//
// Real-window tests take turns (CTest's "real_window" lock, given to the
// desktop_webview test program); a run takes minutes under the sanitizers.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::test_support {

// Xvfb has no graphics device, only Mesa's software GL, in which the
// engine's painting threads and its compositor crash now and then: the
// page's process ends and the window stops in the middle of a run. Windows
// under Xvfb paint on the CPU and without the GL compositor, with the same
// layout and computed styles.
inline const std::vector<std::string> kXvfbPainting{"WEBKIT_SKIA_ENABLE_CPU_RENDERING=1",
                                                    "WEBKIT_DISABLE_COMPOSITING_MODE=1"};

class DevStackWindow {
 public:
  struct Options {
    // QM_DEV_STACK_APPROVALS: what the stand-in authority answers for the
    // person to every protected key use ("approve-all", "deny-all",
    // "script:<file>").
    std::string approvals = "approve-all";
    // The Persona's display name the first run gives (or chooses, when the
    // account already offers a Persona of that name).
    std::string display_name = "Robin Marsh";
    // Drive the first run before the test's steps.
    bool first_run = true;
    // The first run's road from the gate: "create" ("Create private
    // account"), "sign-in" ("Continue with a sign-in method", through the
    // person's browser; give `browser`) or "join" (the remote device setup
    // panel, with a setup invitation from a device signed in to an existing
    // account; give `join`).
    std::string road = "create";
    // On the road "join": the test's JavaScript that, with the first choice
    // open, uses the remote device setup panel up to "Codes match: sign in
    // here". The page then reloads and the first run goes on from the
    // reloaded gate (an existing host's approval, the Persona, the shell).
    std::string join;
    // The program the person's desktop opens web addresses with: made the
    // default browser in the run's home, for the system's opener (xdg-open)
    // to start. Empty: none.
    std::filesystem::path browser;
    // More environment for the stack and everything it starts ("NAME=value").
    std::vector<std::string> environment;
    // Run the stack as this user (and group) instead, as a person who is not
    // root runs `make run`; 0: as this process. The run's home is theirs.
    uid_t user = 0;
    // The home (with its development installation) of an earlier run to
    // start the stack in again, as a person starts `make run` a second
    // time; it is kept when this run ends. Empty: a fresh home, removed
    // with the run.
    std::filesystem::path home;
    // A window manager on the run's display (as a person's desktop has one),
    // started before the stack: the program it names, e.g. /usr/bin/openbox;
    // empty: none, the bare X server places the window where it asks.
    std::filesystem::path window_manager;
    // The stack's standard input a terminal (a pseudo-terminal the run
    // holds open, where nobody types), as `make run`'s is: with approvals
    // "ask", the stack asks each key use there and waits.
    bool terminal = false;
  };

  // Starts the stack from the programs in `bin` with the probe in place of
  // the desktop; a fresh home and installation under /tmp (or the one the
  // options name). Throws
  // std::runtime_error when the run cannot be started at all.
  DevStackWindow(std::filesystem::path bin, std::string steps, Options options);
  DevStackWindow(std::filesystem::path bin, std::string steps);
  // Ends whatever of the run is still going (by process id) and removes its
  // folders, unless they were an earlier run's.
  ~DevStackWindow();
  DevStackWindow(const DevStackWindow&) = delete;
  DevStackWindow& operator=(const DevStackWindow&) = delete;

  // Keeps the run's home when this run ends, for a later run to start in
  // (Options::home); the caller removes it.
  void keep_home() { keep_home_ = true; }

  // Whether the tools a run needs are installed (xvfb-run, swtpm,
  // gnome-keyring, dbus); tests skip otherwise.
  static bool available();

  // How long a run may take, from its start: within the bound CTest gives a
  // real-window test (cmake/Quillmarsh.cmake), with room left for the
  // report of a run that reaches it. The page's waits end kPageMargin
  // before it, so that the step still awaited is named by the page itself
  // ("first-run-stopped:<step> (the run's time ran out)").
  static constexpr std::chrono::seconds kRunLimit{540};
  static constexpr std::chrono::seconds kPageMargin{30};

  // Reads the page's lines until `line` comes: true then; false when the
  // stack ended, `limit` or the run's limit ran out first; report() then
  // begins with what was awaited and why the wait ended (the stack's exit
  // code, or what each of the run's processes waited in).
  bool wait_for(std::string_view line, std::chrono::seconds limit = std::chrono::seconds(900));
  // Every line the page said so far, in order.
  const std::vector<std::string>& said() const { return said_; }
  // The lines between `from` (exclusive) and `to` (inclusive), e.g. the
  // test's own after "first-run:ready".
  std::vector<std::string> said_between(std::string_view from, std::string_view to) const;
  // Waits for the stack to end: its exit code, or -1 when it had to be
  // stopped after `limit` (or soon after the run's limit).
  int finish(std::chrono::seconds limit = std::chrono::seconds(120));
  // Processes of this run still alive (ended by id once reported).
  std::vector<pid_t> leftovers();
  // Hands `short_code` to the stand-in existing Keystead host of the
  // signed-in account, as the person does on that host after comparing it:
  // the stand-in actor's answer ("<status> <body>"), or why there was none.
  std::string approve_host_alignment(const std::string& short_code) const;

  // What the stack wrote to its standard error so far.
  std::string stack_output() const;
  // The refusals the desktop's backend commands answered the page with so
  // far, "<command>: <answer as JSON>" a line (the page shows only its own
  // fixed sentences).
  std::string refused() const;
  // The page's lines, the backend's refusals and the stack's output, for a
  // failure message.
  std::string report() const;

  const std::filesystem::path& home() const { return home_; }
  // The development installation the stack made (its stand-in services'
  // state, key guard state, installed programs and settings).
  std::filesystem::path installation() const { return home_ / "dev-installation"; }
  // The home of the programs the stack starts (the desktop's, where its
  // backups and the stand-in browser's log go), apart from the run's own.
  std::filesystem::path desktop_home() const { return installation() / "home"; }
  // The folder of the installation's programs, the installed desktop among
  // them under its own name, as a per-user installation has them.
  std::filesystem::path installed_programs() const { return installation() / "local" / "Programs" / "Quillmarsh"; }
  // A checkout as a reader's looks to the documents' commands, made on first
  // use: a folder whose build/bin holds this build's programs and whose
  // build/dev-installation is this run's installation.
  std::filesystem::path reader_checkout() const;
  // Their runtime folder (the pipes' sockets), as the stack wrote it into
  // the programs' environment; empty until it has.
  std::filesystem::path runtime_folder() const;
  // The environment of the programs the stack starts (the run's own, the
  // installation's settings and the run's session bus), for a program a test
  // starts beside the window as the system would (the broker helper, a
  // second start with a link, a program that opens the desktop's credential
  // store); only the run's own until the stack has written the installation's.
  std::vector<std::string> program_environment() const;

 private:
  // Takes the stack's exit code once it has ended, waiting for that until
  // `until` at most (a time already past looks once).
  void reap(std::chrono::steady_clock::time_point until);
  std::string ended_text() const;
  // Each of the run's processes: id, name, state and the kernel function it
  // waits in.
  std::string process_states() const;

  std::chrono::steady_clock::time_point ends_;
  std::filesystem::path home_;
  std::vector<std::string> environment_;
  pid_t pid_ = -1;
  int out_ = -1;
  int terminal_ = -1;  // the pseudo-terminal's other end, with Options::terminal
  std::string buffer_;
  std::vector<std::string> said_;
  bool finished_ = false;
  bool stack_ended_ = false;
  int exit_code_ = -1;
  // What the last wait that came to nothing awaited, and why it ended.
  std::string why_;
  bool keep_home_ = false;
};

// `steps` with every `marker` in it naming `path`, as a JavaScript string.
std::string with_path(std::string steps, std::string_view marker, const std::filesystem::path& path);

// Processes whose home is `home` or a folder inside it: whatever a run with
// that home (the stack, its programs with their own home under the
// installation, the toolkit, a bus) started and left running.
std::vector<pid_t> processes_with_home(const std::filesystem::path& home);

// The first-run script with `steps` after it, as the probe runs it.
// The page's waits end at `page_ends`.
std::string first_run_script(std::string_view steps, const DevStackWindow::Options& options,
                             std::chrono::system_clock::time_point page_ends);

// Where a run keeps a picture of the window as the person saw it: beside
// the build whose programs are in `bin_dir`.
inline std::filesystem::path window_artifact(const std::filesystem::path& bin_dir, const std::string& name) {
  const std::filesystem::path folder = bin_dir.parent_path() / "test-artifacts";
  std::filesystem::create_directories(folder);
  return folder / name;
}

}  // namespace quillmarsh::test_support
