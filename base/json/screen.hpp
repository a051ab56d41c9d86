#pragma once

// The secret-bearing field screen: refuses a JSON document in which any
// object, at any depth, has a key naming secret material (a private key, a
// mnemonic or pass phrase, an access token, a password, a seed or a wallet
// import key). Only keys are looked at; string values pass whatever they
// read. The screen never changes the value and never says which key it found.

#include <expected>
#include <string_view>

#include "base/json/value.hpp"

namespace quillmarsh::json {

// The refusal carries nothing, so that nothing of the document leaks through it.
struct SecretBearingData {
  friend bool operator==(const SecretBearingData&, const SecretBearingData&) = default;
};

// Whether `key` names secret material: compared after turning A-Z into a-z
// and removing blanks, hyphens and underscores (other characters, tabs and
// non-ASCII letters included, stay as they are).
bool is_secret_bearing_key(std::string_view key);

std::expected<void, SecretBearingData> reject_secret_bearing_fields(const Value& value);

}  // namespace quillmarsh::json
