#pragma once

// The installed service authorities as the account service's installation
// holds them: the authority binding and its two trust-key files, each read
// through the installation record beside the discovered service executable
// and held to the pin that record names. Nothing is cached; every call reads
// the files anew, and reads them a second time at the end so that a file
// replaced while it was being checked is never trusted.

#include <functional>

#include "base/core/result.hpp"
#include "core/account_service/client_discovery.hpp"
#include "core/authority/authority_binding.hpp"

namespace quillmarsh::installation {

// Failures are one sentence: the account-service error's text, "installed
// Account Service root is unavailable", "installed Account Service
// connection and authority record differ", "installed Account Service
// authority changed during verification; retry", the trust-resource
// reader's texts or the authority binding's.
Outcome<authority::InstalledAuthorities> load_installation_authorities();

// The same for a service already discovered. `before_second_read` runs once
// the files are checked and before they are read again (a test's way to
// replace one in between).
Outcome<authority::InstalledAuthorities> load_installation_authorities_at(
    const account_service::AccountServiceLocation& location, const std::function<void()>& before_second_read = {});

}  // namespace quillmarsh::installation
