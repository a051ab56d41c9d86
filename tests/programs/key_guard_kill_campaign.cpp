// Test builds only: a crash campaign against the key guard on swtpm. Each
// round makes one key through the key storage's platform provider naming
// the guard's socket, kills the guard (SIGKILL) at a random point of that
// creation, starts it again on the same state and checks what the round
// left: a key the guard acknowledged opens and signs; a key whose creation
// was cut short is either whole (it opens and signs) or absent, and then
// its name can be made again. Every 25 rounds, and after the last, every
// acknowledged key is used again.
//
//   quillmarsh-key-guard-kill-campaign [--rounds N] [--seconds LIMIT] [--seed S]
//
// Bounded in rounds (200 unless told) and in time (600 s unless told; the
// campaign stops early when the time runs out and says so). Prints one line
// per check round and the figures at the end; exits 0 when no round was
// corrupt and no acknowledged key became unusable. Not part of `make test`:
// it runs for minutes.

#include <signal.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_tctildr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quillmarsh/platform/key_storage.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/key_guard_process.hpp"
#include "tests/support/openssl_p256.hpp"
#include "tests/support/swtpm_fixture.hpp"
#include "tests/support/test_polkit_authority.hpp"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::platform;
using quillmarsh::testing::KeyGuardProcess;
using Clock = std::chrono::steady_clock;

// How many loaded sessions the TPM holds, through a connection of our own.
std::optional<UINT32> loaded_sessions(const std::string& tcti) {
  TSS2_TCTI_CONTEXT* tcti_ctx = nullptr;
  ESYS_CONTEXT* esys = nullptr;
  if (Tss2_TctiLdr_Initialize(tcti.c_str(), &tcti_ctx) != TSS2_RC_SUCCESS) return std::nullopt;
  if (Esys_Initialize(&esys, tcti_ctx, nullptr) != TSS2_RC_SUCCESS) {
    Tss2_TctiLdr_Finalize(&tcti_ctx);
    return std::nullopt;
  }
  TPMI_YES_NO more = TPM2_NO;
  TPMS_CAPABILITY_DATA* data = nullptr;
  std::optional<UINT32> out;
  if (Esys_GetCapability(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES, TPM2_LOADED_SESSION_FIRST,
                         TPM2_MAX_CAP_HANDLES, &more, &data) == TSS2_RC_SUCCESS)
    out = data->data.handles.count;
  Esys_Free(data);
  Esys_Finalize(&esys);
  Tss2_TctiLdr_Finalize(&tcti_ctx);
  return out;
}

std::vector<std::uint8_t> random_digest(std::mt19937_64& random) {
  std::vector<std::uint8_t> out(32);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(random());
  return out;
}

struct Made {
  bool acknowledged = false;
  std::vector<std::uint8_t> blob;
};

// One creation through the guard; the public blob when it was acknowledged.
Made make_key(KeyStorage& storage, const std::string& name) {
  Made made;
  auto provider = storage.open_provider(kPlatformCryptoProvider);
  if (!provider) return made;
  auto key = (*provider)->create_persisted_key(kAlgorithmEcdsaP256, name);
  if (!key || !(*key)->set_property(kExportPolicyProperty, encode_u32_property(0)) || !(*key)->finalize()) return made;
  auto blob = (*key)->export_public(kEccPublicBlob);
  if (!blob) return made;
  made.acknowledged = true;
  made.blob = std::move(*blob);
  return made;
}

// Whether the key opens and signs a fresh digest that its public blob
// verifies (any signature when the blob is not known).
bool signs(KeyStorageProvider& provider, const std::string& name, const std::vector<std::uint8_t>& blob,
           std::mt19937_64& random) {
  auto key = provider.open_key(name);
  if (!key) return false;
  const auto digest = random_digest(random);
  auto signature = (*key)->sign_hash(digest);
  return signature && (blob.empty() || testing::openssl_ecs1_verifies(blob, digest, *signature));
}

int usage() {
  std::fprintf(stderr, "usage: quillmarsh-key-guard-kill-campaign [--rounds N] [--seconds LIMIT] [--seed S]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 200;
  int seconds = 600;
  std::uint64_t seed = std::random_device{}();
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return usage();
    const std::string arg = argv[i];
    const char* value = argv[i + 1];
    char* end = nullptr;
    const unsigned long long number = std::strtoull(value, &end, 10);
    if (end == value || *end != '\0') return usage();
    if (arg == "--rounds" && number > 0 && number <= 100000) {
      rounds = static_cast<int>(number);
    } else if (arg == "--seconds" && number > 0 && number <= 86400) {
      seconds = static_cast<int>(number);
    } else if (arg == "--seed") {
      seed = number;
    } else {
      return usage();
    }
  }
  std::mt19937_64 random(seed);
  const std::string guard_program = std::string(QM_BIN_DIR) + "/quillmarsh-key-guard";

  testing::TempDir dir;
  auto tpm = testing::Swtpm::start(dir.path() / "tpm-state");
  if (!tpm) return std::fprintf(stderr, "swtpm did not start\n"), 1;
  auto authority = testing::TestPolkitAuthority::start(dir.path() / "bus");
  if (!authority) return std::fprintf(stderr, "the private bus did not start\n"), 1;
  auto guard = KeyGuardProcess::start(guard_program, dir.path() / "guard", tpm->tcti(), authority->bus_address(), 2,
                                      {"--max-keys", "99999"});
  if (!guard) return std::fprintf(stderr, "the key guard did not start serving\n"), 1;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  KeyStorageSettings settings = guard->storage_settings();
  settings.tpm_tcti = "swtpm:host=127.0.0.1,port=1";  // never used: the guard holds the keys
  settings.key_folder = dir.path() / "client-keys";
  auto storage = make_key_storage(settings);

  // How long one creation takes here (the quickest of three): the kills
  // fall anywhere within it.
  std::map<std::string, std::vector<std::uint8_t>> acknowledged;
  auto creation = std::chrono::microseconds::max();
  for (const char* name : {"first", "second", "third"}) {
    const auto timed = Clock::now();
    Made made = make_key(*storage, name);
    creation = std::min(creation, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - timed));
    if (!made.acknowledged) return std::fprintf(stderr, "no key could be made before the campaign\n"), 1;
    acknowledged.emplace(name, std::move(made.blob));
  }
  std::printf("seed %llu, one creation %lld us\n", static_cast<unsigned long long>(seed),
              static_cast<long long>(creation.count()));

  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  int done = 0, corrupt = 0, cut_short = 0, landed_in_session = 0, made_again = 0, whole_after_cut = 0;
  int restarts_refused = 0;
  std::set<std::string> unusable;
  std::uniform_int_distribution<long long> kill_at(0, creation.count());
  const auto check_all = [&](int round) {
    auto provider = storage->open_provider(kPlatformCryptoProvider);
    int failing = 0;
    for (const auto& [name, blob] : acknowledged) {
      if (!provider || !signs(**provider, name, blob, random)) {
        ++failing;
        unusable.insert(name);
      }
    }
    std::printf("round %d: %zu acknowledged keys, %d fail to sign\n", round, acknowledged.size(), failing);
    std::fflush(stdout);
  };

  for (int round = 1; round <= rounds; ++round) {
    if (Clock::now() >= deadline) {
      std::printf("time limit reached after %d rounds\n", done);
      break;
    }
    const std::string name = "r" + std::to_string(round);
    auto creating = std::async(std::launch::async, [&] { return make_key(*storage, name); });
    std::this_thread::sleep_for(std::chrono::microseconds(kill_at(random)));
    guard->stop(SIGKILL);
    const Made made = creating.get();
    if (auto left = loaded_sessions(tpm->tcti()); left && *left > 0) ++landed_in_session;
    bool sound = true;
    if (!guard->restart()) {
      ++restarts_refused;
      ++corrupt;
      std::printf("round %d: the guard did not serve again\n", round);
      break;
    }
    auto provider = storage->open_provider(kPlatformCryptoProvider);
    if (!provider) {
      sound = false;
    } else if (made.acknowledged) {
      acknowledged.emplace(name, made.blob);
      if (!signs(**provider, name, made.blob, random)) sound = false;
    } else {
      ++cut_short;
      auto key = (*provider)->open_key(name);
      if (key) {
        // The key was whole before the answer was lost: it must work.
        ++whole_after_cut;
        auto blob = (*key)->export_public(kEccPublicBlob);
        if (!blob || !signs(**provider, name, *blob, random)) {
          sound = false;
        } else {
          acknowledged.emplace(name, std::move(*blob));
        }
      } else if (key.error() != KeyStorageError::KeyNotFound) {
        sound = false;
      } else {
        Made again = make_key(*storage, name);
        if (again.acknowledged) {
          ++made_again;
          acknowledged.emplace(name, again.blob);
        } else {
          sound = false;
        }
      }
    }
    if (!sound) {
      ++corrupt;
      std::printf("round %d: corrupt\n", round);
    }
    ++done;
    if (round % 25 == 0) check_all(round);
  }
  if (done % 25 != 0 || done == 0) check_all(done);
  std::printf(
      "rounds %d, corrupt %d, acknowledged keys unusable %zu (of %zu), creations cut short %d (whole after the cut "
      "%d, made again %d), kills that left a loaded session %d, restarts refused %d\n",
      done, corrupt, unusable.size(), acknowledged.size(), cut_short, whole_after_cut, made_again, landed_in_session,
      restarts_refused);
  return corrupt == 0 && unusable.empty() ? 0 : 1;
}
