// One custody request as the installed desktop makes it, whole: the
// desktop's own command (here the test build's command runner, installed as
// the foreground program, kept running as the desktop is) starts the real
// custody helper, which checks its installation and its caller, opens the
// portable key vault (the one TPM unwrap of its root key) and answers. In
// one run, against its floor:
//
// - "process_start": the helper started and waited for, refusing a call it
//   was not given (the cost of starting that program at all);
// - "tpm_unwrap": the one unwrap the request needs, in this process: the
//   TPM provider opened, the wrapping key opened, 32 bytes decrypted;
// - "request": the inventory of a vault holding 16, 256 or 2,048 keys (the
//   benchmark's argument), written beforehand as the helper writes it;
// - "image_hashes": beside the floor, reading and hashing the two images the
//   helper's checks hash, its own and its caller's (the installed desktop),
//   once each and side by side on two threads, as a helper does at every
//   start (the two do not wait for each other there either);
// - "helper_file_hash": beside them, the desktop's check of the helper's
//   file before it starts it, read and hashed as the two above: what that
//   check costs when the file is new to the desktop or has changed. The
//   desktop remembers the digest of an unchanged file, so the requests
//   measured here, after the first, do not pay it;
// - the vault's format done by the peers most used, the helper's share in a
//   fresh process as the helper is (a small program of its own, bench/peers):
//   "peer_format" reads the same state file, parses its envelope with
//   simdjson's DOM, decodes the ciphertext with OpenSSL's EVP_DecodeBlock,
//   opens it with OpenSSL's AES-256-GCM and parses the plaintext with the
//   DOM; "peer_start" is the same peer started to do nothing, whose time
//   the format's is counted above; "desktop_share" is the desktop's share
//   in this process: the helper's very answer frame through the stream the
//   helper answers on (a connected socket pair used one way, as the desktop
//   gives the helper its output), parsed with the DOM, its payload decoded
//   with EVP_DecodeBlock and parsed.
//
// Counters: "<road>_ms"; "request_vs_floor_and_hashes" (the request over
// process start, unwrap and the two image hashes) and
// "request_vs_floor_and_all_hashes" (over that with the helper's file hashed
// as well: every image hash a request makes when the desktop meets its
// helper's file for the first time); "request_vs_fuller_floor" (over
// process start, unwrap, the two image hashes and the format's own work:
// the peer's format less its start, and the desktop's share: the request's
// floor, goal at most 1.2, printed beside it as
// "request_vs_fuller_floor_goal"); "request_vs_floor" (over process start
// and unwrap alone). Beside
// them the fresh pages each side touches per request ("helper_fresh_pages":
// the helper's page faults less a bare start's, "peer_fresh_pages": the
// peer's format less its start): the floor holds only while the peer's are
// no more than the helper's. Needs swtpm and the test build's command
// runner; skipped without them.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <simdjson.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/crypto/secp256k1.hpp"
#include "base/random/random.hpp"
#include "base/time/clock.hpp"
#include "bench/interleaved.hpp"
#include "core/custody/custody_policy.hpp"
#include "custody-helper/src/custody_context.hpp"
#include "custody-helper/src/vault.hpp"
#include "custody-helper/src/wire.hpp"
#include "quillmarsh/platform/key_storage.hpp"
#include "quillmarsh/platform/process.hpp"
#include "tests/support/custody_installation.hpp"
#include "tests/support/scripted_presence.hpp"
#include "tests/support/swtpm_fixture.hpp"

extern char** environ;

namespace {

using namespace quillmarsh;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

[[noreturn]] void failed(const std::string& what) {
  std::fprintf(stderr, "custody request benchmark: %s\n", what.c_str());
  std::abort();
}

// ---- the format's peers -------------------------------------------------------

// The helper's share of the format is done by a program of its own beside
// this one (bench/peers): started afresh as the helper is, and small, so
// that the start its format time is counted above is small too.
constexpr const char* kPeerProgram = "quillmarsh-bench-custody-format-peer";

// Base64 by OpenSSL's block decoder, which counts the padding's characters as
// bytes: those are taken off again.
std::size_t evp_decode(const char* text, std::size_t size, std::uint8_t* out) {
  const int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text), static_cast<int>(size));
  if (n < 0) return 0;
  std::size_t pad = 0;
  while (pad < 2 && pad < size && text[size - 1 - pad] == '=') ++pad;
  return static_cast<std::size_t>(n) - pad;
}


// The page faults of this process's children that were waited for.
long children_page_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

// The same for another process's children (field 10 and 12 of its stat).
long page_faults_of_children_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text{std::istreambuf_iterator<char>(in), {}};
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; fields >> w;) f.push_back(w);
  if (f.size() < 10) return 0;
  // From the state (field 3) on: cminflt is field 11, cmajflt field 13.
  return std::stol(f[8]) + std::stol(f[10]);
}

fs::path bin_dir() {
  const char* given = std::getenv("QM_BIN_DIR");
  return given != nullptr ? fs::path(given) : fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin";
}

struct Stage {
  testing::TempDir dir;
  std::unique_ptr<testing::Swtpm> tpm;
  fs::path desktop;
  fs::path helper;
  std::optional<platform::ChildProcess> runner;
  std::string buffered;
  std::unique_ptr<platform::KeyStorage> storage;
  std::vector<std::uint8_t> wrapped;
  std::string skipped;
  // The installed policy and the helper's own key folder, through which
  // this process writes vaults of many keys as the helper writes them.
  custody::WindowsCustodyPolicy policy;
  std::unique_ptr<platform::KeyStorage> helper_storage;
  std::vector<custody::StoredPortableKeyRecord> extra_keys;
  std::size_t held_keys = 1;
  // What the peers are given: their environment (the state file, the vault
  // key and the associated data the helper opens it with), and the answer
  // frame the helper sends for the vault as it is held.
  std::vector<std::string> peer_environment;
  const std::string peer_program = (fs::canonical("/proc/self/exe").parent_path() / kPeerProgram).string();
  std::string answer_frame;
  simdjson::dom::parser desktop_parser;

  Stage() {
    if (::geteuid() != 0) {
      skipped = "the installation folders must be owned by root";
      return;
    }
    if (!fs::exists(bin_dir() / "quillmarsh-custody-command-runner")) {
      skipped = "the command runner (a test build's program) is not built";
      return;
    }
    tpm = testing::Swtpm::start(dir.path() / "tpm");
    if (!tpm) {
      skipped = "swtpm is not available";
      return;
    }
    // Installed as the package installs them: without debug information.
    auto installed =
        testing::install_custody_runner(dir.path(), bin_dir(), "custody-request-bench", tpm->tcti(), true);
    if (!installed) failed("the installation cannot be laid out");
    desktop = *installed;
    helper = desktop.parent_path() / "quillmarsh-keystead-custody-helper";
    fs::create_directories(dir.path() / "run");
    fs::permissions(dir.path() / "run", fs::perms(0700));
    ::setenv("XDG_RUNTIME_DIR", (dir.path() / "run").c_str(), 1);
    ::setenv("LOCALAPPDATA", (dir.path() / "local").c_str(), 1);
    ::setenv("HOME", (dir.path() / "home").c_str(), 1);
    ::setenv("QM_TEST_APP_INSTANCE_ID", "app-one", 1);
    // Installed programs were written long before they run: digests of
    // files changed in the last few seconds are not remembered.
    std::this_thread::sleep_for(3500ms);

    platform::SpawnRequest request(desktop.string(), {"--each-line"});
    request.stdin_mode = platform::ChildStdio::pipe;
    request.stdout_mode = platform::ChildStdio::pipe;
    request.stderr_mode = platform::ChildStdio::inherit;
    request.timeouts = {300s, 30s};
    auto started = platform::spawn_process(request);
    if (!started) failed("the command runner does not start");
    runner.emplace(std::move(*started));
    const auto made = run("portable_key_generate",
                          R"({"request":{"label":"Sign in","network":"mainnet",)"
                          R"("keyType":"signin","category":"signin","role":"identity"}})");
    if (made.rfind("ok\n", 0) != 0) failed("the first key is not made: " + made);
    if (run("portable_key_inventory", "{}").rfind("ok\n", 0) != 0) failed("the inventory does not answer");

    // The wrapping key of the unwrap road, made once.
    storage = platform::make_key_storage({tpm->tcti(), dir.path() / "bench-keys", nullptr});
    auto provider = storage->open_provider(platform::kPlatformCryptoProvider);
    if (!provider) failed("no TPM provider");
    auto key = (*provider)->create_persisted_key(platform::kAlgorithmRsa, "bench-unwrap");
    if (!key || !(*key)->set_property(platform::kLengthProperty, platform::encode_u32_property(2048)) ||
        !(*key)->finalize()) {
      failed("the wrapping key is not made");
    }
    auto sealed = (*key)->encrypt_oaep_sha256(std::vector<std::uint8_t>(32, 7));
    if (!sealed) failed("the wrapping key does not wrap");
    wrapped = std::move(*sealed);

    std::ifstream policy_file(desktop.parent_path() / custody::kCustodyPolicyFile, std::ios::binary);
    const std::string policy_text{std::istreambuf_iterator<char>(policy_file), {}};
    auto parsed = custody::parse_windows_custody_policy(policy_text);
    if (!parsed) failed("the installed custody policy does not read");
    policy = std::move(*parsed);
    helper_storage = platform::make_key_storage({tpm->tcti(), dir.path() / "local" / "Quillmarsh" / "CustodyHelperKeys",
                                                 std::make_shared<testing::ScriptedPresenceApprover>()});
  }

  // The vault rewritten to hold `n` keys: the one the helper made and
  // others made here, sealed under the vault's own root key.
  void hold_keys(std::size_t n) {
    if (n == held_keys) return;
    custody_helper::set_vault_services(
        custody_helper::VaultServices{helper_storage.get(), &system_random(), &system_clock()});
    while (extra_keys.size() + 1 < n) {
      SecretBytes secret(32);
      do {
        system_random().fill(secret.span());
      } while (!crypto::is_valid_secp256k1_secret(secret.span()));
      auto entry = custody_helper::build_portable_key_entry(
          secret.span(),
          custody::PortableKeyCreateRequest{"Key " + std::to_string(extra_keys.size()), "mainnet", "signin",
                                                   "signin", "identity"},
          "generated", std::nullopt, std::nullopt);
      if (!entry) failed("a key entry is not made");
      extra_keys.push_back(custody::StoredPortableKeyRecord{entry->descriptor, entry->record});
    }
    {
      const custody_helper::CustodyContextScope scope(policy);
      auto state = custody_helper::load_portable_vault();
      if (!state || state->records.empty()) failed("the vault does not load here");
      state->records.resize(1);
      state->records.insert(state->records.end(), extra_keys.begin(),
                            extra_keys.begin() + static_cast<std::ptrdiff_t>(n - 1));
      if (!custody_helper::store_portable_vault(*state)) failed("the vault is not stored here");
      custody::clear_portable_vault_state(*state);
    }
    custody_helper::set_vault_services({});
    held_keys = n;
  }

  // The peers' inputs for the vault as it is now held.
  void prepare_peers() {
    custody_helper::set_vault_services(
        custody_helper::VaultServices{helper_storage.get(), &system_random(), &system_clock()});
    const custody_helper::CustodyContextScope scope(policy);
    auto key = custody_helper::load_or_create_vault_root(policy);
    if (!key) failed("the vault root does not open here");
    auto listed = custody_helper::list_key_descriptors();
    if (!listed || listed->size() != held_keys) failed("the vault does not list here");
    custody_helper::set_vault_services({});
    // The associated data the helper seals the state under: its domain, a
    // zero byte and the custody identity.
    std::string aad = "quillmarsh/windows-portable-vault-state/v1";
    aad.push_back('\0');
    aad += custody::compute_custody_identity(policy);
    peer_environment.clear();
    for (char** e = environ; *e != nullptr; ++e) peer_environment.emplace_back(*e);
    peer_environment.push_back("QM_PEER_STATE=" + (fs::path(policy.stateRoot) / custody_helper::kVaultStateFile).string());
    peer_environment.push_back("QM_PEER_KEY=" + lower_hex_encode(key->span()));
    peer_environment.push_back("QM_PEER_AAD=" + lower_hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(aad.data()), aad.size())));
    peer_environment.push_back("QM_PEER_KEYS=" + std::to_string(held_keys));
    // The answer as the helper writes it: the listing's text, in base64, in
    // the bound response.
    SecretBytes nonce(32);
    system_random().fill(nonce.span());
    custody::WireResponse response{std::string(custody::kCustodyContract), custody::compute_custody_policy_binding(policy),
                                   base64_encode(nonce.span()),
                                   base64_encode(custody::serialize_portable_key_descriptor_list(*listed)), std::nullopt};
    const std::string text = custody_helper::serialize_custody_wire_response(response);
    answer_frame.clear();
    for (int shift = 0; shift < 32; shift += 8) answer_frame.push_back(static_cast<char>((text.size() >> shift) & 0xff));
    answer_frame += text;
  }

  // The peer's program, in `mode`, started and waited for.
  void run_peer(const char* mode) const {
    std::vector<std::string> env_text = peer_environment;
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = peer_program;
    std::string mode_text = mode;
    char* argv[] = {program.data(), mode_text.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, peer_program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) failed("the peer does not start");
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      failed("the peer failed: " + std::to_string(WEXITSTATUS(status)));
    }
  }

  // The desktop's share: the answer frame through the helper's road, a
  // socket pair each end of which is shut for the way it is not used, as
  // the desktop makes the helper's output (written as the helper writes it,
  // from another thread), read whole, parsed, its payload decoded and
  // parsed.
  void desktop_share() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0 || ::shutdown(fds[0], SHUT_WR) != 0 ||
        ::shutdown(fds[1], SHUT_RD) != 0) {
      failed("no socket pair");
    }
    std::thread writer([&] {
      for (std::size_t done = 0; done < answer_frame.size();) {
        const ssize_t put = ::write(fds[1], answer_frame.data() + done, answer_frame.size() - done);
        if (put <= 0) break;
        done += static_cast<std::size_t>(put);
      }
      ::close(fds[1]);
    });
    const auto read_exact = [&](std::uint8_t* to, std::size_t n) {
      for (std::size_t done = 0; done < n;) {
        const ssize_t got = ::read(fds[0], to + done, n - done);
        if (got <= 0) failed("the answer is cut short");
        done += static_cast<std::size_t>(got);
      }
    };
    std::uint8_t header[4];
    read_exact(header, 4);
    const std::size_t n = std::size_t{header[0]} | std::size_t{header[1]} << 8 | std::size_t{header[2]} << 16 |
                          std::size_t{header[3]} << 24;
    std::vector<std::uint8_t> frame(n + simdjson::SIMDJSON_PADDING);
    read_exact(frame.data(), n);
    writer.join();
    ::close(fds[0]);
    simdjson::dom::element answer;
    std::string_view payload_text;
    if (desktop_parser.parse(frame.data(), n, false).get(answer) || answer["payloadBase64"].get(payload_text)) {
      failed("the answer does not parse");
    }
    std::vector<std::uint8_t> payload(payload_text.size() / 4 * 3 + 3 + simdjson::SIMDJSON_PADDING);
    const std::size_t size = evp_decode(payload_text.data(), payload_text.size(), payload.data());
    simdjson::dom::array listed;
    if (desktop_parser.parse(payload.data(), size, false).get(listed) || listed.size() != held_keys) {
      failed("the payload does not parse");
    }
  }
  ~Stage() {
    if (runner) {
      runner->input().close();
      if (!runner->wait(60s)) {
        (void)runner->kill();
        (void)runner->wait();
      }
    }
  }

  // One command through the running runner: its two answer lines.
  std::string run(std::string_view command, std::string_view args) {
    const std::string line = std::string(command) + " " + std::string(args) + "\n";
    if (!runner->input().write_all(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()))) {
      failed("the runner took no command");
    }
    // Each piece that comes is searched alone: an answer of a large vault
    // comes in many pieces, and searching all that came each time would be
    // this process's own cost, growing with the square of the answer.
    std::string answer;
    std::size_t searched = 0;
    for (int lines = 0; lines < 2;) {
      if (auto end = buffered.find('\n', searched); end != std::string::npos) {
        answer += buffered.substr(0, end + 1);
        buffered.erase(0, end + 1);
        searched = 0;
        ++lines;
        continue;
      }
      searched = buffered.size();
      std::uint8_t chunk[1 << 16];
      auto got = runner->output().read_some(chunk);
      if (!got || *got == 0) failed("the runner gave no answer");
      buffered.append(reinterpret_cast<const char*>(chunk), *got);
    }
    return answer;
  }

  void process_start() const {
    auto ran = platform::run_and_capture(helper.string(), {}, 1 << 16, 60s);
    if (!ran) failed("the helper does not start");
  }

  // SHA-256 of the two installed images, read whole, as a helper start
  // does (remembered digests do not outlive a process): the caller's on a
  // thread of its own while this one hashes the helper's.
  void image_hashes() const {
    std::thread caller([this] { image_hash(desktop); });
    image_hash(helper);
    caller.join();
  }

  static void image_hash(const fs::path& image) {
    std::ifstream in(image, std::ios::binary);
    crypto::Sha256 digest;
    std::vector<char> block(1 << 16);
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
      digest.update(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
    }
    benchmark::DoNotOptimize(digest.finish());
  }

  void tpm_unwrap() const {
    auto provider = storage->open_provider(platform::kPlatformCryptoProvider);
    if (!provider) failed("no TPM provider");
    auto key = (*provider)->open_key("bench-unwrap");
    if (!key) failed("the wrapping key does not open");
    auto plain = (*key)->decrypt_oaep_sha256(wrapped);
    if (!plain || plain->size() != 32) failed("the unwrap failed");
  }
};

Stage& stage() {
  static Stage made;
  return made;
}

void CustodyRequest(benchmark::State& state) {
  auto& s = stage();
  if (!s.skipped.empty()) return state.SkipWithError(s.skipped.c_str());
  s.hold_keys(static_cast<std::size_t>(state.range(0)));
  s.prepare_peers();
  bench::Interleaved roads({"process_start", "tpm_unwrap", "request", "image_hashes", "helper_file_hash",
                            "peer_start", "peer_format", "desktop_share"});
  long start_faults = 0, request_faults = 0, peer_start_faults = 0, peer_format_faults = 0;
  const auto faults_of = [](long& total, auto&& count, auto&& work) {
    const long before = count();
    work();
    total += count() - before;
  };
  const int runner_pid = s.runner->pid();
  const auto runner_children = [runner_pid] { return page_faults_of_children_of(runner_pid); };
  for (auto _ : state) {
    roads.time(0, [&] { faults_of(start_faults, children_page_faults, [&] { s.process_start(); }); });
    roads.time(1, [&] { s.tpm_unwrap(); });
    roads.time(2, [&] {
      faults_of(request_faults, runner_children, [&] {
        if (s.run("portable_key_inventory", "{}").rfind("ok\n", 0) != 0) failed("the inventory failed");
      });
    });
    roads.time(3, [&] { s.image_hashes(); });
    roads.time(4, [&] { Stage::image_hash(s.helper); });
    roads.time(5, [&] { faults_of(peer_start_faults, children_page_faults, [&] { s.run_peer("start"); }); });
    roads.time(6, [&] { faults_of(peer_format_faults, children_page_faults, [&] { s.run_peer("format"); }); });
    roads.time(7, [&] { s.desktop_share(); });
  }
  roads.report(state);
  const double n = static_cast<double>(state.iterations());
  const double floor = roads.seconds(0) + roads.seconds(1);
  const double hashed = floor + roads.seconds(3);
  const double format = roads.seconds(6) - roads.seconds(5) + roads.seconds(7);
  state.counters["floor_ms"] = floor * 1000 / n;
  state.counters["format_ms"] = format * 1000 / n;
  state.counters["request_vs_floor"] = roads.seconds(2) / floor;
  state.counters["request_vs_floor_and_hashes"] = roads.seconds(2) / hashed;
  state.counters["request_vs_floor_and_all_hashes"] = roads.seconds(2) / (hashed + roads.seconds(4));
  state.counters["request_vs_fuller_floor"] = roads.seconds(2) / (hashed + format);
  bench::goal(state, "request_vs_fuller_floor", 1.2);
  state.counters["helper_fresh_pages"] = static_cast<double>(request_faults - start_faults) / n;
  state.counters["peer_fresh_pages"] = static_cast<double>(peer_format_faults - peer_start_faults) / n;
  state.counters["keys"] = static_cast<double>(state.range(0));
}
BENCHMARK(CustodyRequest)->Apply(bench::compared)->Arg(16)->Arg(256)->Arg(2048);

}  // namespace
