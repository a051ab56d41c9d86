/*
 * Takes a custody operation through the host gate, onto the blocking pool and back as a command's
 * answer. run_custody_command asks the gate, then hands the operation to
 * run_custody_on_blocking_pool, whose payload goes to the caller's answer function. Whoever holds
 * the operation at a given moment has to clear it, including when no helper runs.
 */
#include "desktop/src/portable_keys/portable_key_command_support.hpp"

#include "desktop/src/desktop_services.hpp"
#include "desktop/src/custody_client/portable_custody_client.hpp"

namespace quillmarsh::desktop {

Outcome<CustodyHostContext> establish_custody_host_context(const CommandCall& call) {
  const auto& gate = call.services().custody_host_context;
  if (!gate) return fail(std::string(kFinishProtectedKeysteadActivation));
  return gate();
}

Outcome<SecretString> run_custody_on_blocking_pool(const CommandCall& call,
                                                   custody::PortableCustodyOperation operation) {
  // Shared so that the pool job and the guard below refer to one object: the guard clears that
  // very operation even if the job throws.
  auto shared = std::make_shared<custody::PortableCustodyOperation>(std::move(operation));
  struct Clear {
    std::shared_ptr<custody::PortableCustodyOperation> operation;
    ~Clear() { custody::zeroize_portable_custody_operation(*operation); }
  } clear{shared};
  return run_blocking<SecretString>(
      *call.services().blocking,
      [shared]() -> Outcome<SecretString> { return run_portable_custody_operation(std::move(*shared)); },
      kPortableKeyTaskFailed);
}

Outcome<JsonText> run_portable_key_work(const CommandCall& call, std::function<Outcome<JsonText>()> work) {
  return run_blocking<JsonText>(*call.services().blocking, std::move(work), kPortableKeyTaskFailed);
}

Outcome<JsonText> run_custody_command(const CommandCall& call, custody::PortableCustodyOperation operation,
                                      const PayloadAnswer& answer) {
  auto context = establish_custody_host_context(call);
  if (!context) {
    // The pool function's guard does not exist yet on this path, so the clearing is done by hand.
    custody::zeroize_portable_custody_operation(operation);
    return unexpected(context.error());
  }
  auto payload = run_custody_on_blocking_pool(call, std::move(operation));
  if (!payload) return unexpected(payload.error());
  return answer(*payload);
}

}  // namespace quillmarsh::desktop
