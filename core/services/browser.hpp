#pragma once

// Opening a page of the services in the person's default browser. The call
// hands the address to the system and returns at once.

#include "base/core/result.hpp"
#include "base/url/url.hpp"
#include "core/services/core_error.hpp"

namespace quillmarsh::services {

// https only: anything else is BrowserAuthorizationRejected. A browser that
// cannot be started is BrowserUnavailable.
Result<void, CoreError> open_https_in_browser(const Url& url);

}  // namespace quillmarsh::services
