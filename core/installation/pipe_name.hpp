#pragma once

// The names of the per-user pipes. Neither side stores a pipe name: the
// service and its clients each derive it from the same installation facts,
// so a client reaches exactly the server of its own user and installation.

#include <string>
#include <string_view>

#include "base/core/result.hpp"

namespace quillmarsh::installation {

inline constexpr std::string_view kAccountServicePipePurpose = "device-account-v3";
inline constexpr std::string_view kBrokerPipePurpose = "keystead-broker-v3";

// "\\.\pipe\quillmarsh-" + purpose + "-" + the first 16 bytes of SHA-256
// over the domain text, the user identity text, the installation identity,
// the installation nonce text and the purpose (each separated by one zero
// byte) as 32 lowercase hex digits. Failures: "Windows pipe installation
// nonce is invalid" when the nonce is not unpadded base64url, "Windows
// custody pipe identity is invalid" for every other refused input.
Outcome<std::string> derive_custody_pipe_name(std::string_view user_identity, std::string_view installation_identity,
                                              std::string_view installation_nonce, std::string_view purpose);

}  // namespace quillmarsh::installation
