#pragma once

// A credential store in memory, for unit tests of code that keeps secrets in
// the system store. Faults can be switched on to reach the callers' failure
// paths: writes that fail, a read-back that differs from what was written,
// deletes that fail, reads that fail.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "quillmarsh/platform/credential_store.hpp"

namespace quillmarsh::platform {

struct CredentialFaults {
  bool fail_write = false;
  bool fail_read = false;
  bool fail_delete = false;
  bool read_back_differs = false;  // reads return the stored text with its last character changed
  // Only entries whose account starts with this are affected (empty: all).
  std::string account_prefix;
};

class InMemoryCredentialStore final : public CredentialStoreClient {
 public:
  CredentialResult<SecretString> get(std::string_view service, std::string_view account) override;
  CredentialResult<void> set(std::string_view service, std::string_view account, std::string_view text) override;
  CredentialResult<void> remove(std::string_view service, std::string_view account) override;

  void set_faults(CredentialFaults faults);
  // Stores a text without any check, as another program might have.
  void put_raw(std::string_view service, std::string_view account, std::string_view text);
  std::optional<std::string> peek(std::string_view service, std::string_view account) const;
  std::size_t size() const;

 private:
  bool faulty(std::string_view account, bool CredentialFaults::*which) const;

  mutable std::mutex lock_;
  CredentialFaults faults_;
  std::map<std::pair<std::string, std::string>, SecretString> entries_;
};

}  // namespace quillmarsh::platform
