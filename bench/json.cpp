// Reading a 1 MiB document of records with the JSON kit, against
// nlohmann-json parsing the same bytes. `JsonKitVsNlohmann` times both in the
// same run and reports `ratio` = nlohmann's time / the kit's time (goal: at
// least 1, the kit no slower); the other benchmarks show each road alone.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"

namespace {

using namespace quillmarsh;

struct AppInstance {
  std::string appInstanceId;
  std::string applicationId;
  std::string createdAt;
  bool active = false;
};
const auto kAppInstance = json::record<AppInstance>(
    "AppInstance", json::field("appInstanceId", &AppInstance::appInstanceId),
    json::field("applicationId", &AppInstance::applicationId), json::field("createdAt", &AppInstance::createdAt),
    json::field("active", &AppInstance::active));

struct Account {
  std::string deviceAccountId;
  std::optional<std::string> label;
  std::uint64_t revision = 0;
  std::int64_t offset = 0;
  std::vector<std::string> runtimeFamilies;
  std::vector<AppInstance> appInstances;
  std::string updatedAt;
};
const auto kAccount = json::record<Account>(
    "DeviceAccountSummary", json::field("deviceAccountId", &Account::deviceAccountId),
    json::optional("label", &Account::label), json::field("revision", &Account::revision),
    json::field("offset", &Account::offset), json::field("runtimeFamilies", &Account::runtimeFamilies),
    json::field("appInstances", &Account::appInstances, kAppInstance), json::field("updatedAt", &Account::updatedAt));

// About 1 MiB of account records with escapes, non-ASCII text and numbers.
const std::string& document() {
  static const std::string doc = [] {
    std::vector<Account> accounts;
    std::size_t size = 0;
    for (std::uint64_t i = 0; size < (std::size_t{1} << 20); ++i) {
      Account a;
      a.deviceAccountId = "da_" + std::to_string(i * 7919) + "_0123456789abcdef";
      if (i % 3) a.label = "Compte \"perso\" n\xC2\xB0" + std::to_string(i) + " \xE2\x80\x94 caf\xC3\xA9\n";
      a.revision = i * 1000003;
      a.offset = -static_cast<std::int64_t>(i);
      a.runtimeFamilies = {"evm", "solana", "bitcoin"};
      for (int k = 0; k < 3; ++k) {
        a.appInstances.push_back({"ai_" + std::to_string(i) + "_" + std::to_string(k), "com.example.app",
                                  "2026-12-16T21:00:00Z", k == 0});
      }
      a.updatedAt = "2026-12-16T21:00:00.123Z";
      size += json::write_text(kAccount, a).size() + 1;
      accounts.push_back(std::move(a));
    }
    std::string out = "[";
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      if (i) out += ",\n";
      out += json::write_text(kAccount, accounts[i]);
    }
    return out + "]";
  }();
  return doc;
}

std::size_t read_with_kit(const std::string& doc) {
  auto list = json::read_list_text(kAccount, doc);
  if (!list) std::abort();
  return list->size();
}

void JsonKitTextRoad(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) benchmark::DoNotOptimize(read_with_kit(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(JsonKitTextRoad);

void JsonKitValueRoad(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) {
    auto v = json::parse(doc);
    auto list = json::read_list_value(kAccount, std::move(*v));
    benchmark::DoNotOptimize(list->size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(JsonKitValueRoad);

void NlohmannParse(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(j.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(NlohmannParse);

void JsonKitVsNlohmann(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto& doc = document();
  Clock::duration kit{}, nlohmann_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(read_with_kit(doc));
    const auto t1 = Clock::now();
    auto j = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(j.size());
    const auto t2 = Clock::now();
    kit += t1 - t0;
    nlohmann_time += t2 - t1;
  }
  state.counters["ratio"] = static_cast<double>(nlohmann_time.count()) / static_cast<double>(kit.count());
  state.counters["kit_MiB_per_s"] = static_cast<double>(state.iterations() * doc.size()) / (1 << 20) /
                                    std::chrono::duration<double>(kit).count();
  state.counters["nlohmann_MiB_per_s"] = static_cast<double>(state.iterations() * doc.size()) / (1 << 20) /
                                         std::chrono::duration<double>(nlohmann_time).count();
}
BENCHMARK(JsonKitVsNlohmann)->Unit(benchmark::kMillisecond);

}  // namespace
