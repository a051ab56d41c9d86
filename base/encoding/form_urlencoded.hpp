#pragma once

// The application/x-www-form-urlencoded serializer of the URL Standard:
// ASCII letters, digits and '*', '-', '.', '_' stay as they are, a space
// becomes '+', and every other byte becomes '%' and two uppercase hex digits.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmarsh {

// Serialises one name or value, byte by byte (UTF-8 text stays UTF-8 bytes).
std::string form_urlencode(std::string_view bytes);

// Serialises name/value pairs in the order given as "name=value" joined by '&'.
std::string form_urlencode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace quillmarsh
