#pragma once

// A credential store that outlives one process, for tests that run a
// program once per command: the in-memory store's entries, kept in one
// 0600 file between runs (service, account and base64 value per entry).
// The product keeps them in the Secret Service; this stands in for it where
// each profile of a test needs its own store that survives the program.

#include <filesystem>
#include <memory>

#include "base/core/result.hpp"
#include "core/custody/stored_credentials.hpp"

namespace quillmarsh::testing {

// The entries of the file; an absent file is an empty store.
Outcome<std::shared_ptr<custody::StoredCredentialMap>> load_credential_file(const std::filesystem::path& file);
Outcome<void> save_credential_file(const std::filesystem::path& file, custody::StoredCredentialMap& map);

}  // namespace quillmarsh::testing
