// Feeds arbitrary bytes to the URL parser, alone and against three bases.
// Whatever parses must serialise to printable ASCII, and its serialisation
// must parse back to the same URL (the same href and the same origin); a
// pair added to a URL's query keeps that so, and reads back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/url/url.hpp"
#include "core/authority/authority_binding.hpp"
#include "core/services/http_client.hpp"

namespace {

using quillmarsh::Url;

bool printable_ascii(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) return false;
  }
  return true;
}

void check_round_trip(const Url& url) {
  const std::string href = url.href();
  if (!printable_ascii(href)) std::abort();
  // Only an opaque path keeps blanks; everything else encodes them.
  if (!url.has_opaque_path() && href.find(' ') != std::string::npos) std::abort();
  auto again = Url::parse(href);
  if (!again) std::abort();
  if (again->href() != href) std::abort();
  if (!(*again == url)) std::abort();
  if (again->origin().ascii_serialization() != url.origin().ascii_serialization()) std::abort();
}

const Url& base(std::string_view text) {
  static const Url special = *Url::parse("https://user@actor.invalid:8443/a/b/c?q#f");
  static const Url custom = *Url::parse("quillmarsh://keystead/requests/x?y");
  static const Url file = *Url::parse("file:///C:/Users/x/y.txt");
  return text.starts_with("https") ? special : text.starts_with("file") ? file : custom;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto url = Url::parse(input)) check_round_trip(*url);
  for (const char* b : {"https", "quillmarsh", "file"}) {
    if (auto url = Url::parse(input, base(b))) check_round_trip(*url);
  }
  // A pair the program adds to a URL's query (its halves as name and
  // value): the URL still serialises as it must, and, for printable ASCII,
  // reads the pair back last.
  if (auto url = Url::parse("https://actor.invalid/a?x=1")) {
    const std::string_view name = input.substr(0, input.size() / 2);
    const std::string_view value = input.substr(input.size() / 2);
    url->append_query_pair(name, value);
    check_round_trip(*url);
    if (printable_ascii(input)) {
      const auto pairs = url->query_pairs();
      if (pairs.empty() || pairs.back().first != name || pairs.back().second != value) std::abort();
    }
  }
  // The origin checks of the pinned service addresses: what passes is an
  // https URL of exactly that origin.
  constexpr std::string_view kPinned = "https://actor.quillmarsh.example";
  if (quillmarsh::services::require_pinned_https_origin(kPinned, input)) {
    auto url = Url::parse(input);
    if (!url || url->scheme() != "https" || url->origin().ascii_serialization() != kPinned) std::abort();
  }
  if (auto origin = quillmarsh::authority::check_authority_origin(input)) {
    if (origin->origin().ascii_serialization().empty()) std::abort();
  } else if (origin.error().message.empty()) {
    std::abort();
  }
  return 0;
}
