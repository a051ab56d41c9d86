#pragma once

// What the installed-files target lays into its installation folder besides
// the input: a certificate file the installation settings may pin.

#include <string_view>

namespace quillmarsh::fuzz {

inline constexpr std::string_view kFuzzAuthorityCertificate =
    "-----BEGIN CERTIFICATE-----\nZnV6eiBhdXRob3JpdHkgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";

}  // namespace quillmarsh::fuzz
