#pragma once

// The binding of the account service the pipe-peers target's client asks,
// which its seeds' replies name.

#include <string_view>

namespace quillmarsh::fuzz {

inline constexpr std::string_view kPipeInstallation = "fuzz-installation";
inline constexpr std::string_view kPipeServerNonce = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

}  // namespace quillmarsh::fuzz
