#include "core/services/browser.hpp"

#include "quillmarsh/platform/process.hpp"

namespace quillmarsh::services {

Result<void, CoreError> open_https_in_browser(const Url& url) {
  // Only https pages of the services: a plain-http or any other address is
  // never handed to the browser. The address travels as one argument to the
  // opener, never through a shell.
  if (url.scheme() != "https") {
    return unexpected(CoreError(CoreErrorKind::BrowserAuthorizationRejected));
  }
  if (!platform::open_web_page(url.href())) return unexpected(CoreError(CoreErrorKind::BrowserUnavailable));
  return {};
}

}  // namespace quillmarsh::services
