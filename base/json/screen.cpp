#include "base/json/screen.hpp"

#include <array>
#include <cstring>
#include <vector>

namespace quillmarsh::json {

namespace {

// The listed names ("privatekey", "private_key", "mnemonic", "passphrase",
// "accesstoken", "access_token", "password", "seed", "wif") with their
// underscores removed.
constexpr std::array<std::string_view, 9> kNames = {"privatekey", "privatekey", "mnemonic",
                                                    "passphrase", "accesstoken", "accesstoken",
                                                    "password",   "seed",        "wif"};
constexpr std::size_t kLongest = 11;

}  // namespace

bool is_secret_bearing_key(std::string_view key) {
  // The comparison form, built only as far as a listed name could reach.
  char form[kLongest + 1];
  std::size_t n = 0;
  for (char c : key) {
    if (c == ' ' || c == '-' || c == '_') continue;
    if (n > kLongest) return false;
    form[n++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (n > kLongest) return false;
  const std::string_view reduced(form, n);
  for (auto name : kNames) {
    if (reduced == name) return true;
  }
  return false;
}

std::expected<void, SecretBearingData> reject_secret_bearing_fields(const Value& value) {
  // An explicit stack: the walk needs no depth limit of its own.
  std::vector<const Value*> pending{&value};
  while (!pending.empty()) {
    const Value* v = pending.back();
    pending.pop_back();
    if (v->is_array()) {
      for (const auto& e : v->as_array()) pending.push_back(&e);
    } else if (v->is_object()) {
      for (const auto& [key, e] : v->as_object()) {
        if (is_secret_bearing_key(key)) return std::unexpected(SecretBearingData{});
        pending.push_back(&e);
      }
    }
  }
  return {};
}

}  // namespace quillmarsh::json
