// Reads arbitrary bytes as the body of a request that reached the account
// service's pipe from an admitted caller, and answers it as the service
// does: the envelope checked against the pipe's binding, the request run by
// the service's own dispatcher against a real vault in a private folder,
// the reply written. Whatever the bytes: a refused request leaves the vault
// file as it was; an answered one leaves a vault that opens; the reply
// always writes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "account-service/src/operations/service_state.hpp"
#include "account-service/src/pipe_server.hpp"
#include "account-service/tests/vault_fixtures.hpp"
#include "base/random/random.hpp"
#include "base/time/clock.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/scratch_folder.hpp"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::account_service;
using fuzz::check;
namespace td = account_service::testdata;

// The binding the seeds name ("i", "n"), so a seed's envelope is admitted
// and its request reaches the dispatcher.
const PipeBinding kBinding{std::string(kPipeNamePrefix) + "fuzz", "i", "n"};
const LocalApplicationIdentity kCaller{"windows", td::kDesktop, "desk-1", td::kSigner};

struct Service {
  fuzz::ScratchFolder folder;
  ManualClock clock{td::at("2031-05-04T10:20:30Z")};
  DeterministicRandom random{1};
  std::string seed_vault;

  Service() {
    auto keys = td::memory_keys();
    if (!store_vault(location(), td::snapshot_with({td::account("a", true), td::account("b")}), *keys, random)) {
      std::abort();
    }
    seed_vault = folder.snapshot().at("device-account-vault-v3.enc");
  }
  VaultLocation location() const { return {folder.path("device-account-vault-v3.enc"), std::nullopt}; }
};

Service& service() {
  static Service s;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Service& s = service();
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  // Every input starts from the same vault, so a stored change of one input
  // does not steer the next.
  s.folder.clear();
  s.folder.write("device-account-vault-v3.enc",
                 std::span(reinterpret_cast<const std::uint8_t*>(s.seed_vault.data()), s.seed_vault.size()),
                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto opened = open_account_service_state(AccountServiceInputs{
      s.location(), td::memory_keys(), CallerPolicy{"windows", td::kSigner, {td::kDesktop, td::kChatterly}}, {},
      nullptr, {}, &s.clock, &s.random});
  check(opened.has_value());
  auto& state = **opened;

  const auto before = s.folder.snapshot();
  const Dispatcher dispatch = [&](IpcRequest request, const LocalApplicationIdentity& caller) {
    return dispatch_request(state, std::move(request), caller);
  };
  ReplyPlan plan = answer_request_body(body, kBinding, kCaller, dispatch);

  if (std::holds_alternative<AccountServiceError>(plan.outcome)) {
    check(s.folder.snapshot() == before);
  } else {
    auto keys = td::memory_keys();
    check(open_vault(s.location().vaultPath, *keys).has_value());
  }
  const auto reply =
      write_reply(kBinding.installationIdentity, kBinding.serverNonce, plan.requestNonce, plan.outcome);
  check(!reply.empty());
  return 0;
}
