// The JSON kit against nlohmann-json, RapidJSON and simdjson, like with
// like, in one run:
//
// - Trees: on the system's own records (the account service's device-account
//   registry records, as the desktop lists them) at three sizes, about 30 KiB,
//   1 MiB and 10 MiB: each library builds its own document tree from the text
//   and frees it again, both inside the timing. simdjson's DOM parser is
//   reused between documents, as that library is meant to be used.
// - Records: on 1 MiB of this benchmark's own account summaries (its
//   Account record: labels with escapes and text above ASCII, signed and
//   unsigned numbers, a list of texts), each library ends with the same
//   std::vector<Account>; the kit reads straight from the text, nlohmann and
//   RapidJSON map their trees, simdjson reads on demand. No goal: no
//   program of the system reads these; the goal is the registry records'.
// - Registry records: the same on 1 MiB of the service's registry records
//   (its DeviceAccountRecord), each library ending with the same
//   std::vector<DeviceAccountRecord>: the records the goal is set on.
// - Memory: what each tree holds in the C library's heap once built, over
//   the input's size, at the same three sizes.
//
// Counters: "<road>_ms" per document and "<road>_vs_kit" (above 1: the kit
// is faster); for the trees also "kit_vs_rapidjson" (floor: RapidJSON's DOM
// building and freeing the same tree; goal at most 0.8) and
// "kit_vs_simdjson_dom" (floor: simdjson's DOM parser building the same
// document; goal at most 2), with the kit's time
// split into building ("kit_build_vs_rapidjson") and freeing
// ("kit_free_ms"), and for memory "kit_x_input" (floor: the input's own
// size; goal at most 3). The trees and the records are CPU-bound: beside the
// times, callgrind counts the instructions of the kit's road and of the one
// it is held against ("kit_instructions_vs_rapidjson" for the trees, floor
// RapidJSON's, goal at most 1; "kit_instructions_vs_simdjson" for both kinds
// of records, floor simdjson's on demand, with its goal of at most 0.99 on
// the registry records alone, a count that does not move with the files the
// build compiles together: the reader's small steps are inlined by their
// own declaration). Each goal is printed beside its ratio
// ("<ratio>_goal"), and each records benchmark's label names its records.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <rapidjson/document.h>
#include <simdjson.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "bench/instructions.hpp"
#include "bench/interleaved.hpp"
#include "bench/ondemand/roads.hpp"
#include "core/account_service/records.hpp"

namespace {

using namespace quillmarsh;
using bench::compared;
using bench::Interleaved;

using bench::Account;
using bench::AppInstance;

const auto kAppInstance = json::record<AppInstance>(
    "AppInstance", json::field("appInstanceId", &AppInstance::appInstanceId),
    json::field("applicationId", &AppInstance::applicationId), json::field("createdAt", &AppInstance::createdAt),
    json::field("active", &AppInstance::active));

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

// About `bytes` of the service's registry records: a JSON array of device
// accounts, each with its display, enrollment hosts and app instances.
std::string registry_document(std::size_t bytes) {
  const std::string time = "2031-05-04T10:00:00Z";
  std::string out = "[";
  for (std::uint64_t i = 0; out.size() < bytes; ++i) {
    account_service::DeviceAccountRecord r;
    r.contract = "quillmarsh.device-account.registry-record.v3";
    r.deviceAccountId = "dav_" + std::to_string(i * 7919) + "abcdefghijkl";
    r.actorRegistrationId = "registration-" + std::to_string(i);
    r.actorAccountSpaceId = "as_space_" + std::to_string(i);
    r.actorAccountSpaceRevision = i % 17 + 1;
    r.actorEndpointId = "endpoint-" + std::to_string(i);
    r.selected = i == 0;
    r.defaultAccount = i == 0;
    r.display = account_service::DisplayRecord{"Compte n\xC2\xB0" + std::to_string(i) + " \"perso\"",
                                               i % 2 ? std::optional<std::string>("person@example.test") : std::nullopt};
    r.deviceFamilyId = "family-" + std::to_string(i % 5);
    r.appInstances = {account_service::AppInstance{"desk-" + std::to_string(i), "com.tarnwick.desktop.quillmarsh", "active", time},
                      account_service::AppInstance{"chat-" + std::to_string(i), "com.tarnwick.desktop.chatterly", "active", time}};
    r.enrollmentHosts = {account_service::EnrollmentHost{"enr-desk-" + std::to_string(i), "desk-" + std::to_string(i), "active", time},
                         account_service::EnrollmentHost{"enr-chat-" + std::to_string(i), "chat-" + std::to_string(i), "active", time}};
    r.alignmentState = "aligned";
    r.updatedAt = time;
    if (i) out += ",\n";
    out += json::write_text(account_service::kDeviceAccountRecord, r);
  }
  return out + "]";
}

// The three sizes of the tree benchmarks, made once each.
const std::string& registry_of(std::int64_t bytes) {
  static std::map<std::int64_t, std::string> made;
  auto [it, fresh] = made.try_emplace(bytes);
  if (fresh) it->second = registry_document(static_cast<std::size_t>(bytes));
  return it->second;
}
constexpr std::int64_t kSizes[] = {30 << 10, 1 << 20, 10 << 20};

[[noreturn]] void unreadable(const char* road) {
  std::fprintf(stderr, "the %s road could not read the document\n", road);
  std::abort();
}

// ---- trees -------------------------------------------------------------------

// The tree is freed inside the timing like the others'; the freeing alone is
// also added to `freeing`, since it is where the kit's time goes at size.
std::size_t kit_tree(const std::string& doc, std::chrono::steady_clock::duration& freeing) {
  auto tree = json::parse(doc);
  if (!tree) unreadable("kit tree");
  const std::size_t size = tree->as_array().size();
  const auto freed_from = std::chrono::steady_clock::now();
  tree = json::Value();
  freeing += std::chrono::steady_clock::now() - freed_from;
  return size;
}

std::size_t nlohmann_tree(const std::string& doc) { return nlohmann::json::parse(doc).size(); }

std::size_t rapidjson_tree(const std::string& doc) {
  rapidjson::Document d;
  d.Parse(doc.data(), doc.size());
  if (d.HasParseError()) unreadable("RapidJSON tree");
  return d.Size();
}

struct Simdjson {
  simdjson::padded_string text{document()};
  simdjson::ondemand::parser ondemand;
};
Simdjson& simdjson_state() {
  static Simdjson s;
  return s;
}

// simdjson's on-demand roads as they run on this machine: built for the
// haswell kernel where the processor has it (and the library of them was
// built), else for the portable kernel this program is built for.
struct OnDemandKernel {
  std::string name = simdjson::builtin_implementation()->name();
  bench::RecordsRoad records = nullptr;
  bench::RegistryRecordsRoad registry_records = nullptr;
};

const OnDemandKernel& ondemand_kernel() {
  static const OnDemandKernel kernel = [] {
    OnDemandKernel k;
    const simdjson::implementation* haswell = simdjson::get_available_implementations()["haswell"];
    if (haswell == nullptr || !haswell->supported_by_runtime_system()) return k;
    const auto library =
        std::filesystem::canonical("/proc/self/exe").parent_path() / "libquillmarsh-bench-ondemand-haswell.so";
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "simdjson's haswell roads are not loaded: %s\n", ::dlerror());
      return k;
    }
    k.records = reinterpret_cast<bench::RecordsRoad>(::dlsym(handle, bench::kHaswellRecords));
    k.registry_records = reinterpret_cast<bench::RegistryRecordsRoad>(::dlsym(handle, bench::kHaswellRegistryRecords));
    if (k.records == nullptr || k.registry_records == nullptr) return OnDemandKernel{};
    k.name = haswell->name();
    return k;
  }();
  return kernel;
}

// ---- records -----------------------------------------------------------------

std::vector<Account> kit_records(const std::string& doc) {
  auto list = json::read_list_text(kAccount, doc);
  if (!list) unreadable("kit records");
  return std::move(*list);
}

std::vector<Account> nlohmann_records(const std::string& doc) {
  const auto tree = nlohmann::json::parse(doc);
  std::vector<Account> out;
  out.reserve(tree.size());
  for (const auto& j : tree) {
    Account a;
    a.deviceAccountId = j.at("deviceAccountId").get<std::string>();
    if (auto it = j.find("label"); it != j.end()) a.label = it->get<std::string>();
    a.revision = j.at("revision").get<std::uint64_t>();
    a.offset = j.at("offset").get<std::int64_t>();
    a.runtimeFamilies = j.at("runtimeFamilies").get<std::vector<std::string>>();
    for (const auto& i : j.at("appInstances")) {
      a.appInstances.push_back({i.at("appInstanceId").get<std::string>(), i.at("applicationId").get<std::string>(),
                                i.at("createdAt").get<std::string>(), i.at("active").get<bool>()});
    }
    a.updatedAt = j.at("updatedAt").get<std::string>();
    out.push_back(std::move(a));
  }
  return out;
}

std::string rapid_text(const rapidjson::Value& v) { return std::string(v.GetString(), v.GetStringLength()); }

std::vector<Account> rapidjson_records(const std::string& doc) {
  rapidjson::Document d;
  d.Parse(doc.data(), doc.size());
  if (d.HasParseError()) unreadable("RapidJSON records");
  std::vector<Account> out;
  out.reserve(d.Size());
  for (const auto& j : d.GetArray()) {
    Account a;
    a.deviceAccountId = rapid_text(j["deviceAccountId"]);
    if (auto it = j.FindMember("label"); it != j.MemberEnd()) a.label = rapid_text(it->value);
    a.revision = j["revision"].GetUint64();
    a.offset = j["offset"].GetInt64();
    for (const auto& f : j["runtimeFamilies"].GetArray()) a.runtimeFamilies.push_back(rapid_text(f));
    for (const auto& i : j["appInstances"].GetArray()) {
      a.appInstances.push_back({rapid_text(i["appInstanceId"]), rapid_text(i["applicationId"]),
                                rapid_text(i["createdAt"]), i["active"].GetBool()});
    }
    a.updatedAt = rapid_text(j["updatedAt"]);
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<Account> simdjson_records(Simdjson& s) {
  std::vector<Account> out;
  if (const auto road = ondemand_kernel().records) {
    road(&s.text, &out);
    return out;
  }
  return bench::ondemand_records(s.ondemand, s.text);
}

// ---- registry records --------------------------------------------------------

using account_service::DeviceAccountRecord;

std::vector<DeviceAccountRecord> kit_registry_records(const std::string& doc) {
  auto list = json::read_list_text(account_service::kDeviceAccountRecord, doc);
  if (!list) unreadable("kit registry records");
  return std::move(*list);
}

std::vector<DeviceAccountRecord> simdjson_registry_records(simdjson::ondemand::parser& parser,
                                                           const simdjson::padded_string& text) {
  std::vector<DeviceAccountRecord> out;
  if (const auto road = ondemand_kernel().registry_records) {
    road(&text, &out);
    return out;
  }
  return bench::ondemand_registry_records(parser, text);
}

// ---- comparisons -------------------------------------------------------------

void Trees(benchmark::State& state) {
  const auto& doc = registry_of(state.range(0));
  const simdjson::padded_string padded(doc);
  simdjson::dom::parser dom;
  std::chrono::steady_clock::duration counted_freeing{};
  bench::count_instructions(state, "Trees/" + std::to_string(state.range(0)),
                            {{"kit", [&] { benchmark::DoNotOptimize(kit_tree(doc, counted_freeing)); }},
                             {"rapidjson", [&] { benchmark::DoNotOptimize(rapidjson_tree(doc)); }}});
  Interleaved roads({"kit", "nlohmann", "rapidjson", "simdjson"});
  std::chrono::steady_clock::duration kit_freeing{};
  for (auto _ : state) {
    roads.time(0, [&] { benchmark::DoNotOptimize(kit_tree(doc, kit_freeing)); });
    roads.time(1, [&] { benchmark::DoNotOptimize(nlohmann_tree(doc)); });
    roads.time(2, [&] { benchmark::DoNotOptimize(rapidjson_tree(doc)); });
    roads.time(3, [&] {
      simdjson::dom::element root;
      if (dom.parse(padded).get(root)) unreadable("simdjson tree");
      benchmark::DoNotOptimize(simdjson::dom::array(root).size());
    });
  }
  roads.report(state);
  // The goal's ratio, kit over RapidJSON's DOM (the inverse of the counter
  // above), and the document's size.
  state.counters["kit_vs_rapidjson"] = roads.seconds(0) / roads.seconds(2);
  bench::goal(state, "kit_vs_rapidjson", 0.8);
  bench::goal(state, "kit_instructions_vs_rapidjson", 1);
  state.counters["kit_cpu_vs_rapidjson"] = roads.cpu_seconds(0) / roads.cpu_seconds(2);
  // And kit over simdjson's DOM, the project's goal for the tree (the
  // counter "simdjson_vs_kit" above is its inverse).
  state.counters["kit_vs_simdjson_dom"] = roads.seconds(0) / roads.seconds(3);
  bench::goal(state, "kit_vs_simdjson_dom", 2);
  // The building alone against RapidJSON's whole road, and the freeing: both
  // trees take their pieces from a few blocks, so freeing is a few frees
  // and a walk for any piece added in code.
  const double freeing = std::chrono::duration<double>(kit_freeing).count();
  state.counters["kit_free_ms"] = freeing * 1000 / static_cast<double>(state.iterations());
  state.counters["kit_build_vs_rapidjson"] = (roads.seconds(0) - freeing) / roads.seconds(2);
  state.counters["input_bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(Trees)->Apply(compared)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2]);

void Records(benchmark::State& state) {
  const auto& doc = document();
  auto& s = simdjson_state();
  if (kit_records(doc).size() != simdjson_records(s).size()) unreadable("simdjson records");
  bench::count_instructions(state, "Records",
                            {{"kit", [&] { benchmark::DoNotOptimize(kit_records(doc)); }},
                             {"simdjson", [&] { benchmark::DoNotOptimize(simdjson_records(s)); }}});
  Interleaved roads({"kit", "nlohmann", "rapidjson", "simdjson"});
  for (auto _ : state) {
    roads.time(0, [&] { benchmark::DoNotOptimize(kit_records(doc)); });
    roads.time(1, [&] { benchmark::DoNotOptimize(nlohmann_records(doc)); });
    roads.time(2, [&] { benchmark::DoNotOptimize(rapidjson_records(doc)); });
    roads.time(3, [&] { benchmark::DoNotOptimize(simdjson_records(s)); });
  }
  roads.report(state);
  state.SetLabel("the benchmark's own account summaries, no goal; simdjson on demand: " + ondemand_kernel().name +
                 " kernel");
}
BENCHMARK(Records)->Apply(compared);

void RegistryRecords(benchmark::State& state) {
  const auto& doc = registry_of(kSizes[1]);
  const simdjson::padded_string padded(doc);
  simdjson::ondemand::parser parser;
  if (kit_registry_records(doc) != simdjson_registry_records(parser, padded)) unreadable("simdjson registry records");
  bench::count_instructions(
      state, "RegistryRecords",
      {{"kit", [&] { benchmark::DoNotOptimize(kit_registry_records(doc)); }},
       {"simdjson", [&] { benchmark::DoNotOptimize(simdjson_registry_records(parser, padded)); }}});
  Interleaved roads({"kit", "simdjson"});
  for (auto _ : state) {
    roads.time(0, [&] { benchmark::DoNotOptimize(kit_registry_records(doc)); });
    roads.time(1, [&] { benchmark::DoNotOptimize(simdjson_registry_records(parser, padded)); });
  }
  roads.report(state);
  bench::goal(state, "kit_instructions_vs_simdjson", 0.99);
  state.counters["input_bytes"] = static_cast<double>(doc.size());
  state.SetLabel("the service's registry records; simdjson on demand: " + ondemand_kernel().name + " kernel");
}
BENCHMARK(RegistryRecords)->Apply(compared);

// Heap held by each built tree over the input's size (not a timing).
void TreeMemory(benchmark::State& state) {
  const auto& doc = registry_of(state.range(0));
  auto held = [](auto&& build) {
    const std::size_t before = bench::heap_in_use();
    auto tree = build();
    const std::size_t after = bench::heap_in_use();
    benchmark::DoNotOptimize(tree);
    return static_cast<double>(after - before);
  };
  double kit = 0, nlohmann = 0, rapidjson = 0;
  for (auto _ : state) {
    kit = held([&] { return json::parse(doc); });
    nlohmann = held([&] { return nlohmann::json::parse(doc); });
    rapidjson = held([&] {
      auto d = std::make_unique<rapidjson::Document>();
      d->Parse(doc.data(), doc.size());
      return d;
    });
  }
  const double input = static_cast<double>(doc.size());
  state.counters["input_bytes"] = input;
  state.counters["kit_x_input"] = kit / input;
  bench::goal(state, "kit_x_input", 3);
  state.counters["nlohmann_x_input"] = nlohmann / input;
  state.counters["rapidjson_x_input"] = rapidjson / input;
}
BENCHMARK(TreeMemory)->Iterations(3)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2]);

}  // namespace
