#include "core/services/browser.hpp"

#include "quillmarsh/platform/process.hpp"

namespace quillmarsh::services {

Result<void, CoreError> open_https_in_browser(const Url& url) {
  if (url.scheme() != "https" && url.scheme() != "http") {
    return unexpected(CoreError(CoreErrorKind::BrowserAuthorizationRejected));
  }
  if (!platform::open_web_page(url.href())) return unexpected(CoreError(CoreErrorKind::BrowserAuthorizationRejected));
  return {};
}

}  // namespace quillmarsh::services
