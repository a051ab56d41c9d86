// The device-account vault at its bounds (32 accounts, 256 requests and
// deliveries, 512 audit entries), like with like, in one run:
//
// - OpenValidateStore against the same plaintext sealed and written durably
//   once ("durable_write"), and against the floor a store cannot go below:
//   sealing it and making the two flushed writes a store needs, the backup
//   and the vault ("two_durable_writes"). Beside it, the same bytes' work
//   without the vault's checks ("unchecked_open_store"): reading the file,
//   opening the seal, the kit reading the text into the same records,
//   writing them back into reserved room, sealing, and the two flushed
//   writes. What lies between that and open_validate_store is the checks;
//   what lies between the two writes and it is reading and writing JSON.
//   And the open of that road alone ("open"), held against the same floor.
// - Phases against a plain AES-256-GCM seal of the plaintext: opening (read,
//   decrypt, read the records, validate, keep the text as the service does),
//   reading the decrypted text alone, validating, writing the text (into
//   room for the largest vault, as the store does), the whole store, and a
//   copy of the whole snapshot
//   ("snapshot_copy": what the reconciliation of pending bootstraps takes to
//   learn whether it changed anything; a change the service commits keeps
//   no copy, since it rolls a failed store back from the text last stored).
//
// - Changes: what the vault does for one change the service commits
//   ("select_account" on a vault like the service's after many changes: 8
//   accounts, 512 audit entries), the selection moved, an audit entry added
//   and the oldest dropped, then the store through the file the last store
//   left ("vault_change"), against the floor of two durable writes of that
//   vault's sealed bytes ("change_floor"): "vault_change_vs_change_floor" on
//   the clock (goal at most 1.3), and each road's instructions (callgrind)
//   alone, since the floor's work is the kernel's. The same change on the
//   vault at its bounds
//   (the open's vault) against its own floor: "full_vault_change_vs_
//   full_change_floor" (goal at most 1.3, as for the smaller vault).
//
// - FirstChanges: the first change after a start, on both vaults: the
//   file the last change left opened as the service's start opens it (not
//   timed), the opened text placed as the start then does before any
//   request ("full_prepare", timed on its own), then the same change stored
//   through what that left, against the same floors: the road the service
//   runs ("prepared_first_change_vs_change_floor",
//   "full_prepared_first_change_vs_full_change_floor"; goal at most 1.3
//   each). The same without the preparation, every member written anew, is
//   printed beside it ("first_change_vs_change_floor",
//   "full_first_change_vs_full_change_floor"; no goal: the service never
//   runs it), and so is the preparation over the floor.
//
// - StartOpen: the start's open of the vault at its bounds against the same
//   open without the checks ("start_open_vs_unchecked_open"; goal at most
//   1.2), on the clock and in instructions.
// - Start: the start's work on that vault as the service runs it, the open
//   and then the placing of the text it opened (written once as the store
//   writes it and compared with the opened text), against the same work
//   without the checks: the unchecked open and the records written into
//   room for the largest vault ("start_vs_unchecked_start"; goal at most
//   1.2), on the clock and in instructions; each road then makes the first
//   store's rooms, the start as the service does, the other as plain
//   memory filled by plain copies.
//
// - The service's handler of that change: "select_account" through
//   dispatch_request on a service state over the same kind of vault, as the
//   service runs it once a request is read and its caller verified (the
//   caller's policy and logical identity, the request's time, the handler,
//   the audited commit and its store), against the vault's own change
//   ("select_account_handler_vs_vault_change", clock and instructions): what
//   the dispatch adds to the store.
//   The same on the vault at its bounds against that vault's change
//   ("full_select_account_handler_vs_full_vault_change", FullHandler).
//
// - The processor's part of that change on the clock, with no disk in it,
//   against a plain seal of the change's text ("change_seal"): writing the
//   text as the store does, the entries it shares with the text before
//   copied from there ("change_text"), and validating it, the entries
//   checked before passed over ("change_validate").
//
// Counters: "<road>_ms" per iteration and "<road>_vs_<baseline>"; the floor
// is "two_durable_writes_vs_durable_write", and how far above it the store is
// "open_validate_store_vs_floor" (clock; printed, not a goal: the service
// runs this road only at a legacy migration, once per installation) and
// "..._cpu_vs_floor"; how far it is above the unchecked work,
// "open_validate_store_vs_unchecked" (clock) and "..._cpu_vs_unchecked";
// the open alone over the floor, "open_vs_floor" and "open_cpu_vs_floor". The
// label repeats the three ratios over one durable write in words. The open,
// validation and store are CPU-bound apart from the flushes: callgrind counts
// the instructions of the store and of the roads it is held against
// ("open_validate_store_instructions_vs_unchecked_open_store"; the floor's
// count is printed alone, since its work is the kernel's, which callgrind
// does not see). A change is held against its floor on the
// clock, "vault_change_vs_change_floor" (goal at most 1.3, as through the
// service). Each goal is printed beside its ratio ("<ratio>_goal"); the
// clock's ratios hold the disk's flushes, so what they reach depends on the
// disk as much as on the code: "durable_write_ms" says which disk it was.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <span>

#include "account-service/src/operations/service_state.hpp"
#include "account-service/src/vault/vault_file.hpp"
#include "base/crypto/aead.hpp"
#include "base/json/reader.hpp"
#include "base/random/random.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "bench/instructions.hpp"
#include "bench/interleaved.hpp"
#include "bench/vault_bounds.hpp"
#include "quillmarsh/platform/files.hpp"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::account_service;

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
  bench::fill_bootstrap_bounds(s, "enr-desk", "desk-1", kTime, "2031-05-04T10:05:00Z");
  s.revision = 4096;
  bench::fill_audit_history(s, kTime);
  return s;
}

// A vault as the service holds it after many changes: a few accounts, the
// audit history full.
VaultSnapshot change_snapshot() {
  VaultSnapshot s = empty_vault_snapshot();
  for (int i = 0; i < 8; ++i) {
    auto a = bench_account(i);
    s.accountSyncRevisions[a.deviceAccountId] = 7;
    s.accounts[a.deviceAccountId] = std::move(a);
  }
  s.revision = 4096;
  for (std::uint64_t n = 4096 - 511; n <= 4096; ++n) {
    s.audit.push_back(AuditEvent{n, "account_selected", "dav_abcdefghijklmnop", "com.tarnwick.desktop.quillmarsh", kTime});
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

  Bytes plain_seal() {
    std::uint8_t nonce[12];
    random.fill(nonce);
    auto sealed = crypto::aes256_gcm_seal(*keys.key, nonce, {},
                                          {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    if (!sealed) std::abort();
    return std::move(*sealed);
  }

  // The plaintext sealed and written durably `writes` times.
  void sealed_durable_writes(int writes) {
    const Bytes sealed = plain_seal();
    for (int i = 0; i < writes; ++i) {
      const std::string target = (dir / ("plain-" + std::to_string(i))).string();
      if (!platform::write_file_durably(target, sealed)) std::abort();
    }
  }

  // The file of this vault read once, its seal opened into the text it is
  // read from, and the text read into the records with none of the checks
  // (the text cleared): the file's bytes and the records.
  auto unchecked_read() {
    auto bytes = platform::read_file(location.vaultPath, kMaxVaultFileBytes);
    if (!bytes || bytes->size() < kMinVaultFileBytes) std::abort();
    const auto sealed_part = std::span<const std::uint8_t>(*bytes).subspan(kVaultHeaderBytes);
    const std::size_t size = sealed_part.size() - crypto::aes256_gcm_tag_size;
    std::string plaintext;
    bool opened = false;
    plaintext.resize_and_overwrite(size, [&](char* p, std::size_t) {
      opened = crypto::aes256_gcm_open_into(
                   *keys.key, std::span<const std::uint8_t>(*bytes).subspan(7, crypto::aes256_gcm_nonce_size),
                   {reinterpret_cast<const std::uint8_t*>(kVaultAssociatedData.data()), kVaultAssociatedData.size()},
                   sealed_part, {reinterpret_cast<std::uint8_t*>(p), size})
                   .has_value();
      return opened ? size : 0;
    });
    if (!opened) std::abort();
    auto records = json::read_text(kVaultSnapshot, plaintext);
    secure_clear(plaintext.data(), plaintext.size());
    if (!records) std::abort();
    return std::pair(std::move(*bytes), std::move(*records));
  }

  // The open of this vault with none of the checks, both let go as the open
  // lets go what a start replaces.
  void unchecked_open() {
    auto [bytes, records] = unchecked_read();
    benchmark::DoNotOptimize(records.revision);
  }

  // One open and one store of this vault with none of the checks: the file
  // read once, the seal opened (into the text it is read from, as the open
  // keeps it), the text read into the records and written back, sealed, and
  // the backup and the vault written durably.
  void unchecked_open_store() {
    auto [bytes, records] = unchecked_read();
    std::string written;
    written.reserve(kMaxVaultFileBytes);
    serialize_vault_snapshot(records, written);
    auto sealed = seal_vault_bytes(
        {reinterpret_cast<const std::uint8_t*>(written.data()), written.size()}, *keys.key, random);
    secure_clear(written.data(), written.size());
    if (!sealed || !platform::write_file_durably((dir / "unchecked.backup").string(), bytes) ||
        !platform::write_file_durably((dir / "unchecked").string(), *sealed)) {
      std::abort();
    }
  }

  // One change as the service commits it: the snapshot changed in place,
  // stored through the file the last store left; and its floor, that
  // vault's last sealed bytes written durably twice.
  struct ChangeRoad {
    ChangeRoad(Fixture& fixture, std::string in, VaultSnapshot start)
        : f(fixture), folder(std::move(in)), changing(std::move(start)) {}
    Fixture& f;
    std::string folder;
    VaultSnapshot changing;
    VaultLocation location;
    SeenVaultFile seen;
    int turn = 0;
    void change() {
      if (location.vaultPath.empty()) {
        location.vaultPath = (f.dir / folder / "device-account-vault-v3.enc").string();
        if (!f.open_or_store(location, changing, seen)) std::abort();
      }
      const std::string chosen = "account-" + std::to_string(turn++ % 8);
      // As the service's selection does: only the accounts whose flags
      // change become new objects.
      for (auto& [key, a] : changing.accounts) {
        const bool now_chosen = key == chosen;
        if (a->selected == now_chosen && a->defaultAccount == now_chosen) continue;
        a.change([now_chosen](DeviceAccountRecord& r) {
          r.selected = now_chosen;
          r.defaultAccount = now_chosen;
        });
      }
      ++changing.revision;
      changing.audit.push_back(AuditEvent{changing.revision, "account_selected", "dav_abcdefghijklmnop",
                                          "com.tarnwick.desktop.quillmarsh", kTime});
      changing.audit.erase(changing.audit.begin(), changing.audit.begin() + 1);
      if (!store_vault(location, changing, f.keys, f.random, &seen)) std::abort();
    }
    // The start's open of the file the last change left, as the service
    // opens it: the next change is the first after a start.
    void reopen() {
      if (location.vaultPath.empty()) change();
      SeenVaultFile fresh;
      auto opened = open_vault(location.vaultPath, f.keys, &fresh);
      if (!opened) std::abort();
      changing = std::move(*opened);
      seen = std::move(fresh);
    }
    // What the service's start does once the vault is open, before any
    // request: the text opened placed, being the writer's own here, and the
    // first store's rooms made.
    void prepare() {
      if (!place_opened_text(changing, seen)) std::abort();
      make_store_rooms(seen);
    }
    // The first change after a start without that preparation (every
    // member written anew), and with it, as the service runs it.
    void first_change() {
      reopen();
      change();
    }
    void prepared_first_change() {
      reopen();
      prepare();
      change();
    }
    void floor() {
      if (location.vaultPath.empty()) change();
      auto bytes = platform::read_file(location.vaultPath, kMaxVaultFileBytes);
      if (!bytes) std::abort();
      for (int i = 0; i < 2; ++i) {
        const std::string target = (f.dir / folder / ("floor-" + std::to_string(i))).string();
        if (!platform::write_file_durably(target, *bytes)) std::abort();
      }
    }
  };
  bool open_or_store(const VaultLocation& at, const VaultSnapshot& s, SeenVaultFile& seen) {
    if (!store_vault(at, s, keys, random)) return false;
    auto opened = open_vault(at.vaultPath, keys, &seen);
    return opened && *opened == s;
  }
  // The service's vault after many changes, and the full one.
  ChangeRoad changes{*this, "change", change_snapshot()};
  ChangeRoad full_changes{*this, "full-change", full_snapshot()};
  void vault_change() { changes.change(); }
  void change_floor() { changes.floor(); }

  // The service's state over a vault like the change's, and its handler of
  // one selection, as the service calls it for the desktop.
  std::unique_ptr<AccountServiceState> service;
  ManualClock clock{*parse_rfc3339(kTime)};
  DeterministicRandom service_random{9};
  const LocalApplicationIdentity desktop{"windows", "com.tarnwick.desktop.quillmarsh", "desk-1",
                                         "quillmarsh-local-installation-v1"};
  int handler_turn = 0;
  std::unique_ptr<AccountServiceState> open_service(const std::string& folder, const VaultSnapshot& start) {
    VaultLocation at{(dir / folder / "device-account-vault-v3.enc").string(), std::nullopt};
    auto k = std::make_unique<MemoryVaultKeyProvider>();
    k->key = keys.key;
    if (!store_vault(at, start, *k, service_random)) std::abort();
    AccountServiceInputs in{std::move(at),
                            std::move(k),
                            CallerPolicy{desktop.platform, desktop.signerIdentity, {desktop.applicationId}},
                            {},
                            nullptr,
                            {},
                            &clock,
                            &service_random};
    auto opened = open_account_service_state(std::move(in));
    if (!opened) std::abort();
    return std::move(*opened);
  }
  void select_account_handler() {
    if (!service) service = open_service("handler", change_snapshot());
    auto changed = dispatch_request(*service, SelectAccount{"account-" + std::to_string(handler_turn++ % 8), kTime},
                                    desktop);
    if (!changed) std::abort();
  }
  // The same on the vault at its bounds.
  std::unique_ptr<AccountServiceState> full_service;
  int full_handler_turn = 0;
  void full_select_account_handler() {
    if (!full_service) full_service = open_service("full-handler", full_snapshot());
    auto changed = dispatch_request(
        *full_service, SelectAccount{"account-" + std::to_string(full_handler_turn++ % 8), kTime}, desktop);
    if (!changed) std::abort();
  }

  // The text of each change as the store writes it, from the text before.
  VaultSnapshot text_changing = change_snapshot();
  std::string change_before;
  AuditTextSpans change_before_spans;
  std::string change_text_room;
  AuditTextSpans change_spans;
  MemberTexts change_before_members;
  MemberTexts change_members;
  void change_text() {
    ++text_changing.revision;
    text_changing.audit.push_back(AuditEvent{text_changing.revision, "account_selected", "dav_abcdefghijklmnop",
                                             "com.tarnwick.desktop.quillmarsh", kTime});
    text_changing.audit.erase(text_changing.audit.begin(), text_changing.audit.begin() + 1);
    change_text_room.clear();
    serialize_vault_snapshot(text_changing, change_text_room, change_before, change_before_spans, change_spans,
                             &change_before_members, &change_members);
    std::swap(change_before, change_text_room);
    std::swap(change_before_spans, change_spans);
    std::swap(change_before_members, change_members);
  }

  // The start as the service runs it: the open, then the text it opened
  // placed (written once as the store writes it, compared with the opened
  // text byte for byte, each member's place kept), then the rooms of the
  // first store made.
  void start() {
    SeenVaultFile seen;
    auto opened = open_vault(location.vaultPath, keys, &seen);
    if (!opened || !place_opened_text(*opened, seen)) std::abort();
    make_store_rooms(seen);
  }
  // The same work without the checks: the unchecked open, then the records
  // written into room for the largest vault, as the place writes them, then
  // the same rooms as plain memory of their size and alignment, filled by
  // plain copies: the file's bytes in three (the bytes read, the room
  // sealed into and the room read back into), the text in a fourth.
  void unchecked_start() {
    auto [bytes, records] = unchecked_read();
    std::string written;
    written.reserve(kMaxVaultFileBytes);
    serialize_vault_snapshot(records, written);
    struct Freed {
      void operator()(std::uint8_t* p) const { ::operator delete(p, std::align_val_t{4096}); }
    };
    const auto room = [](std::span<const std::uint8_t> fill) {
      std::unique_ptr<std::uint8_t, Freed> made(
          static_cast<std::uint8_t*>(::operator new(kMaxVaultFileBytes, std::align_val_t{4096})));
      std::memcpy(made.get(), fill.data(), fill.size());
      return made;
    };
    const auto file = room(bytes), sealed = room(bytes), read_back = room(bytes);
    benchmark::DoNotOptimize(file.get());
    benchmark::DoNotOptimize(sealed.get());
    benchmark::DoNotOptimize(read_back.get());
    std::string opened_text;
    opened_text.reserve(kMaxVaultFileBytes);
    opened_text.assign(written);
    secure_clear(opened_text.data(), opened_text.size());
    secure_clear(written.data(), written.size());
  }

  // The open of that road, with no store after it.
  void open_alone() {
    SeenVaultFile seen;
    if (!open_vault(location.vaultPath, keys, &seen)) std::abort();
  }

  // As the service does: the store knows the file the open read.
  void open_validate_store() {
    SeenVaultFile seen;
    auto opened = open_vault(location.vaultPath, keys, &seen);
    if (!opened || !store_vault(location, *opened, keys, random, &seen)) std::abort();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void OpenValidateStore(benchmark::State& state) {
  auto& f = fixture();
  // The user-space work of each road (the flushes' waiting is the disk's).
  bench::count_instructions(state, "OpenValidateStore",
                            {{"open_validate_store", [&] { f.open_validate_store(); }},
                             {"unchecked_open_store", [&] { f.unchecked_open_store(); }},
                             {"two_durable_writes", [&] { f.sealed_durable_writes(2); }, false}});
  bench::Interleaved roads(
      {"durable_write", "two_durable_writes", "unchecked_open_store", "open_validate_store", "open"});
  for (auto _ : state) {
    roads.time(0, [&] { f.sealed_durable_writes(1); });
    roads.time(1, [&] { f.sealed_durable_writes(2); });
    roads.time(2, [&] { f.unchecked_open_store(); });
    roads.time(3, [&] { f.open_validate_store(); });
    roads.time(4, [&] { f.open_alone(); });
  }
  roads.report(state);
  // The open alone (read, decrypt, read the records, validate, keep what it
  // read) over the floor.
  state.counters["open_vs_floor"] = roads.seconds(4) / roads.seconds(1);
  state.counters["open_cpu_vs_floor"] = roads.cpu_seconds(4) / roads.cpu_seconds(1);
  // Beside the ratio and its floor ("two_durable_writes_vs_durable_write"):
  // how far the store is above the two writes it cannot do without, and
  // above the same work without the checks, on the clock and in CPU time.
  // Printed, not a goal: the service runs this road only at a legacy
  // migration, once per installation.
  state.counters["open_validate_store_vs_floor"] = roads.seconds(3) / roads.seconds(1);
  state.counters["open_validate_store_cpu_vs_floor"] = roads.cpu_seconds(3) / roads.cpu_seconds(1);
  state.counters["open_validate_store_vs_unchecked"] = roads.seconds(3) / roads.seconds(2);
  state.counters["open_validate_store_cpu_vs_unchecked"] = roads.cpu_seconds(3) / roads.cpu_seconds(2);
  state.counters["plaintext_bytes"] = static_cast<double>(f.text.size());
  char label[200];
  std::snprintf(label, sizeof label,
                "over one durable write: floor (two flushed writes) %.2fx, without the checks %.2fx, "
                "open+validate+store %.2fx",
                roads.seconds(1) / roads.seconds(0), roads.seconds(2) / roads.seconds(0),
                roads.seconds(3) / roads.seconds(0));
  state.SetLabel(label);
}
BENCHMARK(OpenValidateStore)->Apply(bench::compared);

// Times a road against its floor, the two in turn at every iteration, and
// reports both (bench::Interleaved).
struct Road {
  std::string name;
  std::function<void()> run;
};
bench::Interleaved against_floor(benchmark::State& state, const Road& floor, const Road& road) {
  bench::Interleaved roads({floor.name, road.name});
  for (auto _ : state) {
    roads.time(0, floor.run);
    roads.time(1, road.run);
  }
  roads.report(state);
  return roads;
}

void Changes(benchmark::State& state) {
  auto& f = fixture();
  bench::count_instructions(state, "Changes",
                            {{"vault_change", [&] { f.vault_change(); }},
                             {"change_floor", [&] { f.change_floor(); }, false}});
  const auto roads = against_floor(state, {"change_floor", [&] { f.change_floor(); }},
                                   {"vault_change", [&] { f.vault_change(); }});
  bench::goal(state, "vault_change_vs_change_floor", 1.3);
  state.counters["vault_change_cpu_vs_change_floor"] = roads.cpu_seconds(1) / roads.cpu_seconds(0);
}
BENCHMARK(Changes)->Apply(bench::compared);

// The same change on the vault at its bounds, the open's vault.
void FullVaultChanges(benchmark::State& state) {
  auto& f = fixture();
  bench::count_instructions(state, "FullVaultChanges",
                            {{"full_vault_change", [&] { f.full_changes.change(); }},
                             {"full_change_floor", [&] { f.full_changes.floor(); }, false}});
  const auto roads = against_floor(state, {"full_change_floor", [&] { f.full_changes.floor(); }},
                                   {"full_vault_change", [&] { f.full_changes.change(); }});
  bench::goal(state, "full_vault_change_vs_full_change_floor", 1.3);
  state.counters["full_vault_change_cpu_vs_full_change_floor"] = roads.cpu_seconds(1) / roads.cpu_seconds(0);
}
BENCHMARK(FullVaultChanges)->Apply(bench::compared);

// The first change after a start, on the service's vault after many changes
// and on the vault at its bounds: the open (not timed) leaves what it read
// and checked, the start's preparation places the text it opened (timed on
// the vault at its bounds, not part of the change), and the change is
// stored through that, each against its own floor; beside it, the same
// change without the preparation. The counted roads include the open; "first_change_store_
// instructions" is the store alone (the count of the road less that of its
// open).
void FirstChanges(benchmark::State& state) {
  auto& f = fixture();
  bench::count_instructions(state, "FirstChanges",
                            {{"first_change", [&] { f.changes.first_change(); }},
                             {"reopen", [&] { f.changes.reopen(); }},
                             {"full_first_change", [&] { f.full_changes.first_change(); }},
                             {"full_reopen", [&] { f.full_changes.reopen(); }},
                             {"full_prepared_first_change", [&] { f.full_changes.prepared_first_change(); }},
                             {"full_reopen_prepare", [&] {
                                f.full_changes.reopen();
                                f.full_changes.prepare();
                              }},
                             {"change_floor", [&] { f.changes.floor(); }, false},
                             {"full_change_floor", [&] { f.full_changes.floor(); }, false}});
  if (state.counters.contains("first_change_instructions")) {
    state.counters["first_change_store_instructions"] =
        state.counters["first_change_instructions"] - state.counters["reopen_instructions"];
    state.counters["full_first_change_store_instructions"] =
        state.counters["full_first_change_instructions"] - state.counters["full_reopen_instructions"];
    state.counters["full_prepared_first_change_store_instructions"] =
        state.counters["full_prepared_first_change_instructions"] -
        state.counters["full_reopen_prepare_instructions"];
    state.counters["full_prepare_instructions"] =
        state.counters["full_reopen_prepare_instructions"] - state.counters["full_reopen_instructions"];
    // Only the first road's ratios are made: these are not of it.
    for (const char* other : {"reopen", "full_first_change", "full_reopen", "full_prepared_first_change",
                              "full_reopen_prepare"}) {
      state.counters.erase(std::string("first_change_instructions_vs_") + other);
    }
  }
  bench::Interleaved roads({"change_floor", "first_change", "full_change_floor", "full_first_change",
                            "prepared_first_change", "full_prepare", "full_prepared_first_change"});
  for (auto _ : state) {
    roads.time(0, [&] { f.changes.floor(); });
    f.changes.reopen();
    roads.time(1, [&] { f.changes.change(); });
    roads.time(2, [&] { f.full_changes.floor(); });
    f.full_changes.reopen();
    roads.time(3, [&] { f.full_changes.change(); });
    f.changes.reopen();
    f.changes.prepare();
    roads.time(4, [&] { f.changes.change(); });
    f.full_changes.reopen();
    roads.time(5, [&] { f.full_changes.prepare(); });
    roads.time(6, [&] { f.full_changes.change(); });
  }
  roads.report(state);
  // The road the service runs: its start prepares once the vault is open,
  // before any request, so its first change is the prepared one (goal).
  state.counters["prepared_first_change_vs_change_floor"] = roads.seconds(4) / roads.seconds(0);
  bench::goal(state, "prepared_first_change_vs_change_floor", 1.3);
  state.counters["full_prepared_first_change_vs_full_change_floor"] = roads.seconds(6) / roads.seconds(2);
  bench::goal(state, "full_prepared_first_change_vs_full_change_floor", 1.3);
  state.counters["full_prepared_first_change_cpu_vs_full_change_floor"] = roads.cpu_seconds(6) / roads.cpu_seconds(2);
  // The same without the preparation (printed, not a goal: the service
  // never runs it), and the preparation itself, part of the start.
  state.counters["first_change_vs_change_floor"] = roads.seconds(1) / roads.seconds(0);
  state.counters["full_first_change_vs_full_change_floor"] = roads.seconds(3) / roads.seconds(2);
  state.counters["full_first_change_cpu_vs_full_change_floor"] = roads.cpu_seconds(3) / roads.cpu_seconds(2);
  state.counters["full_prepare_vs_full_change_floor"] = roads.seconds(5) / roads.seconds(2);
  // Of the others, only the ratios over the first road's floor stand.
  for (const char* other :
       {"full_change_floor_vs_change_floor", "full_first_change_vs_change_floor", "full_change_floor_cpu_vs_change_floor",
        "full_first_change_cpu_vs_change_floor", "full_prepare_vs_change_floor", "full_prepare_cpu_vs_change_floor",
        "full_prepared_first_change_vs_change_floor", "full_prepared_first_change_cpu_vs_change_floor"}) {
    state.counters.erase(other);
  }
}
BENCHMARK(FirstChanges)->Apply(bench::compared);

// The start's open, as the service's start opens the vault at its bounds
// (read, decrypt, read the records, validate, keep what it read and
// checked), against the same open without the checks: the file read, the
// seal opened into the text, the kit reading the text into the same records
// ("unchecked_open"; goal at most 1.2). Both CPU-bound apart from the read.
void StartOpen(benchmark::State& state) {
  auto& f = fixture();
  bench::count_instructions(state, "StartOpen",
                            {{"start_open", [&] { f.open_alone(); }}, {"unchecked_open", [&] { f.unchecked_open(); }}});
  against_floor(state, {"unchecked_open", [&] { f.unchecked_open(); }}, {"start_open", [&] { f.open_alone(); }});
  bench::goal(state, "start_open_vs_unchecked_open", 1.2);
  bench::goal(state, "start_open_instructions_vs_unchecked_open", 1.2);
}
BENCHMARK(StartOpen)->Apply(bench::compared);

// The start's work on the vault at its bounds as the service runs it, the
// open and then the placing of the text it opened, against the same work
// without the checks: the unchecked open and the records written into room
// for the largest vault ("start_vs_unchecked_start"; goal at most 1.2), on
// the clock and in instructions. Both make the first store's rooms after
// it, the start as the service makes them and the unchecked work as plain
// memory filled by plain copies: fresh memory from the system, which checks
// nothing, and whose copies a byte at a time would otherwise go unseen.
void Start(benchmark::State& state) {
  auto& f = fixture();
  bench::count_instructions(state, "Start",
                            {{"start", [&] { f.start(); }}, {"unchecked_start", [&] { f.unchecked_start(); }}});
  against_floor(state, {"unchecked_start", [&] { f.unchecked_start(); }}, {"start", [&] { f.start(); }});
  bench::goal(state, "start_vs_unchecked_start", 1.2);
  bench::goal(state, "start_instructions_vs_unchecked_start", 1.2);
}
BENCHMARK(Start)->Apply(bench::compared);

void Handler(benchmark::State& state) {
  auto& f = fixture();
  bench::count_instructions(state, "Handler",
                            {{"select_account_handler", [&] { f.select_account_handler(); }},
                             {"vault_change", [&] { f.vault_change(); }}});
  against_floor(state, {"vault_change", [&] { f.vault_change(); }},
                {"select_account_handler", [&] { f.select_account_handler(); }});
}
BENCHMARK(Handler)->Apply(bench::compared);

// The same on the vault at its bounds, against that vault's own change.
void FullHandler(benchmark::State& state) {
  auto& f = fixture();
  bench::count_instructions(state, "FullHandler",
                            {{"full_select_account_handler", [&] { f.full_select_account_handler(); }},
                             {"full_vault_change", [&] { f.full_changes.change(); }}});
  against_floor(state, {"full_vault_change", [&] { f.full_changes.change(); }},
                {"full_select_account_handler", [&] { f.full_select_account_handler(); }});
}
BENCHMARK(FullHandler)->Apply(bench::compared);

void ChangePhases(benchmark::State& state) {
  auto& f = fixture();
  f.change_before.reserve(kMaxVaultFileBytes);
  f.change_text_room.reserve(kMaxVaultFileBytes);
  f.change_text();
  bench::Interleaved roads({"change_seal", "change_text", "change_validate"});
  for (auto _ : state) {
    roads.time(0, [&] {
      std::uint8_t nonce[12];
      f.random.fill(nonce);
      benchmark::DoNotOptimize(crypto::aes256_gcm_seal(
          *f.keys.key, nonce, {},
          {reinterpret_cast<const std::uint8_t*>(f.change_before.data()), f.change_before.size()}));
    });
    roads.time(1, [&] { f.change_text(); });
    // As the store validates it: the entries of the text before it checked.
    roads.time(2, [&] {
      benchmark::DoNotOptimize(validate_vault_snapshot(f.text_changing, f.change_spans.stamps));
    });
  }
  roads.report(state);
}
BENCHMARK(ChangePhases)->Apply(bench::compared)->Unit(benchmark::kMicrosecond);

void Phases(benchmark::State& state) {
  auto& f = fixture();
  bench::Interleaved roads({"plain_seal", "open", "read_text", "validate", "serialize", "store", "snapshot_copy"});
  // The text is written as the store writes it: into room for the largest
  // vault, so that no growth of the string is timed.
  std::string text;
  text.reserve(kMaxVaultFileBytes);
  VaultSnapshot copied = f.snapshot;
  for (auto _ : state) {
    roads.time(0, [&] { benchmark::DoNotOptimize(f.plain_seal()); });
    roads.time(1, [&] {
      // Keeping what it read, as the service's open does.
      SeenVaultFile seen;
      benchmark::DoNotOptimize(open_vault(f.location.vaultPath, f.keys, &seen));
    });
    roads.time(2, [&] { benchmark::DoNotOptimize(read_vault_plaintext(f.text)); });
    roads.time(3, [&] { benchmark::DoNotOptimize(validate_vault_snapshot(f.snapshot)); });
    roads.time(4, [&] {
      text.clear();
      serialize_vault_snapshot(f.snapshot, text);
      benchmark::DoNotOptimize(text.data());
    });
    roads.time(5, [&] {
      if (!store_vault(f.location, f.snapshot, f.keys, f.random)) std::abort();
    });
    roads.time(6, [&] {
      // Assigned over the last one.
      copied = f.snapshot;
      benchmark::DoNotOptimize(copied.revision);
    });
  }
  roads.report(state);
}
BENCHMARK(Phases)->Apply(bench::compared);

}  // namespace
