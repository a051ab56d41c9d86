#pragma once

// The digest an installation records for a program, as the custody policy,
// the installation record and the presence relay admit programs by it.

#include <cstddef>
#include <string>

#include "base/encoding/hex.hpp"
#include "quillmarsh/platform/files.hpp"

namespace quillmarsh::testing {

// Lower-case hex SHA-256 of the file at path (links followed, as a test may
// point at a program through one); empty when the file does not read. Read
// in blocks: the programs are several megabytes in a sanitized build, and
// fixtures ask for their digest on every helper start.
inline std::string installed_sha256(const std::string& path) {
  auto digest = platform::file_sha256(path, std::size_t{1} << 30, platform::Links::follow);
  return digest ? lower_hex_encode(*digest) : std::string();
}

}  // namespace quillmarsh::testing
