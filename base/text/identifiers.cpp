#include "base/text/identifiers.hpp"

#include "base/encoding/base64.hpp"

namespace quillmarsh {
namespace {

bool is_letter_or_digit(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Letters, digits and the given punctuation.
template <std::size_t N>
bool all_of(std::string_view text, const char (&extra)[N]) noexcept {
  for (char c : text) {
    if (!is_letter_or_digit(c) && std::string_view(extra, N - 1).find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool is_base64url_run(std::string_view text, std::size_t min, std::size_t max) noexcept {
  return text.size() >= min && text.size() <= max && all_of(text, "-_");
}

}  // namespace

bool is_valid_opaque_id(std::string_view text) noexcept {
  return text.size() >= 3 && text.size() <= 128 && is_letter_or_digit(text[0]) && all_of(text, "-.:_");
}

bool is_bounded_reference(std::string_view text) noexcept { return is_valid_opaque_id(text); }

bool is_valid_bounded_opaque_id(std::string_view text, std::size_t max_length) noexcept {
  return text.size() >= 3 && text.size() <= max_length && is_letter_or_digit(text[0]) && all_of(text, "+-.:@_");
}

bool is_bounded_identifier(std::string_view text, std::size_t limit) noexcept {
  return !text.empty() && text.size() <= limit && all_of(text, "-.:_");
}

bool is_valid_account_space_id(std::string_view text) noexcept {
  return text.size() >= 4 && text.size() <= 255 && text.starts_with("as_") && all_of(text.substr(3), "_-");
}

bool is_valid_request_id(std::string_view text) noexcept {
  return text.size() >= 32 && text.size() <= 104 && text.starts_with("request_") && all_of(text.substr(8), "_-");
}

bool has_prefixed_identifier(std::string_view text, std::string_view prefix) noexcept {
  if (!text.starts_with(prefix)) return false;
  std::string_view rest = text.substr(prefix.size());
  return rest.size() >= 8 && rest.size() <= 252 && all_of(rest, "_-");
}

bool is_canonical_base64url_32(std::string_view text) {
  return text.size() == 43 && is_canonical_base64url_of_length(text, 32);
}

bool is_valid_challenge_token(std::string_view text) noexcept {
  const std::size_t first = text.find('.');
  if (first == std::string_view::npos || text.substr(0, first) != "dnct1") return false;
  const std::size_t second = text.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view middle = text.substr(first + 1, second - first - 1);
  const std::string_view last = text.substr(second + 1);
  // A further '.' would make a fourth part; it is not a base64url character,
  // so the length-and-alphabet check of the last part refuses it.
  return is_base64url_run(middle, 32, 3900) && is_base64url_run(last, 43, 43);
}

bool is_valid_access_token_text(std::string_view text) noexcept {
  return text.size() >= 32 && text.size() <= 16384 && all_of(text, "-._~");
}

}  // namespace quillmarsh
