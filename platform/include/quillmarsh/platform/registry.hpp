#pragma once

// Per-user registry values: the command of the URL-scheme handler and the
// logon Run value. Readers give a value's text or one of two failures that
// the callers turn into their sentences: unavailable (the key or value is
// missing, or the store cannot be read) and invalid (the value is there but
// is not a non-empty REG_SZ text).
//
// On this system the values live in a small file-backed hive under the local
// application data folder, written by provisioning. A query renders the
// stored value exactly as the registry query tool prints it and reads it
// back through the same parser, so both stores answer alike.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "quillmarsh/platform/error.hpp"

namespace quillmarsh::platform {

enum class RegistryErrc { unavailable, invalid };

class RegistryReader {
 public:
  virtual ~RegistryReader() = default;
  // value_name none: the key's default value. Key paths and value names
  // compare without regard to ASCII letter case, as the registry does.
  virtual Result<std::string, RegistryErrc> query_value(std::string_view key_path,
                                                        std::optional<std::string_view> value_name) const = 0;
};

// Reads the standard output of "reg.exe query <key> /v <name>" (or /ve): it
// must be UTF-8; lines end at a line feed (a carriage return before it is
// dropped); the first line that contains "REG_SZ" gives the text after the
// first "REG_SZ", trimmed of white space at both ends, which must not be
// empty. No such line, or an empty value, is invalid.
Result<std::string, RegistryErrc> parse_reg_query_output(std::string_view output);

// The file-backed hive. One value per line: key, value name (empty for the
// default value), type and data, separated by tabs.
class FileRegistry final : public RegistryReader {
 public:
  explicit FileRegistry(std::string hive_path) : hive_path_(std::move(hive_path)) {}

  Result<std::string, RegistryErrc> query_value(std::string_view key_path,
                                                std::optional<std::string_view> value_name) const override;

  // Stores a REG_SZ value, replacing one of the same key and name; the hive
  // is rewritten durably. Tabs or line ends in the key or name, line ends in
  // the data, and an empty key are refused (invalid_argument).
  PlatformResult<void> set_string_value(std::string_view key_path, std::optional<std::string_view> value_name,
                                        std::string_view data) const;

  const std::string& hive_path() const noexcept { return hive_path_; }

 private:
  std::string hive_path_;
};

// <local application data>/Quillmarsh/Registry/current-user.hive; not_found
// when the local application data folder is not usable.
PlatformResult<std::string> current_user_hive_path();

// The registry of the current user: the file-backed hive at its path.
PlatformResult<std::unique_ptr<RegistryReader>> current_user_registry();

}  // namespace quillmarsh::platform
