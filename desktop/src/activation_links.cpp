/*
 * Recognises activation links and carrier files among raw arguments and validates them, keeping no
 * state between calls. The sign-in and destination parsers scan a whole argument list, pass over
 * what is not theirs and refuse a second match. A cheap text match picks the sign-in candidates,
 * and the URL parser then checks their structure. Carrier files are picked by extension first and
 * looked up on disk only when opened.
 */
#include "desktop/src/activation_links.hpp"

#include "base/text/identifiers.hpp"
#include "base/text/utf8.hpp"
#include "base/url/url.hpp"
#include "quillmarsh/platform/files.hpp"

namespace quillmarsh::desktop {
namespace {

constexpr std::string_view kSeveralWebSignins = "Several native web sign-in requests were supplied.";
constexpr std::string_view kWebSigninInvalid = "Native web sign-in request is invalid.";
constexpr std::string_view kSeveralDestinations = "Several direct Quillmarsh destinations were supplied.";

constexpr std::string_view kCarrierPathInvalid = "private-object carrier path is invalid";
constexpr std::string_view kCarrierUnavailable = "private-object carrier is unavailable";
constexpr std::string_view kCarrierFileInvalid = "private-object carrier file is invalid";

bool is_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The full check of one web sign-in candidate.
std::optional<std::string> web_signin_request_id(std::string_view link) {
  auto url = Url::parse(link);
  if (!url) return std::nullopt;
  std::string path = url->path();
  // Leading slashes are dropped, so the path "/nws_x" gives "nws_x". A slash further in stays and
  // fails the byte check below.
  std::size_t start = path.find_first_not_of('/');
  std::string id = start == std::string::npos ? std::string() : path.substr(start);
  const bool shape_ok = url->scheme() == "quillmarsh" && url->host() == std::optional<std::string_view>("web-signin") &&
                        !url->query().has_value() && !url->fragment().has_value() && url->username().empty() &&
                        url->password().empty() && !url->port().has_value();
  if (!shape_ok) return std::nullopt;
  // The length includes the four bytes of "nws_", so 24 to 124 bytes must follow it.
  if (id.size() < 28 || id.size() > 128 || !id.starts_with("nws_")) return std::nullopt;
  for (char c : id) {
    if (!is_id_byte(c)) return std::nullopt;
  }
  return id;
}

std::optional<std::string_view> destination_of(std::string_view arg) {
  if (arg == "quillmarsh://keystead") return "Keystead";
  if (arg == "quillmarsh://recovery" || arg == "quillmarsh://backup") return "Recovery";
  return std::nullopt;
}

}  // namespace

Outcome<std::optional<std::string>> parse_native_web_signin_link(Arguments args) {
  std::optional<std::string> accepted;
  for (const std::string& arg : args) {
    if (!is_valid_utf8(arg) || arg.size() < kWebSigninLinkPrefix.size() || !arg.starts_with(kWebSigninLinkPrefix)) {
      continue;
    }
    // Refuses a second candidate before looking at its id, so the same link given twice fails too.
    if (accepted) return fail(std::string(kSeveralWebSignins));
    auto id = web_signin_request_id(arg);
    if (!id) return fail(std::string(kWebSigninInvalid));
    accepted = std::move(id);
  }
  return accepted;
}

Outcome<std::optional<std::string>> parse_direct_destination(Arguments args) {
  std::optional<std::string> accepted;
  for (const std::string& arg : args) {
    if (!is_valid_utf8(arg)) continue;
    auto destination = destination_of(arg);
    if (!destination) continue;
    // Counts links, not meanings: the recovery and backup links together are refused although both
    // give "Recovery".
    if (accepted) return fail(std::string(kSeveralDestinations));
    accepted = std::string(*destination);
  }
  return accepted;
}

// Selects by prefix alone and keeps duplicates; whether an id is well formed is for
// parse_broker_request_link to decide.
std::vector<std::string> collect_broker_request_links(Arguments args) {
  std::vector<std::string> links;
  for (const std::string& arg : args) {
    if (is_valid_utf8(arg) && arg.size() >= kBrokerRequestLinkPrefix.size() &&
        arg.starts_with(kBrokerRequestLinkPrefix)) {
      links.push_back(arg);
    }
  }
  return links;
}

Result<std::string, services::CoreError> parse_broker_request_link(std::string_view link) {
  const services::CoreError malformed(services::CoreErrorKind::BrokerActivationMalformed);
  auto url = Url::parse(link);
  if (!url) return unexpected(malformed);
  if (url->scheme() != "quillmarsh" || url->host() != std::optional<std::string_view>("keystead") ||
      url->query().has_value() || url->fragment().has_value()) {
    return unexpected(malformed);
  }
  auto segments = url->path_segments();
  // The path must be exactly two segments: "/requests/abc" passes on to the id check, while
  // "/requests" and "/requests/abc/x" are refused.
  if (!segments || segments->size() != 2 || (*segments)[0] != "requests" || !is_valid_opaque_id((*segments)[1])) {
    return unexpected(malformed);
  }
  return std::string((*segments)[1]);
}

// Trailing slashes go first, so "/tmp/a.tar.gz/" gives "gz". A name ending in a dot has an empty
// extension, which differs from having none.
std::optional<std::string_view> path_extension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::string_view name = path;
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// The comparison is exact, including case. Only the extension must be valid UTF-8, so a file whose
// other path bytes are not can still be a carrier.
bool is_carrier_candidate(std::string_view arg) {
  auto extension = path_extension(arg);
  return extension && is_valid_utf8(*extension) && *extension == kCarrierExtension;
}

Outcome<std::string> open_private_object_carrier_file(const std::string& path) {
  // The text of the path is judged before the file system is asked, so an unsuitable argument
  // costs no file access.
  if (!platform::is_absolute_path(path) || !is_carrier_candidate(path)) return fail(std::string(kCarrierPathInvalid));
  auto status = platform::file_status(path);
  if (!status) return fail(std::string(kCarrierUnavailable));
  // The bound is inclusive and equals 21 MiB (21 × 1,048,576 bytes); an empty file is refused as
  // well.
  if (status->kind != platform::FileKind::regular || status->size == 0 || status->size > kCarrierMaxBytes) {
    return fail(std::string(kCarrierFileInvalid));
  }
  auto canonical = platform::canonical_path(path);
  if (!canonical) return fail(std::string(kCarrierUnavailable));
  return std::move(*canonical);
}

}  // namespace quillmarsh::desktop
