#pragma once

// The steps every portable-key command shares after reading its arguments:
// the custody gate, then one custody round trip on the blocking pool, then
// the answer written from the helper's payload.

#include <functional>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/core/secret.hpp"
#include "core/custody/custody_operation.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/custody_client/custody_host_context.hpp"

namespace quillmarsh::desktop {

// What a round trip that ended by an exception gives instead of an answer.
inline constexpr std::string_view kPortableKeyTaskFailed = "Portable key custody task failed.";

// Clears the named arguments' texts when the command ends, whichever way.
class WipeArguments {
 public:
  WipeArguments(const CommandCall& call, std::initializer_list<std::string_view> keys) : call_(call), keys_(keys) {}
  WipeArguments(const WipeArguments&) = delete;
  WipeArguments& operator=(const WipeArguments&) = delete;
  ~WipeArguments() {
    for (auto key : keys_) call_.wipe_argument(key);
  }

 private:
  const CommandCall& call_;
  std::vector<std::string_view> keys_;
};

// The gate of the services; unset, the activation sentence.
Outcome<CustodyHostContext> establish_custody_host_context(const CommandCall& call);

// The round trip on the blocking pool: the helper's payload text, or the
// round trip's sentence. The operation is cleared on every path.
Outcome<SecretString> run_custody_on_blocking_pool(const CommandCall& call,
                                                   custody::PortableCustodyOperation operation);

// A command's own work on the blocking pool, awaited; work that ends by an
// exception gives the custody task's failure sentence. Every portable-key
// and device-transfer command runs its blocking part through this one door.
Outcome<JsonText> run_portable_key_work(const CommandCall& call, std::function<Outcome<JsonText>()> work);

using PayloadAnswer = std::function<Outcome<JsonText>(const SecretString& payload)>;

// Gate, round trip, answer. The gate is asked first; when it refuses, the
// operation is cleared and no helper starts.
Outcome<JsonText> run_custody_command(const CommandCall& call, custody::PortableCustodyOperation operation,
                                      const PayloadAnswer& answer);

}  // namespace quillmarsh::desktop
