// The device-account vault at its bounds (32 accounts, 256 requests and
// deliveries, 512 audit entries) against a plain AES-256-GCM seal of a
// plaintext of the same size, measured in the same run. Each benchmark
// reports "vs_plain_seal", its time over the seal's (1.0 = the seal alone).
// The phases show where the time goes: writing the JSON text, validating
// the snapshot, opening (read, decrypt, parse, map, validate), and the
// whole store (validate, write, seal, prove the current file opens, write
// the backup and the vault durably).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "account-service/src/vault/vault_file.hpp"
#include "base/crypto/aead.hpp"
#include "base/json/reader.hpp"
#include "base/random/random.hpp"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::account_service;
using Clock = std::chrono::steady_clock;

const std::string kTime = "2031-05-04T10:00:00Z";

DeviceAccountRecord bench_account(int i) {
  DeviceAccountRecord r;
  r.contract = "quillmarsh.device-account.registry-record.v3";
  r.deviceAccountId = "account-" + std::to_string(i);
  r.actorRegistrationId = "registration-" + std::to_string(i);
  r.actorAccountSpaceId = "as_space_" + std::to_string(i);
  r.actorAccountSpaceRevision = 3;
  r.actorEndpointId = "endpoint-" + std::to_string(i);
  r.selected = i == 0;
  r.defaultAccount = i == 0;
  r.display = DisplayRecord{"Account number " + std::to_string(i), std::string("person@example.test")};
  r.deviceFamilyId = "family-1";
  r.appInstances = {AppInstance{"desk-1", "com.tarnwick.desktop.quillmarsh", "active", kTime},
                    AppInstance{"chat-1", "com.tarnwick.desktop.chatterly", "active", kTime}};
  r.enrollmentHosts = {EnrollmentHost{"enr-desk", "desk-1", "active", kTime},
                       EnrollmentHost{"enr-chat", "chat-1", "active", kTime}};
  r.alignmentState = "aligned";
  r.updatedAt = kTime;
  return r;
}

VaultSnapshot full_snapshot() {
  VaultSnapshot s = empty_vault_snapshot();
  for (int i = 0; i < 32; ++i) {
    auto a = bench_account(i);
    s.accountSyncRevisions[a.deviceAccountId] = 7;
    s.accounts[a.deviceAccountId] = std::move(a);
  }
  for (int i = 0; i < 256; ++i) {
    const auto& a = s.accounts.at("account-" + std::to_string(i % 32));
    LocalBootstrapRequest q{"quillmarsh.desktop.local-app-bootstrap-request.v1",
                            "dlbr_request_" + std::to_string(i),
                            a.deviceAccountId,
                            "enr-desk",
                            "desk-1",
                            "chatterly",
                            "windows",
                            "com.tarnwick.desktop.chatterly",
                            "chat-1",
                            "signer-1",
                            "p256:x963:" + std::string(88, 'A'),
                            std::string(64, 'c'),
                            {"chatterly"},
                            "issued",
                            kTime,
                            "2031-05-04T10:05:00Z"};
    const std::string grant = "grant-" + std::to_string(i);
    json::Value::Object g{{"contract", "quillmarsh.device-account.app-bootstrap-grant.v1"},
                          {"grantId", grant},
                          {"accountSpaceId", a.actorAccountSpaceId},
                          {"accountSpaceRevision", a.actorAccountSpaceRevision},
                          {"challengeHash", q.challengeHash},
                          {"targetPublicKey", q.targetPublicKey},
                          {"audience", "quillmarsh-rt-userauth"},
                          {"scope", "app_bootstrap"}};
    s.deliveries[grant] = BootstrapDelivery{q.requestId, grant, a.deviceAccountId, q.targetApplicationId,
                                            q.targetAppInstanceId, q.targetSignerIdentity,
                                            "actor:device-account-bootstrap:" + grant, json::Value(std::move(g)), kTime,
                                            q.expiresAt, "issued", std::nullopt};
    s.bootstrapRequests[q.requestId] = std::move(q);
  }
  s.revision = 4096;
  for (std::uint64_t n = 4096 - 511; n <= 4096; ++n) {
    s.audit.push_back(AuditEvent{n, "bootstrap_delivered", "dav_abcdefghijklmnop", "com.tarnwick.desktop.chatterly", kTime});
  }
  return s;
}

struct Fixture {
  std::filesystem::path dir;
  VaultLocation location;
  MemoryVaultKeyProvider keys;
  DeterministicRandom random{5};
  VaultSnapshot snapshot = full_snapshot();
  std::string text = serialize_vault_snapshot(snapshot);

  Fixture() {
    std::string templ = (std::filesystem::temp_directory_path() / "quillmarsh-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    dir = templ;
    location.vaultPath = (dir / "device-account-vault-v3.enc").string();
    keys.key = SecretBytes(std::vector<std::uint8_t>(32, 3));
    if (!validate_vault_snapshot(snapshot) || !store_vault(location, snapshot, keys, random)) {
      std::fprintf(stderr, "benchmark setup failed: the snapshot does not store\n");
      std::abort();
    }
  }
  ~Fixture() { std::filesystem::remove_all(dir); }

  void plain_seal() {
    std::uint8_t nonce[12];
    random.fill(nonce);
    auto sealed = crypto::aes256_gcm_seal(*keys.key, nonce, {},
                                          {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    benchmark::DoNotOptimize(sealed);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

template <class Work>
void against_plain_seal(benchmark::State& state, Work&& work) {
  auto& f = fixture();
  Clock::duration work_time{}, seal_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    work(f);
    const auto t1 = Clock::now();
    state.PauseTiming();
    const auto t2 = Clock::now();
    f.plain_seal();
    const auto t3 = Clock::now();
    state.ResumeTiming();
    work_time += t1 - t0;
    seal_time += t3 - t2;
  }
  state.counters["vs_plain_seal"] =
      std::chrono::duration<double>(work_time).count() / std::chrono::duration<double>(seal_time).count();
  state.counters["plaintext_bytes"] = static_cast<double>(f.text.size());
}

void BM_OpenValidateStore(benchmark::State& state) {
  against_plain_seal(state, [](Fixture& f) {
    auto opened = open_vault(f.location.vaultPath, f.keys);
    if (!opened || !store_vault(f.location, *opened, f.keys, f.random)) std::abort();
  });
}
void BM_Open(benchmark::State& state) {
  against_plain_seal(state, [](Fixture& f) { benchmark::DoNotOptimize(open_vault(f.location.vaultPath, f.keys)); });
}
void BM_Store(benchmark::State& state) {
  against_plain_seal(state, [](Fixture& f) {
    if (!store_vault(f.location, f.snapshot, f.keys, f.random)) std::abort();
  });
}
void BM_Serialize(benchmark::State& state) {
  against_plain_seal(state, [](Fixture& f) { benchmark::DoNotOptimize(serialize_vault_snapshot(f.snapshot)); });
}
void BM_Validate(benchmark::State& state) {
  against_plain_seal(state, [](Fixture& f) { benchmark::DoNotOptimize(validate_vault_snapshot(f.snapshot)); });
}
void BM_ParseAndMap(benchmark::State& state) {
  against_plain_seal(state, [](Fixture& f) {
    auto tree = json::parse(f.text);
    benchmark::DoNotOptimize(deserialize_vault_snapshot(std::move(*tree)));
  });
}

BENCHMARK(BM_OpenValidateStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Store)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Serialize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Validate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndMap)->Unit(benchmark::kMillisecond);

}  // namespace
