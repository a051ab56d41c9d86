// The portable key vault at its bound of 512 keys: one open (read, decrypt,
// parse, map, check) plus one store (check, write, seal, durable replace),
// against a bare AES-256-GCM seal and durable write of the same plaintext,
// measured in the same run. "vs_bare_write" is the vault's time over the
// bare write's (1.0 = the bare write alone). The vault root key is already
// unwrapped, as it is after the first use in a request.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "base/crypto/aead.hpp"
#include "base/crypto/secp256k1.hpp"
#include "base/json/record.hpp"
#include "base/random/random.hpp"
#include "base/time/clock.hpp"
#include "custody-helper/src/vault.hpp"
#include "quillmarsh/platform/files.hpp"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::custody_helper;
using Steady = std::chrono::steady_clock;

struct Fixture {
  std::filesystem::path dir;
  custody::WindowsCustodyPolicy policy;
  PortableVaultState state;
  std::string plaintext;

  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("quillmarsh-bench-" + random_hex_token(system_random(), 8));
    std::filesystem::create_directories(dir);
    policy.contract = std::string(custody::kCustodyPolicyContract);
    policy.version = 1;
    policy.custodyMode = std::string(custody::kCustodyMode);
    policy.installationIdentity = "bench";
    policy.installationNonce = std::string(43, 'A');
    policy.appContainerSidSha256 = std::string(64, 'a');
    policy.stateRoot = dir.string();
    set_vault_services(VaultServices{nullptr, &system_random(), &system_clock()});
    install_custody_context(policy);
    cache_vault_root_key(SecretBytes(random_bytes(system_random(), 32)));
    state = PortableVaultState{std::string(kPortableVaultFormat), {}, std::nullopt};
    for (int i = 0; i < 512; ++i) {
      SecretBytes secret(32);
      do {
        system_random().fill(secret.span());
      } while (!crypto::is_valid_secp256k1_secret(secret.span()));
      auto entry = build_portable_key_entry(
          secret.span(), PortableKeyCreateRequest{"Key " + std::to_string(i), "mainnet", "signin", "signin", "identity"},
          "generated", std::nullopt, std::nullopt);
      state.records.push_back(StoredPortableKeyRecord{entry->descriptor, entry->record});
    }
    plaintext = json::write_text(portable_vault_state_desc(), state);
    if (!store_portable_vault(state)) std::abort();
  }
  ~Fixture() {
    clear_vault_root_key_cache();
    clear_custody_context();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double bare_write_seconds() {
  auto& f = fixture();
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 12> nonce{};
  const auto start = Steady::now();
  auto sealed = crypto::aes256_gcm_seal(
      key, nonce, {}, std::span(reinterpret_cast<const std::uint8_t*>(f.plaintext.data()), f.plaintext.size()));
  if (!sealed || !platform::write_file_durably((f.dir / "bare.bin").string(), *sealed)) std::abort();
  return std::chrono::duration<double>(Steady::now() - start).count();
}

void BM_BareSealedWrite(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(bare_write_seconds());
}

void BM_VaultOpenAndStore512(benchmark::State& s) {
  double vault = 0;
  double bare = 0;
  for (auto _ : s) {
    const auto start = Steady::now();
    auto loaded = load_portable_vault();
    if (!loaded || loaded->records.size() != 512 || !store_portable_vault(*loaded)) std::abort();
    vault += std::chrono::duration<double>(Steady::now() - start).count();
    s.PauseTiming();
    bare += bare_write_seconds();
    s.ResumeTiming();
  }
  s.counters["vs_bare_write"] = bare > 0 ? vault / bare : 0;
}

BENCHMARK(BM_BareSealedWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VaultOpenAndStore512)->Unit(benchmark::kMillisecond);

}  // namespace
