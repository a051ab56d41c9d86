/*
 * Runs a development stack with its desktop window on a virtual display and lets a test drive the
 * page in it. first_run_script joins fixed JavaScript with the test's steps; the constructor
 * writes the result into the run's home and spawns the stack with its output on a pipe. wait_for
 * reads that pipe and keeps the page's lines for said_between and report. finish collects the
 * stack, and leftovers clears what outlived it. The home ties these together: its path in HOME is
 * how the run's processes are recognised, and scripts and logs lie in it.
 */
#include "tests/support/dev_stack_window.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "tests/support/bootstrap_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/stand_ins/stand_in_alignment.hpp"

namespace quillmarsh::test_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The helpers the steps find at hand, then the first run. Every step waits
// for what the person would see, says what it saw (texts, and computed
// styles where the look is the point), and acts as the person would: a
// click on the very button, a tick in the very box.
constexpr std::string_view kPrelude = R"JS((async () => {
  const say = (s) => window.webkit.messageHandlers.qmprobe.postMessage(String(s));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  // The page's part of the run ends at this time (milliseconds of the
  // system clock), ahead of the test's own limit, so that a wait that would
  // outlast the run ends in time to say which step it was. A wait's own
  // limit counts its tries, which a busy machine stretches: slower there,
  // never past the run's end.
  const runEnds = @RUN_ENDS@;
  let outOfTime = false;
  const late = () => (Date.now() >= runEnds ? (outOfTime = true) : false);
  const waitFor = async (find, ms) => {
    for (let t = 0; t < ms && !late(); t += 100) { const found = find(); if (found) return found; await sleep(100); }
    return null;
  };
  // `promise`, or `fallback` once the run's end has come first.
  const inTime = (promise, fallback) => new Promise((resolve) => {
    const timer = setTimeout(() => { outOfTime = true; resolve(fallback); }, Math.max(0, runEnds - Date.now()));
    promise.then((value) => { clearTimeout(timer); resolve(value); },
                 (error) => { clearTimeout(timer); resolve(fallback); });
  });
  const style = (element, names) => names.map((n) => getComputedStyle(element)[n]).join(",");
  const b = window.__QUILLMARSH_BRIDGE__;
  const invoke = async (name, args) => {
    const call = (async () => {
      try { return "ok:" + JSON.stringify(await b.invoke(name, args ?? {})); }
      catch (e) { return "error:" + (typeof e === "string" ? e : "non-string " + e); }
    })();
    return inTime(call, "error:no answer to " + name + " before the run's end");
  };
  const button = (root, text) => [...root.querySelectorAll("button")].find((x) => x.textContent.trim() === text) ?? null;
  // That button under what root() gives once it can be pressed, or null after ms.
  const pressable = (root, text, ms) => waitFor(() => {
    const found = root() ? button(root(), text) : null;
    return found && !found.disabled ? found : null;
  }, ms);
  const alertText = () => [...document.querySelectorAll('[role="alert"]')].map((a) => a.textContent.trim()).join(" / ");
  const snapshot = (file) => inTime(new Promise((resolve) => {
    window.__qmprobeResume = resolve;
    window.webkit.messageHandlers.qmprobe.postMessage("!snapshot:" + file);
  }), false);
  // The text of a file the test writes beside the run ("" while there is none).
  const readText = (file) => inTime(new Promise((resolve) => {
    window.__qmprobeResume = resolve;
    window.webkit.messageHandlers.qmprobe.postMessage("!read:" + file);
  }), "");
  // What the test hands over in a file (its part done) once it is there, or
  // null after ms.
  const handedOver = async (file, ms = 120000) => {
    for (let t = 0; t < ms && !late(); t += 100) {
      const got = await readText(file);
      if (got !== "") return got;
      await sleep(100);
    }
    return null;
  };
  const stopped = {};
  const need = (found, step) => {
    if (found === null || found === undefined) {
      const alerts = alertText();
      say("first-run-stopped:" + step + (outOfTime ? " (the run's time ran out)" : "") +
          (alerts === "" ? "" : ":" + alerts));
      throw stopped;
    }
    return found;
  };
  const byTestId = (id) => document.querySelector(`[data-testid="${id}"]`);
  // A time the page shows is the person's own; the machine's RFC 3339 text
  // stays in the time element's datetime. `text`, read from `element`, with
  // each such time as "<time>", or, where the datetime holds no RFC 3339
  // text or the person reads the machine's, or not its year in their own
  // zone, as "<time? datetime | shown>", which no expected line holds.
  const machineTime = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$/;
  const timesMarked = (element, text) => [...(element?.querySelectorAll("time") ?? [])].reduce((said, time) => {
    const shown = time.innerText.trim();
    const personal = machineTime.test(time.dateTime) && !/\d{4}-\d\d-\d\dT/.test(shown) &&
      shown.includes(String(new Date(time.dateTime).getFullYear()));
    return said.replace(shown, personal ? "<time>" : "<time? " + time.dateTime + " | " + shown + ">");
  }, text);
  // The machine's texts of the times `element` shows, in order.
  const timesKept = (element) => [...(element?.querySelectorAll("time") ?? [])].map((time) => time.dateTime);
  const gateState = () => byTestId("quillmarsh-account-gate")?.dataset.connectionState ?? "";
  // Types into a field the way a keyboard does, so the page's own handler sees it.
  const type = (input, text) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  };
  // One setup panel: tick its consent when it has one, press its button,
  // and wait until it reports how it went (or has given way to what comes
  // after it).
  const runPanel = async (id, ms, after) => {
    const panel = need(await waitFor(() => byTestId(id), 60000), id);
    say(id + ":" + panel.querySelector("h3").textContent.trim());
    const consent = panel.querySelector('input[type="checkbox"]');
    if (consent !== null) consent.click();
    const press = need(await waitFor(() => {
      const found = byTestId(id)?.querySelector(".gate-actions button");
      return found && !found.disabled ? found : null;
    }, 10000), id + "-button");
    press.click();
    const outcome = await waitFor(() => {
      const phase = byTestId(id)?.dataset.phase;
      if (phase === "done" || phase === "failed") return phase;
      return after !== undefined && after() ? "done" : null;
    }, ms);
    const status = byTestId(id)?.querySelector('p[role="status"]');
    say(id + "-outcome:" + (outcome ?? "timeout") + (status ? ":" + status.textContent.trim() : ""));
    if (outcome !== "done") need(null, id);
  };
  try {
)JS";

// The markers @ROAD@, @JOIN@ and @DISPLAY_NAME@ are filled in by first_run_script. The create road
// presses the button of the device-start offer; sign-in and join first open the choice of roads.
// The roads meet at the Keystead approval: without panels, an existing host must approve this
// computer by its short code; with panels, local approval, session refresh and activation run in
// that order. Stages report themselves in lines a test can wait for, and need() ends the script
// when an awaited element does not come.
constexpr std::string_view kFirstRun = R"JS(
    const road = @ROAD@;
    // The road that joins an existing account ends in a reload of the whole
    // page; the first run goes on from the reloaded page.
    if (window.__qmprobeReloaded !== true) {
    // The gate of a fresh installation: the device start on offer.
    const offer = need(await waitFor(() => byTestId("gate-device-start"), 120000), "device-start-offer");
    const gate = byTestId("quillmarsh-account-gate");
    say("gate:" + gateState());
    say("gate-style:" + style(gate, ["display"]) + "," +
        (getComputedStyle(gate).backgroundImage.startsWith("linear-gradient") ? "gradient" : "flat"));
    if (road !== "create") {
      // The first choice opened: the roads into an account.
      const first = need(byTestId("gate-first-choice"), "first-choice");
      say("first-choice:" + first.querySelector(".gate-choice-title h2").textContent.trim());
      need(button(first, "Choose how to continue"), "choose-button").click();
    }
    if (road === "sign-in") {
      // "Continue with a sign-in method": the person's browser opens on the
      // service's sign-in page, they approve there, and the browser comes
      // back to this computer; meanwhile the buttons say they wait.
      const signIn = need(await waitFor(() => button(byTestId("gate-first-choice"), "Continue with a sign-in method"), 10000),
                          "sign-in-button");
      say("sign-in-style:" + style(signIn, ["display", "backgroundColor", "color", "borderTopLeftRadius", "cursor"]));
      let waited = "never";
      const watch = new MutationObserver(() => {
        const waiting = button(document, "Waiting for browser approval…");
        if (waiting !== null && waited === "never") waited = waiting.disabled ? "disabled" : "enabled";
      });
      watch.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
      signIn.click();
      need(await waitFor(() => byTestId("gate-keystead-approval") ?? byTestId("persona-form"), 300000), "signed-in");
      watch.disconnect();
      say("browser-wait:" + waited);
    } else if (road === "join") {
      // "Approve from another device" with a setup invitation: the test's
      // own steps (`join`) hand the invitation to the remote device setup
      // panel, compare the code and finish, which reloads the page.
      window.webkit.messageHandlers.qmprobe.postMessage("!rerun-on-reload");
      @JOIN@
      // Until the reload ends this script; a failure shown first ends the run.
      await waitFor(() => alertText() !== "", 180000);
      need(null, "joined");
    } else {
      say("offer:" + offer.querySelector(".gate-choice-title").textContent.trim());
      say("offer-style:" + style(offer, ["display", "backgroundColor", "borderTopLeftRadius"]));
      const create = need(button(offer, "Create private account"), "create-button");
      say("create-style:" + style(create, ["display", "backgroundColor", "color", "borderTopLeftRadius", "cursor"]));
      create.click();
    }
    }

    // The account is made (or signed in to) on this computer; Keystead waits
    // for its own setup.
    const approval = need(await waitFor(() => byTestId("gate-keystead-approval"), 180000), "account-made");
    say("gate:" + gateState());
    say("approval:" + approval.querySelector(".gate-choice-title").textContent.trim());
    say("approval-style:" + style(approval, ["display", "backgroundColor", "borderTopLeftRadius"]));
    const panelTitles = [...approval.querySelectorAll(".gate-panel h3")].map((h) => h.textContent.trim());
    say("panels:" + panelTitles.join(" | "));
    if (panelTitles.length === 0) {
      // A signed-in session that is not this computer's own protected one:
      // an existing Keystead host of the account approves this computer. The
      // QR and its short code wait for it; the person compares the code on
      // the host, which approves (the test, or a developer, hands the
      // stand-in host that code), and asks this computer to check.
      const connection = [...approval.querySelectorAll("p")].find((x) => x.textContent.startsWith("Account connection:"));
      say("connection:" + (connection ? connection.textContent.trim() : "none"));
      const show = need(button(approval, "Show approval QR"), "host-approval-button");
      say("host-approval-style:" + style(show, ["display", "cursor"]));
      say("first-run:signed-in");
      show.click();
      const code = need(await waitFor(() => byTestId("host-approval")?.querySelector(".gate-short-code"), 60000),
                        "host-approval-code");
      const hostApproval = byTestId("host-approval");
      const qr = need(hostApproval.querySelector("svg.gate-qr"), "host-approval-qr");
      const box = qr.getBoundingClientRect();
      say("host-approval-qr:" + qr.getAttribute("aria-label") + "," + box.width + "x" + box.height + "," +
          style(qr, ["display"]) + "," + (qr.querySelector("rect")?.getAttribute("fill") ?? "none") + "," +
          (qr.querySelector("path")?.getAttribute("fill") ?? "none"));
      say("host-approval-line:" + [...hostApproval.querySelectorAll("p")].filter((x) => x !== code)
          .map((x) => x.textContent.trim()).join(" | "));
      // What of it stands in the window as it opens, before anything is
      // pressed or scrolled: the QR, the code the person hands over and the
      // check after it.
      const check = button(hostApproval, "Check trusted-host approval");
      say("host-approval-in-view:" + [["QR", qr], ["code", code], ["check", check]].filter(([, element]) => {
        const { top, bottom } = element?.getBoundingClientRect() ?? { top: -1, bottom: -1 };
        return top >= 0 && bottom <= window.innerHeight;
      }).map(([name]) => name).join(","));
      say("host-approval-code-style:" + style(code, ["fontSize", "fontWeight", "letterSpacing"]));
      say("host-approval-code:" + code.textContent.trim());
      say("host-approval:waiting");
      // Pressed as a person would, a few seconds apart, until the approval
      // has come and the account is connected.
      let checks = 0;
      const connected = await waitFor(() => {
        if (gateState() === "connected") return true;
        if (byTestId("shell-error") !== null) return "error";
        const check = button(byTestId("host-approval") ?? document, "Check trusted-host approval");
        if (check !== null && checks++ % 30 === 0) check.click();
        return null;
      }, 300000);
      need(connected === true ? connected : null, "host-approved");
    } else {
      const firstPanel = approval.querySelector(".gate-panel");
      say("panel-style:" + style(firstPanel, ["display", "borderTopLeftRadius"]));

      // Local approval, a refresh of the account's session, then the
      // protected host; each key use is approved for the person by the
      // stack's stand-in authority.
      await runPanel("local-approval-panel", 300000);
      await runPanel("account-refresh-panel", 300000);
      const renewed = byTestId("account-refresh-panel").querySelector('p[role="status"]');
      say("account-refresh-panel-outcome-style:" + style(renewed, ["display", "color", "fontWeight"]));
      await runPanel("protected-activation-panel", 900000, () => byTestId("persona-form") !== null);
    }

    // Connected: the Persona comes next.
    const persona = need(await waitFor(() => byTestId("persona-form"), 180000), "persona-form");
    say("gate:" + gateState());
    say("persona:" + persona.querySelector("h2").textContent.trim());
    say("persona-style:" + style(persona, ["display", "backgroundColor", "borderTopLeftRadius"]));
    // An account that has Personas already offers them: the one of that
    // name is chosen. Otherwise the name is typed for a new one.
    const chosen = button(persona, "Continue as " + @DISPLAY_NAME@);
    if (chosen !== null) {
      say("persona-choices:" + [...persona.querySelectorAll("button")].map((b) => b.textContent.trim()).join(" | "));
      say("choice-style:" + style(chosen, ["display", "backgroundColor", "color", "cursor"]));
      chosen.click();
    } else {
      type(need(persona.querySelector('input[type="text"]'), "display-name"), @DISPLAY_NAME@);
      const save = need(await waitFor(() => {
        const found = button(byTestId("persona-form") ?? document, "Continue to Quillmarsh");
        return found && !found.disabled ? found : null;
      }, 10000), "persona-save");
      say("save-style:" + style(save, ["display", "backgroundColor", "color", "cursor"]));
      save.click();
    }

    // The product shell, and the signer of this device ready (asked of the
    // desktop itself: the shell's own refresh also reads the portable keys,
    // which the stack's test helper cannot list, see the README).
    const shell = need(await waitFor(() => byTestId("quillmarsh-product-shell"), 180000), "product-shell");
    say("shell:" + style(shell, ["display"]));
    if (road === "create") {
      // Only this computer's own protected host has a signer here.
      const signer = await invoke("keystead_signer_status");
      need(signer.startsWith('ok:{"state":"ready"') ? signer : null, "signer-ready:" + signer);
      say("signer:ready");
    }
    say("first-run:ready");
)JS";

// "done" however the steps end: a step that returns early (having said
// why) ends the run at once, instead of leaving it to wait out its limit.
constexpr std::string_view kEnd = R"JS(
  } catch (e) {
    if (e !== stopped) say("probe-failed:" + e);
  } finally {
    say("done");
  }
})().catch((e) => { window.webkit.messageHandlers.qmprobe.postMessage("probe-failed:" + e); });
)JS";

// Quotes text as a JavaScript string literal, surrounding quotes included. Quote, backslash and
// newline are the characters it changes: a"b becomes "a\"b", and a newline becomes a backslash
// followed by n.
std::string js_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Puts the path in as a quoted literal, so the steps write the marker bare: with marker @LOG@ and
// path /t/a, read(@LOG@) becomes read("/t/a"). The search goes on behind the inserted literal, so
// a path that happens to contain the marker is not replaced again and the loop ends. An empty
// marker is not meant: it would match everywhere.
std::string with_path(std::string steps, std::string_view marker, const std::filesystem::path& path) {
  const std::string literal = js_string(path.string());
  for (auto at = steps.find(marker); at != std::string::npos; at = steps.find(marker, at + literal.size())) {
    steps.replace(at, marker.size(), literal);
  }
  return steps;
}

namespace {

// Makes the null-terminated array that posix_spawn takes for arguments and environment. The
// pointers lead into the strings of `texts`, so that vector must stay alive and unchanged until
// the spawn has returned.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Counts the windows this process has started, so that several at once begin their search for a
// display at different numbers. It is atomic because tests may create windows from more than one
// thread.
std::atomic<int> g_runs{0};

// The programs the stack starts or installs from the folder it is given.
constexpr const char* kStackPrograms[] = {
    "quillmarsh-dev-stack",
    "quillmarsh-key-guard",
    "quillmarsh-desktop",
    "quillmarsh-desktop-probe",
    "quillmarsh-desktop-account-service",
    "quillmarsh-keystead-broker-helper",
    "quillmarsh-keystead-custody-helper",
    "quillmarsh-test-p256-helper",
    "quillmarsh-stand-in-chatterly",
};

// The stack's programs in `folder`, for a user who may not reach the build
// folder (a clone under a folder only its owner enters, as /root is): hard
// links where the two lie on one file system, else copies. The folder stays
// its maker's, so no link's file changes owner.
void place_stack_programs(const fs::path& bin, const fs::path& folder) {
  fs::create_directories(folder);
  // Set outright, whatever the umask is: the user who runs the stack does not own this folder and
  // still has to enter it.
  fs::permissions(folder, fs::perms(0755), fs::perm_options::replace);
  for (const char* name : kStackPrograms) {
    // Takes up the refusal of a link without an exception. A copy that fails as well does throw,
    // so a missing program stops the run here and not later inside the stack.
    std::error_code linked;
    fs::create_hard_link(bin / name, folder / name, linked);
    if (linked) fs::copy_file(bin / name, folder / name);
  }
}

// The person's choice of web browser, where the freedesktop opener looks for
// it: a desktop entry for `program`, and the default for web addresses.
void make_default_browser(const fs::path& home, const fs::path& program) {
  const fs::path entries = home / ".local" / "share" / "applications";
  fs::create_directories(entries);
  fs::create_directories(home / ".config");
  // mimeapps.list below refers to the entry by this file name, so the two must match. Each stream
  // is a temporary that closes at the end of its statement, so both files are complete when the
  // function returns.
  std::ofstream(entries / "quillmarsh-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << program.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
  std::ofstream(home / ".config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=quillmarsh-test-browser.desktop\n"
         "x-scheme-handler/https=quillmarsh-test-browser.desktop\n";
}

}  // namespace

// Finds the processes by the environment they were started with, not by parentage or group. A
// daemon that moved to a group of its own, or whose parent has ended, is therefore still found. A
// program that was started with a different HOME is not.
std::vector<pid_t> processes_with_home(const fs::path& home) {
  const std::string marker = "HOME=" + home.string();
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // In /proc the folders of processes are those whose names are all digits; the other entries
    // are passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this read, or belong to a user whose environment
    // cannot be read. Either way the text is empty and the process is left out.
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    const std::string environ((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t start = 0; start < environ.size();) {
      // The variables are separated by NUL bytes; the text's end closes the last one if its NUL is
      // missing.
      std::size_t end = environ.find('\0', start);
      if (end == std::string::npos) end = environ.size();
      const std::string_view variable(environ.data() + start, end - start);
      // HOME may be the folder itself or one below it. For /tmp/qm-window-a,
      // HOME=/tmp/qm-window-a/x matches and HOME=/tmp/qm-window-ab does not, since the next
      // character must be a slash or the end.
      if (variable.starts_with(marker) && (variable.size() == marker.size() || variable[marker.size()] == '/')) {
        found.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
      start = end + 1;
    }
  }
  return found;
}

// The script is the prelude, the first run if asked for, the test's steps and the end, in that
// order. The prelude opens an async function and its try block, and the end closes both, so
// neither can be used without the other. `page_ends` is on the system clock because the page
// compares it with Date.now(), which counts milliseconds from the Unix epoch.
std::string first_run_script(std::string_view steps, const DevStackWindow::Options& options,
                             std::chrono::system_clock::time_point page_ends) {
  std::string first_run(kFirstRun);
  for (auto at = first_run.find("@DISPLAY_NAME@"); at != std::string::npos; at = first_run.find("@DISPLAY_NAME@")) {
    // 14 is the length of @DISPLAY_NAME@, as 6 is that of @ROAD@ and @JOIN@ below; a renamed
    // marker needs its number changed too. js_string supplies the quotes, so the script uses the
    // marker bare.
    first_run.replace(at, 14, js_string(options.display_name));
  }
  first_run.replace(first_run.find("@ROAD@"), 6, js_string(options.road));
  // `join` is code, not text, so it goes in unquoted, within braces that keep its names to itself.
  // It is filled in after the other two, so their markers inside it stay as written.
  first_run.replace(first_run.find("@JOIN@"), 6, "{\n" + options.join + "\n}");
  // Each part in a block of its own, so the test's names never meet the
  // first run's.
  std::string script(kPrelude);
  const auto ends_ms = std::chrono::duration_cast<std::chrono::milliseconds>(page_ends.time_since_epoch()).count();
  script.replace(script.find("@RUN_ENDS@"), 10, std::to_string(ends_ms));
  if (options.first_run) script += "{" + first_run + "}\n";
  script += "{\n";
  script += steps;
  script += "\n}";
  script += kEnd;
  return script;
}

// True when this user may execute all five system programs. The constructor does not make this
// check, so a caller that can do without the window asks here first.
bool DevStackWindow::available() {
  for (const char* tool : {"/usr/bin/xvfb-run", "/usr/bin/swtpm", "/usr/bin/gnome-keyring-daemon", "/usr/bin/dbus-daemon",
                           "/usr/bin/setpriv"}) {
    if (::access(tool, X_OK) != 0) return false;
  }
  return true;
}

DevStackWindow::DevStackWindow(fs::path bin, std::string steps) : DevStackWindow(std::move(bin), std::move(steps), {}) {}

// Prepares the home, writes the script, puts together environment and arguments, and spawns the
// stack. The run's limit counts from here, so the preparation uses up part of it. For another user
// the order is strict: the home's files are made first, then change owner, and only then are the
// programs placed. On return the stack has been started, but the page may not have said anything
// yet.
DevStackWindow::DevStackWindow(fs::path bin, std::string steps, Options options)
    : ends_(std::chrono::steady_clock::now() + kRunLimit) {
  if (options.home.empty()) {
    // Short, so that the stack's runtime folder under the installation
    // holds the pipes' sockets within a socket address's length.
    char folder[] = "/tmp/qm-window-XXXXXX";
    if (::mkdtemp(folder) == nullptr) throw std::runtime_error("no folder for the development stack's run");
    home_ = folder;
  } else {
    home_ = options.home;
    // A home named by the caller outlives this object, so what the run left in it can be used
    // again; one made here is removed by the destructor.
    keep_home_ = true;
  }
  fs::create_directories(home_ / "run");
  // The XDG base directory specification asks that the runtime folder be open to its owner alone,
  // so the mode is set whatever the umask is.
  fs::permissions(home_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  // The page's time ends kPageMargin before the run's own limit. That leaves a step that ran out
  // of time the chance to say so before wait_for gives up on the stack.
  std::ofstream(home_ / "probe.js") << first_run_script(steps, options,
                                                      std::chrono::system_clock::now() + kRunLimit - kPageMargin);
  if (!options.browser.empty()) make_default_browser(desktop_home(), options.browser);
  // Another user runs the stack from a folder of the run's own (placed once
  // the run's home is theirs): the build folder may be out of their reach.
  const fs::path programs = options.user != 0 ? home_ / "programs" : bin;

  // The environment is built from nothing, not inherited, so the settings of the machine that runs
  // the test do not reach the stack unnoticed. HOME doubles as the mark by which
  // processes_with_home finds the run's processes, so it must stay the run's home.
  std::vector<std::string> env{"PATH=/usr/bin:/bin",
                               "HOME=" + home_.string(),
                               "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
                               "ASAN_OPTIONS=detect_leaks=0",
                               "QM_DEV_DESKTOP=" + (programs / "quillmarsh-desktop-probe").string(),
                               "QM_DEV_STACK_APPROVALS=" + options.approvals,
                               "QM_PROBE_REFUSAL_LOG=" + (home_ / "refused.log").string()};
  env.insert(env.end(), kXvfbPainting.begin(), kXvfbPainting.end());
  env.insert(env.end(), options.environment.begin(), options.environment.end());
  // Which commands the window reaches, when the test run asks (see the probe).
  if (const char* log = std::getenv("QM_PROBE_COMMAND_LOG"); log != nullptr) {
    env.push_back(std::string("QM_PROBE_COMMAND_LOG=") + log);
  }
  // Kept for program_environment, which adds these lines behind the installation's own.
  environment_ = env;
  // Display numbers are sought upwards from one of this process's own, so
  // that runs side by side (here and in other tests) do not race for one.
  const int display = 3000 + static_cast<int>(::getpid() % 1000) * 16 + (g_runs++ % 16);
  // With -a, xvfb-run goes upwards from the number after -n until a display is free. Process 12345
  // starts its first run at 3000 + 345 * 16 + 0 = 8520 and its second at 8521; after 16 runs the
  // numbers come round again. What follows the screen setting is the command to run on the
  // display: the stack with its installation, its programs folder and the page's script.
  std::vector<std::string> args{"/usr/bin/xvfb-run",
                                "-n",
                                std::to_string(display),
                                "-a",
                                "-f",
                                (home_ / "Xauthority").string(),
                                "-s",
                                "-screen 0 1280x800x24",
                                (programs / "quillmarsh-dev-stack").string(),
                                installation().string(),
                                programs.string(),
                                (home_ / "probe.js").string()};
  if (!options.window_manager.empty()) {
    // The manager runs beside the stack on the display xvfb-run made, and
    // the stack starts once it manages the screen (it names itself on the
    // root window then), as on a desktop a person logged in to; it ends with
    // the display, when the stack has ended.
    const auto stack = std::find(args.begin(), args.end(), (programs / "quillmarsh-dev-stack").string());
    // The shell is put in front of the stack's own command line. The manager arrives as $0 and the
    // stack with its arguments as $@, so the shell does not parse their paths. If the manager dies
    // before it manages the screen, the shell exits with 70 and wait_for reports an ended stack
    // instead of waiting out its limit. exec puts the stack in the shell's place, so the code seen
    // later is the stack's own.
    args.insert(stack, {"/bin/sh", "-c",
                        "\"$0\" >/dev/null 2>&1 &\n"
                        "until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do\n"
                        "  kill -0 $! 2>/dev/null || exit 70; sleep 0.1\n"
                        "done\n"
                        "exec \"$@\"",
                        options.window_manager.string()});
  }
  if (options.user != 0) {
    const std::string id = std::to_string(options.user);
    // Put in front of everything else, so the display, the window manager and the stack all run as
    // that user. --clear-groups drops the supplementary groups they would otherwise inherit from
    // this process.
    args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
    // Hands over what the run has made so far, such as the script and the runtime folder. Giving
    // files to another user takes privileges, so an unprivileged test process ends here with the
    // exception. lchown changes a link itself and not the file it leads to.
    for (const auto& entry : fs::recursive_directory_iterator(home_)) {
      if (::lchown(entry.path().c_str(), options.user, options.user) != 0) {
        throw std::runtime_error("the run's home cannot be given to its user");
      }
    }
    if (::chown(home_.c_str(), options.user, options.user) != 0) {
      throw std::runtime_error("the run's home cannot be given to its user");
    }
    // Has to come after the loop above. A hard link shares its owner with the file it was made
    // from, so a change of owner in this folder would reach the build's own programs.
    place_stack_programs(bin, programs);
  }
  int fds[2] = {-1, -1};
  // Both ends close on exec, so the stack holds only the copy made for its standard output. This
  // process closes its write end after the spawn; if it stayed open, read would never report the
  // end of the output.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for the development stack's run");
  std::string terminal_name;
  if (options.terminal) {
    // This process keeps the master side in terminal_, and the stack gets the other side as its
    // standard input. O_NOCTTY keeps the terminal from becoming this process's controlling one.
    terminal_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    const char* name = terminal_ >= 0 && ::grantpt(terminal_) == 0 && ::unlockpt(terminal_) == 0
                           ? ::ptsname(terminal_)
                           : nullptr;
    if (name == nullptr) throw std::runtime_error("no pseudo-terminal for the development stack's run");
    // ptsname returns a buffer that a later call may overwrite, so the name is copied at once.
    terminal_name = name;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.terminal) {
    posix_spawn_file_actions_addopen(&actions, 0, terminal_name.c_str(), O_RDWR | O_NOCTTY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // Standard error goes to a file, apart from the pipe, so the stack's messages do not mix with
  // the page's lines. stack_output reads it back.
  posix_spawn_file_actions_addopen(&actions, 2, (home_ / "stack.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a new group, so pid_ is the group's id too. kill(-pid_)
  // then reaches the stack and what it started in that group, and not the test process.
  posix_spawnattr_setpgroup(&attributes, 0);
  auto argv = pointers(args);
  auto envp = pointers(env);
  const int spawned = ::posix_spawn(&pid_, args[0].c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(fds[1]);
  out_ = fds[0];
  if (spawned != 0) {
    pid_ = -1;
    throw std::runtime_error("the development stack could not be started");
  }
}

// SIGTERM gives the stack the chance to end in order, and finish kills the group if it does not.
// leftovers runs even when the test has already called finish, because processes outside the group
// are not covered by that. The home is removed last: until then its path identifies the processes,
// and they may still write to it.
DevStackWindow::~DevStackWindow() {
  if (pid_ > 0 && !finished_) {
    ::kill(-pid_, SIGTERM);
    finish(30s);
  }
  leftovers();
  if (out_ >= 0) ::close(out_);
  if (terminal_ >= 0) ::close(terminal_);
  std::error_code ignored;
  if (!keep_home_) fs::remove_all(home_, ignored);
}

// Reads the stack's output until the page says exactly `line`. Lines on the way there are used up
// and kept in said_, so waits must follow the order in which the page speaks: after a wait for a
// later line, an earlier one is no longer found. On false, why_ holds the reason for report.
bool DevStackWindow::wait_for(std::string_view line, std::chrono::seconds limit) {
  const auto asked_end = std::chrono::steady_clock::now() + limit;
  // The nearer of the caller's limit and the run's. Which of the two it was decides the message
  // when time runs out.
  const auto end = std::min(asked_end, ends_);
  const auto waited = [&](std::string_view how) {
    why_ = "waiting for \"" + std::string(line) + "\": " + std::string(how);
    return false;
  };
  while (true) {
    // Whole lines in the buffer are used before the pipe is asked again, since one read can bring
    // several lines. A part of a line stays in the buffer until its newline arrives.
    if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
      const std::string got = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      // The toolkit's chatter and the first paint are not the page's lines.
      if (!got.starts_with("probe: ") || got == "probe: first-paint") continue;
      // 7 is the length of "probe: ", so "probe: done" is kept and compared as "done".
      said_.push_back(got.substr(7));
      if (said_.back() == line) return true;
      continue;
    }
    if (out_ < 0) return waited("the stack's output was already closed");
    // A process the stack started may still hold the pipe open, so its end may not come. Polling
    // with no wait takes what is already there, and an empty pipe ends the wait.
    if (stack_ended_) {
      // What it wrote before it ended is read first.
      pollfd p{out_, POLLIN, 0};
      char chunk[4096];
      ssize_t n = 0;
      if (::poll(&p, 1, 0) == 1 && (n = ::read(out_, chunk, sizeof chunk)) > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      return waited("the stack " + ended_text());
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) {
      // When the run's own limit was the nearer one, the message also lists the run's processes,
      // whose states can show what was stuck.
      return waited(end == ends_ ? "the run's limit of " + std::to_string(kRunLimit.count()) +
                                       " s ran out; the run's processes then:\n" + process_states()
                                 : "the " + std::to_string(limit.count()) + " s given ran out");
    }
    // In slices: a stack that ended while something it started still holds
    // its output open is seen as ended, instead of waited out in silence.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
    pollfd p{out_, POLLIN, 0};
    // With 2500 ms left, the slices are about 1000, 1000 and 500 ms.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) return waited("its output could not be read");
    // Nothing to read yet, or a signal interrupted the poll. reap gets the present time and so
    // looks just once; if the stack has ended, the next turn empties the pipe and says so.
    if (ready <= 0) {
      reap(std::chrono::steady_clock::now());
      continue;
    }
    char chunk[4096];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // The end of the output, or an error in reading it. The pipe can close shortly before the
    // process can be collected, hence the 10 s allowed for its exit code.
    if (n <= 0) {
      // The output ends with the stack: its code says how it went.
      reap(std::chrono::steady_clock::now() + 10s);
      return waited(stack_ended_ ? "the stack " + ended_text() : "the stack's output ended");
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Collects the stack if it ends before `until`. It looks at least once, so a time already reached
// makes this a check without waiting. stack_ended_ and exit_code_ are set together, and later
// calls return at once, because a child can be collected only one time.
void DevStackWindow::reap(std::chrono::steady_clock::time_point until) {
  if (pid_ <= 0 || stack_ended_) return;
  while (true) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      stack_ended_ = true;
      // A signal is coded the way shells do it: exit 3 gives 3, and an end by SIGKILL gives 128 +
      // 9 = 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return;
    }
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(20ms);
  }
}

// Makes sense only once reap has set exit_code_. For 137 it adds signal 9 with its name.
std::string DevStackWindow::ended_text() const {
  std::string text = "ended with code " + std::to_string(exit_code_);
  // The stack ends with its desktop's code; above 128 a signal ended it.
  if (exit_code_ > 128) text += " (signal " + std::to_string(exit_code_ - 128) + ": " + ::strsignal(exit_code_ - 128) + ")";
  return text;
}

// Gives one line for each process of the run: pid, name, state letter, and what the kernel reports
// it is sleeping in. It reads the moment of the call, so wait_for asks for it before anything is
// killed.
std::string DevStackWindow::process_states() const {
  std::string out;
  for (pid_t pid : processes_with_home(home_)) {
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    std::string name = testing::read_file_text(proc / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    // The state is the field after the parenthesised name.
    const std::string stat = testing::read_file_text(proc / "stat");
    // The name may contain spaces and parentheses, so the last one closes it: in "42 (a) b) S 1"
    // the state is the S two characters behind it.
    const auto close = stat.rfind(')');
    const std::string state = close != std::string::npos && close + 2 < stat.size() ? stat.substr(close + 2, 1) : "?";
    out += "  " + std::to_string(pid) + " " + name + " " + state + " waits in " + testing::read_file_text(proc / "wchan") +
           "\n";
  }
  return out.empty() ? "  none\n" : out;
}

// Leaves out the `from` line and includes the `to` line: with a, b, c, d said, from a to c gives
// b, c. An empty `from` starts at the first line, and a `to` that was not said gives everything
// after `from`.
std::vector<std::string> DevStackWindow::said_between(std::string_view from, std::string_view to) const {
  std::vector<std::string> out;
  bool inside = from.empty();
  for (const auto& line : said_) {
    if (!inside) {
      inside = line == from;
      continue;
    }
    out.push_back(line);
    if (line == to) break;
  }
  return out;
}

// Returns the stack's own exit code if it ends in time, else kills its group and returns -1. A
// second call returns -1 as well, so the code has to be taken from the first. Even a limit of zero
// leaves the stack 5 s to end.
int DevStackWindow::finish(std::chrono::seconds limit) {
  if (pid_ <= 0 || finished_) return -1;
  // Within the run's limit, and a little after it for the stack's own end.
  reap(std::max(std::min(std::chrono::steady_clock::now() + limit, ends_ + kPageMargin),
                std::chrono::steady_clock::now() + 5s));
  // wait_for may have collected the stack earlier; reap then returned at once, and the code is the
  // one stored at that time.
  if (stack_ended_) {
    finished_ = true;
    return exit_code_;
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Set after a kill too, so the destructor does not signal a group whose id may have passed to
  // other processes by then.
  finished_ = true;
  return -1;
}

// Looks up to 100 times, 50 ms apart, so the run's processes have about 5 s to end by themselves
// before they are killed. The result is what had to be killed; empty means that the run cleaned up
// after itself. It goes by HOME and would count a running stack too, so finish comes first.
std::vector<pid_t> DevStackWindow::leftovers() {
  std::vector<pid_t> left;
  for (int i = 0; i < 100; ++i) {
    left = processes_with_home(home_);
    if (left.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  return left;
}

std::string DevStackWindow::approve_host_alignment(const std::string& short_code) const {
  const fs::path services = installation() / "stand-in-services";
  auto origins = json::parse(testing::read_file_text(services / "origins.json"));
  const json::Value* actor = origins && origins->is_object() ? origins->find("actor") : nullptr;
  if (actor == nullptr || !actor->is_string()) return "no actor origin in " + (services / "origins.json").string();
  const std::string body =
      json::write_compact(json::Value(json::Value::Object{{"shortCode", json::Value(short_code)}}));
  // The stand-in's own certificate is the only one trusted, as for the desktop.
  std::vector<std::string> args{"/usr/bin/curl",
                                "--silent",
                                "--show-error",
                                "--max-time",
                                "60",
                                "--cacert",
                                (services / "development-certificate.pem").string(),
                                "--header",
                                "Content-Type: application/json",
                                "--data-binary",
                                body,
                                "--write-out",
                                "\n%{http_code}",
                                actor->as_string() + std::string(StandInAlignment::kApprovalPath)};
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe for curl";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // curl's own error messages share the pipe, so a failed connection explains itself in the
  // returned text.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  auto argv = pointers(args);
  // curl gets nothing but a PATH, so a proxy variable of this process cannot send the request
  // elsewhere.
  std::vector<std::string> env{"PATH=/usr/bin:/bin"};
  auto envp = pointers(env);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char chunk[4096];
  // The output is read to its end before curl is waited for. The other way round, curl could block
  // on a full pipe while this process waits for it to exit.
  for (ssize_t n; spawned == 0 && (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
  ::close(fds[0]);
  if (spawned != 0) return "curl could not be started";
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The body, then the status on a line of its own.
  const auto newline = out.rfind('\n');
  if (newline == std::string::npos) return out;
  // The body may hold newlines of its own, hence the search from the end. A body {"ok":true} with
  // status 200 comes back as 200 {"ok":true}.
  return out.substr(newline + 1) + " " + out.substr(0, newline);
}

// Lays out a folder shaped like a source checkout, whose build/bin leads to the built programs and
// build/dev-installation to this run's installation. What is already there is left alone, so it
// can be called more than once.
fs::path DevStackWindow::reader_checkout() const {
  const fs::path checkout = home_ / "checkout";
  fs::create_directories(checkout / "build");
  if (!fs::exists(checkout / "build" / "bin")) fs::create_directory_symlink(QM_BIN_DIR, checkout / "build" / "bin");
  if (!fs::exists(checkout / "build" / "dev-installation")) {
    fs::create_directory_symlink(installation(), checkout / "build" / "dev-installation");
  }
  return checkout;
}

// The environment for a program started beside the stack. dev-stack.environment is read again on
// each call; while it is absent, the result holds only the lines the stack was started with. A
// name may occur twice, so the order of the two parts matters.
std::vector<std::string> DevStackWindow::program_environment() const {
  // The installation's lines come first: the first entry of a name wins.
  std::vector<std::string> out;
  std::ifstream in(installation() / "dev-stack.environment");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  out.insert(out.end(), environment_.begin(), environment_.end());
  return out;
}

// Takes the value from the installation's file, not from the home/run folder passed to the stack
// at its start, since the two may differ. Empty while the file or its line is missing.
fs::path DevStackWindow::runtime_folder() const {
  constexpr std::string_view kName = "XDG_RUNTIME_DIR=";
  std::ifstream in(installation() / "dev-stack.environment");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(kName)) return line.substr(kName.size());
  }
  return {};
}

std::string DevStackWindow::stack_output() const { return testing::read_file_text(home_ / "stack.log"); }

std::string DevStackWindow::refused() const { return testing::read_file_text(home_ / "refused.log"); }

// Gathers what a failed test needs in one text. The reason comes from the last wait that failed
// and is not cleared by a later one that succeeds.
std::string DevStackWindow::report() const {
  std::string out = why_.empty() ? "" : "the test stopped " + why_ + "\n";
  out += "the page said:\n";
  for (const auto& line : said_) out += "  " + line + "\n";
  return out + "the backend refused:\n" + refused() + "the stack said:\n" + stack_output();
}

}  // namespace quillmarsh::test_support
