/*
 * Decides whether contact ids, scopes and lists of points are acceptable, without normalizing
 * them: text is taken exactly as given or refused. The validate functions stop at the first broken
 * rule and return its sentence, so the order of the checks decides which message appears. Ids pass
 * through is_bounded_contact_id; a point's origin and key must each be in canonical spelling,
 * which lets validate_contact_points find duplicates by comparing plain strings.
 */
#include "core/contacts/contact_input_rules.hpp"

#include <array>

#include "base/encoding/base64.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "base/url/url.hpp"

namespace quillmarsh::contacts {
namespace {

// U+0000 to U+0020 takes in the space, and 0x7F to 0x9F is DEL with the C1 controls; other spaces
// such as U+3000 are left to the Unicode test.
bool is_control_or_space(char32_t c) noexcept {
  return c <= 0x20 || (c >= 0x7F && c <= 0x9F) || is_unicode_white_space(c);
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_domain_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// "localhost" alone fails for want of a dot. Labels are cut at each dot, so "a..b" and a trailing
// dot each yield an empty label, which is_domain_label refuses.
bool is_public_contact_host(std::string_view host) {
  if (host.find('.') == std::string_view::npos) return false;
  for (std::string_view suffix : {".localhost", ".local", ".internal"}) {
    if (ends_with(host, suffix)) return false;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!is_domain_label(label)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_contact_proof_key(std::string_view text) {
  auto bytes = base64_decode(text, Base64Decoding::canonical);
  return bytes && bytes->size() == 32 && base64_encode(std::span<const std::uint8_t>(*bytes)) == text;
}

}  // namespace

// The limit counts bytes, not characters: "é" in its one-scalar form uses two.
bool is_bounded_contact_id(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.empty() || text.size() > max_bytes) return false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = next_utf8_scalar(text, pos);
    if (!c || is_control_or_space(*c)) return false;
  }
  return true;
}

Outcome<void> require_bounded_contact_id(std::string_view text, std::size_t max_bytes) {
  if (!is_bounded_contact_id(text, max_bytes)) return fail(std::string(kBoundedIdRequired));
  return {};
}

bool is_canonical_contact_origin(std::string_view text) {
  auto url = Url::parse(text);
  if (!url || url->scheme() != "https" || url->has_credentials() || url->path() != "/" || url->query() ||
      url->fragment()) {
    return false;
  }
  // A host that is an IP address ends here.
  if (url->host_kind() != HostKind::Domain) return false;
  const auto origin = url->origin();
  if (!origin.is_tuple() || origin.ascii_serialization() != text) return false;
  const auto host = url->host();
  return host && is_public_contact_host(*host);
}

Outcome<void> validate_contact_subject_scope(std::string_view subject_id, const ContactScope& scope) {
  if (auto ok = require_bounded_contact_id(subject_id, kSubjectIdMaxBytes); !ok) return ok;
  if (auto ok = require_bounded_contact_id(scope.runtimeFamilyId, kWideIdMaxBytes); !ok) return ok;
  if (auto ok = require_bounded_contact_id(scope.runtimeNetworkLaneId, kWideIdMaxBytes); !ok) return ok;
  const bool needs_context = scope.kind == "context" || scope.kind == "relationship";
  if (scope.kind != "public" && !needs_context) return fail(std::string(kInvalidContactScope));
  // Both mismatches fail: a public scope with a contextId, and a context or relationship scope
  // without one.
  if (needs_context != scope.contextId.has_value()) return fail(std::string(kInvalidContactScope));
  if (scope.contextId) return require_bounded_contact_id(*scope.contextId, kWideIdMaxBytes);
  return {};
}

Outcome<void> validate_contact_points(std::span<const ContactPointInput> points) {
  if (points.empty() || points.size() > kMaxContactPoints) return fail(std::string(kOneToEightPoints));
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto& point = points[i];
    if (auto ok = require_bounded_contact_id(point.pointId, kPointIdMaxBytes); !ok) return ok;
    if (auto ok = require_bounded_contact_id(point.actorRef, kWideIdMaxBytes); !ok) return ok;
    if (!is_canonical_contact_origin(point.baseUrl)) return fail(std::string(kCanonicalOriginRequired));
    if (!is_contact_proof_key(point.publicKey)) return fail(std::string(kProofKeyRequired));
    // Comparing with the earlier points covers each pair once, at most 28 pairs for eight points.
    // Two points may share an actorRef.
    for (std::size_t j = 0; j < i; ++j) {
      const auto& earlier = points[j];
      if (earlier.pointId == point.pointId || earlier.baseUrl == point.baseUrl ||
          earlier.publicKey == point.publicKey) {
        return fail(std::string(kPointsNotDistinct));
      }
    }
  }
  return {};
}

}  // namespace quillmarsh::contacts
