/*
 * Keeps registry-style string values in one text file, one record per line with key, name, type
 * and data separated by tabs. Queries and updates each load the whole file into records and match
 * key and name without regard to ASCII case. A query prints its match as the query tool would and
 * passes that text to the output parser, so both sources obey the same rules. An update edits the
 * records in memory and writes the whole file back.
 */
#include "quillmarsh/platform/registry.hpp"

#include <vector>

#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "quillmarsh/platform/files.hpp"
#include "quillmarsh/platform/known_folders.hpp"

namespace quillmarsh::platform {

// The first line containing REG_SZ decides the result: "    Path    REG_SZ    C:\x" gives "C:\x".
// A REG_EXPAND_SZ line does not contain that text and is skipped.
Result<std::string, RegistryErrc> parse_reg_query_output(std::string_view output) {
  if (!is_valid_utf8(output)) return unexpected(RegistryErrc::invalid);
  constexpr std::string_view kType = "REG_SZ";
  while (!output.empty()) {
    std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t at = line.find(kType);
    if (at == std::string_view::npos) continue;
    std::string_view value = trim_unicode_white_space(line.substr(at + kType.size()));
    // A value that is blank after trimming is an error, not an empty string.
    if (value.empty()) return unexpected(RegistryErrc::invalid);
    return std::string(value);
  }
  return unexpected(RegistryErrc::invalid);
}

namespace {

// 1,048,576 bytes, the limit given to the read and also checked before a write.
constexpr std::size_t kMaxHiveBytes = 1 << 20;

struct HiveRecord {
  std::string key;
  std::string name;  // empty: the default value
  std::string type;
  std::string data;
};

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded, independent of locale; bytes of non-ASCII letters must match
    // exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The hive's records; a missing hive is empty, an unreadable or malformed
// one is a failure.
PlatformResult<std::vector<HiveRecord>> load_hive(const std::string& path, bool missing_is_empty) {
  auto bytes = read_file(path, kMaxHiveBytes);
  if (!bytes) {
    // Updates pass true, so the first one can create the file; queries pass false and report a
    // missing file as unavailable.
    if (missing_is_empty && bytes.error().code == PlatformErrc::not_found) return std::vector<HiveRecord>();
    return unexpected(bytes.error());
  }
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  std::vector<HiveRecord> records;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty()) continue;
    // Three tabs are required and the rest of the line is data, which may hold tabs itself:
    // "K\tN\tREG_SZ\ta\tb" has the data "a\tb".
    std::string_view fields[3];
    for (auto& field : fields) {
      std::size_t tab = line.find('\t');
      // One bad line fails the whole load, so an update stops before it could rewrite the file
      // without that line.
      if (tab == std::string_view::npos) return platform_failure(PlatformErrc::invalid_data);
      field = line.substr(0, tab);
      line.remove_prefix(tab + 1);
    }
    records.push_back(HiveRecord{std::string(fields[0]), std::string(fields[1]), std::string(fields[2]),
                                 std::string(line)});
  }
  return records;
}

// An absent name and an empty one both mean the default value.
bool matches(const HiveRecord& record, std::string_view key, std::optional<std::string_view> name) {
  return equal_ignoring_ascii_case(record.key, key) && equal_ignoring_ascii_case(record.name, name.value_or(""));
}

}  // namespace

Result<std::string, RegistryErrc> FileRegistry::query_value(std::string_view key_path,
                                                            std::optional<std::string_view> value_name) const {
  auto records = load_hive(hive_path_, false);
  if (!records) return unexpected(RegistryErrc::unavailable);
  for (const HiveRecord& record : *records) {
    if (!matches(record, key_path, value_name)) continue;
    // The form the registry query tool prints, read by the same parser.
    std::string printed = "\r\n" + record.key + "\r\n    " + (record.name.empty() ? "(Default)" : record.name) +
                          "    " + record.type + "    " + record.data + "\r\n\r\n";
    // The first match is final, even when its type or blank data makes the parser refuse it.
    return parse_reg_query_output(printed);
  }
  return unexpected(RegistryErrc::unavailable);
}

PlatformResult<void> FileRegistry::set_string_value(std::string_view key_path,
                                                    std::optional<std::string_view> value_name,
                                                    std::string_view data) const {
  // Tabs and line breaks delimit the stored form; data comes last, so it is checked for line
  // breaks only.
  auto field_ok = [](std::string_view text) { return text.find_first_of("\t\r\n") == std::string_view::npos; };
  const std::string_view name = value_name.value_or("");
  if (key_path.empty() || !field_ok(key_path) || !field_ok(name) ||
      data.find_first_of("\r\n") != std::string_view::npos)
    return platform_failure(PlatformErrc::invalid_argument);

  auto records = load_hive(hive_path_, true);
  if (!records) return unexpected(records.error());
  bool replaced = false;
  // Runs past the first match, so duplicate records all receive the new data.
  for (HiveRecord& record : *records) {
    if (matches(record, key_path, value_name)) {
      record = HiveRecord{std::string(key_path), std::string(name), "REG_SZ", std::string(data)};
      replaced = true;
    }
  }
  if (!replaced) records->push_back(HiveRecord{std::string(key_path), std::string(name), "REG_SZ", std::string(data)});

  std::string text;
  for (const HiveRecord& record : *records)
    text += record.key + '\t' + record.name + '\t' + record.type + '\t' + record.data + '\n';
  // Checked before any folder or file is touched, leaving the stored hive as it was.
  if (text.size() > kMaxHiveBytes) return platform_failure(PlatformErrc::too_large);
  if (auto parent = path_parent(hive_path_); !parent.empty()) {
    if (auto made = create_directories(std::string(parent)); !made) return made;
  }
  return write_file_durably(hive_path_, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

PlatformResult<std::string> current_user_hive_path() {
  auto base = local_app_data();
  if (!base) return platform_failure(PlatformErrc::not_found);
  return join_path(join_path(join_path(*base, "Quillmarsh"), "Registry"), "current-user.hive");
}

}  // namespace quillmarsh::platform
