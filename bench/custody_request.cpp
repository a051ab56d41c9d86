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
//   once each, as a helper does at every start;
// - "helper_file_hash": beside them, the desktop's check of the helper's
//   file before it starts it, read and hashed as the two above: what that
//   check costs when the file is new to the desktop or has changed. The
//   desktop remembers the digest of an unchanged file, so the requests
//   measured here, after the first, do not pay it.
//
// Counters: "<road>_ms", "request_vs_floor" (the request over process start
// plus unwrap; goal at most 1.5), "request_vs_floor_and_hashes" (over the
// same with the two images hashed) and "request_vs_floor_and_all_hashes"
// (over that with the helper's file hashed as well: every image hash a
// request makes when the desktop meets its helper's file for the first
// time). Needs swtpm and the test build's command runner; skipped
// without them.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/hash.hpp"
#include "base/crypto/secp256k1.hpp"
#include "base/random/random.hpp"
#include "base/time/clock.hpp"
#include "bench/interleaved.hpp"
#include "core/custody/custody_policy.hpp"
#include "custody-helper/src/custody_context.hpp"
#include "custody-helper/src/vault.hpp"
#include "quillmarsh/platform/key_storage.hpp"
#include "quillmarsh/platform/process.hpp"
#include "tests/support/custody_installation.hpp"
#include "tests/support/scripted_presence.hpp"
#include "tests/support/swtpm_fixture.hpp"

namespace {

using namespace quillmarsh;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

[[noreturn]] void failed(const std::string& what) {
  std::fprintf(stderr, "custody request benchmark: %s\n", what.c_str());
  std::abort();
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
  // does (remembered digests do not outlive a process).
  void image_hashes() const {
    for (const auto& image : {helper, desktop}) image_hash(image);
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
  bench::Interleaved roads({"process_start", "tpm_unwrap", "request", "image_hashes", "helper_file_hash"});
  for (auto _ : state) {
    roads.time(0, [&] { s.process_start(); });
    roads.time(1, [&] { s.tpm_unwrap(); });
    roads.time(2, [&] {
      if (s.run("portable_key_inventory", "{}").rfind("ok\n", 0) != 0) failed("the inventory failed");
    });
    roads.time(3, [&] { s.image_hashes(); });
    roads.time(4, [&] { Stage::image_hash(s.helper); });
  }
  roads.report(state);
  const double floor = roads.seconds(0) + roads.seconds(1);
  state.counters["floor_ms"] = floor * 1000 / static_cast<double>(state.iterations());
  state.counters["request_vs_floor"] = roads.seconds(2) / floor;
  state.counters["request_vs_floor_and_hashes"] = roads.seconds(2) / (floor + roads.seconds(3));
  state.counters["request_vs_floor_and_all_hashes"] = roads.seconds(2) / (floor + roads.seconds(3) + roads.seconds(4));
  state.counters["keys"] = static_cast<double>(state.range(0));
}
BENCHMARK(CustodyRequest)->Apply(bench::compared)->Arg(16)->Arg(256)->Arg(2048);

}  // namespace
