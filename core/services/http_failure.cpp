#include "core/services/http_failure.hpp"

#include <utility>

namespace quillmarsh::services {
namespace {

struct ReasonPhrase {
  std::uint16_t code;
  std::string_view phrase;
};

// The registered status codes with the reason phrases of the HTTP
// semantics standard; codes marked unused there (306, 418) have none.
constexpr ReasonPhrase kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

std::string_view kind_phrase(HttpFailureKind kind) {
  switch (kind) {
    case HttpFailureKind::Builder: return "builder error";
    case HttpFailureKind::Request: return "error sending request";
    case HttpFailureKind::Body: return "request or response body error";
    case HttpFailureKind::Decode: return "error decoding response body";
    case HttpFailureKind::Redirect: return "error following redirect";
    case HttpFailureKind::Upgrade: return "error upgrading connection";
    case HttpFailureKind::Status: break;
  }
  return "";
}

}  // namespace

HttpFailure::HttpFailure(HttpFailureKind kind, HttpFailureCause cause, std::string url)
    : kind_(kind), cause_(cause), url_(redact_url_credentials(url)) {}

HttpFailure HttpFailure::for_status(std::uint16_t status, std::string url) {
  HttpFailure failure(HttpFailureKind::Status, HttpFailureCause::StatusRefused, std::move(url));
  failure.status_ = status;
  return failure;
}

std::string HttpFailure::text() const {
  std::string out;
  if (kind_ == HttpFailureKind::Status) {
    out = status_ >= 400 && status_ <= 499 ? "HTTP status client error (" : "HTTP status server error (";
    out += http_status_text(status_);
    out += ')';
  } else {
    out = kind_phrase(kind_);
  }
  if (!url_.empty()) {
    out += " for url (";
    out += url_;
    out += ')';
  }
  return out;
}

std::optional<std::string_view> http_reason_phrase(std::uint16_t status) noexcept {
  for (const auto& entry : kReasonPhrases) {
    if (entry.code == status) return entry.phrase;
  }
  return std::nullopt;
}

std::string http_status_text(std::uint16_t status) {
  std::string out = std::to_string(status);
  out += ' ';
  if (auto phrase = http_reason_phrase(status)) {
    out += *phrase;
  } else {
    out += "<unknown status code>";
  }
  return out;
}

std::string redact_url_credentials(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto authority_begin = scheme_end + 3;
  auto authority_end = url.find_first_of("/?#", authority_begin);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  const auto at = url.substr(authority_begin, authority_end - authority_begin).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority_begin));
  out += url.substr(authority_begin + at + 1);
  return out;
}

}  // namespace quillmarsh::services
