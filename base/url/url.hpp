#pragma once

// A URL parser that follows the WHATWG URL Standard's basic URL parser, so
// that links, service addresses and callback targets split into scheme, user
// name, password, host, port, path, query and fragment exactly as browsers
// and the services split them, and so that origins compare the way the
// services compare them.
//
// What is left out: internationalised domain names. A special URL whose host
// is not ASCII after percent-decoding, or that holds a label beginning with
// "xn--", is refused with `UrlError::InternationalDomainName` rather than
// being half-understood. Input must be UTF-8 text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/result.hpp"

namespace quillmarsh {

enum class UrlError {
  InvalidUtf8,
  RelativeUrlWithoutBase,
  RelativeUrlWithOpaqueBase,
  EmptyHost,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  InternationalDomainName,
  CannotHavePathSegments,
  DotSegment,
};

// The fixed sentence of each failure, as callers pass it on.
std::string_view sentence(UrlError error);

enum class HostKind {
  Domain,  // an ASCII domain of a special URL, lower-cased
  Ipv4,    // written as four decimal numbers
  Ipv6,    // written compressed, lower-case, between brackets
  Opaque,  // the host of a non-special URL, kept as written (percent-encoded)
  Empty,   // "" : a non-special or file URL with an empty authority
};

// An origin as the Standard defines it: either the tuple (scheme, host, port)
// or opaque. A parsed URL's opaque origin is a fresh one, so it is the same
// origin as nothing, not even another opaque origin of the same text.
class Origin {
 public:
  static Origin opaque() { return Origin(); }
  static Origin tuple(std::string scheme, std::string host, std::optional<std::uint16_t> port);

  bool is_opaque() const { return opaque_; }
  bool is_tuple() const { return !opaque_; }
  std::string_view scheme() const { return scheme_; }
  std::string_view host() const { return host_; }
  // The port as the URL wrote it; absent when the scheme's default applies.
  std::optional<std::uint16_t> port() const { return port_; }

  // scheme "://" host [":" port]; "null" for an opaque origin.
  std::string ascii_serialization() const;

  // Same scheme, host and port; false whenever either side is opaque.
  bool same_origin(const Origin& other) const;

 private:
  Origin() = default;
  bool opaque_ = true;
  std::string scheme_;
  std::string host_;
  std::optional<std::uint16_t> port_;
};

class Url {
 public:
  // Parses an absolute URL.
  static Result<Url, UrlError> parse(std::string_view input);
  // Parses `input` as a URL reference resolved against `base`.
  static Result<Url, UrlError> parse(std::string_view input, const Url& base);
  // The same as parse(input, *this).
  Result<Url, UrlError> join(std::string_view input) const { return parse(input, *this); }

  // The full serialisation.
  std::string href() const;

  // Lower case, without the ":".
  std::string_view scheme() const { return scheme_; }
  bool is_special() const;
  // Percent-encoded as the URL holds them; empty when absent.
  std::string_view username() const { return username_; }
  std::string_view password() const { return password_; }
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }

  // The host as serialised (an IPv6 address between brackets); absent for a
  // URL without authority such as "mailto:x" or "quillmarsh:x".
  std::optional<std::string_view> host() const;
  std::optional<HostKind> host_kind() const { return host_kind_; }
  // The port written in the URL, absent when none was written or when it was
  // the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The port, or the scheme's default when it has one.
  std::optional<std::uint16_t> port_or_known_default() const;

  // The path as serialised: "/a/b" for a hierarchical path, the text after
  // the ":" for an opaque one ("mailto:x" has path "x").
  std::string path() const;
  bool has_opaque_path() const { return opaque_path_; }
  // The path's segments without their "/" separators; absent for an opaque
  // path. "http://h/" has the one segment "".
  std::optional<std::vector<std::string_view>> path_segments() const;

  // Without the "?" / "#"; an empty query (a lone "?") is present and empty.
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;

  Origin origin() const;

  // Replaces or removes the query; the text is percent-encoded as the parser
  // would encode it.
  void set_query(std::optional<std::string_view> query);
  // Replaces or removes the fragment, encoded likewise.
  void set_fragment(std::optional<std::string_view> fragment);
  // Adds name=value, both application/x-www-form-urlencoded, after whatever
  // the query already holds.
  void append_query_pair(std::string_view name, std::string_view value);
  // The query read as application/x-www-form-urlencoded pairs, in order;
  // empty when there is no query.
  std::vector<std::pair<std::string, std::string>> query_pairs() const;

  // Removes a final empty segment (a trailing "/"), if any.
  void pop_path_if_empty();
  // Appends one segment, percent-encoding "/", "%" and whatever the path
  // encodes. Refused on an opaque path, and for "." or ".." (which would be
  // read back as dot segments).
  Result<void, UrlError> push_path_segment(std::string_view segment);

  friend bool operator==(const Url&, const Url&) = default;

 private:
  friend class UrlParser;
  Url() = default;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<HostKind> host_kind_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::string opaque_;
  std::vector<std::string> segments_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace quillmarsh
