/*
 * Keeps the entries of an in-memory credential map in a JSON file: an array with one object per
 * entry, its secret bytes in base64. Loading builds a new map and fills it under the map's lock.
 * Saving takes the same lock, copies the entries into JSON and lets go of it before it touches the
 * disk.
 */
#include "tests/support/credential_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace quillmarsh::testing {

Outcome<std::shared_ptr<custody::StoredCredentialMap>> load_credential_file(const std::filesystem::path& file) {
  auto map = std::make_shared<custody::StoredCredentialMap>();
  std::ifstream in(file, std::ios::binary);
  // Whatever keeps the file from opening, absence included, gives an empty map and no failure.
  if (!in) return map;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto value = json::parse(text);
  if (!value || !value->is_array()) return fail("test credential file is unreadable");
  auto entries = map->lock();
  if (!entries) return fail("test credential store is poisoned");
  for (const auto& entry : value->as_array()) {
    const auto* service = entry.find("service");
    const auto* account = entry.find("account");
    const auto* bytes = entry.find("value");
    // One entry that lacks a member fails the whole load; the caller gets no half-filled map.
    if (service == nullptr || account == nullptr || bytes == nullptr) return fail("test credential file is unreadable");
    auto decoded = base64_decode(bytes->as_string());
    if (!decoded) return fail("test credential file is unreadable");
    (**entries)[{service->as_string(), account->as_string()}] = SecretBytes(*decoded);
  }
  return map;
}

Outcome<void> save_credential_file(const std::filesystem::path& file, custody::StoredCredentialMap& map) {
  json::Value::Array list;
  {
    auto entries = map.lock();
    if (!entries) return fail("test credential store is poisoned");
    for (const auto& [key, bytes] : **entries) {
      // Built in place: g++ 12 at -O2 takes the move of a temporary value
      // for a read of an uninitialized alternative.
      json::Value::Object entry;
      entry.emplace("service", json::Value(key.first));
      entry.emplace("account", json::Value(key.second));
      entry.emplace("value", json::Value(base64_encode(bytes.span())));
      list.emplace_back(std::move(entry));
    }
  }
  const std::string text = json::write_compact(json::Value(std::move(list)));
  const auto temporary = file.string() + ".new";
  // The text goes to a file beside the real one and is then renamed over it, so a reader finds
  // either the old entries or the new ones, whole. O_NOFOLLOW refuses a link at the temporary
  // name.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("test credential file could not be written");
  // A short write counts as a failure and skips the rename, so the earlier file stays.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) return fail("test credential file could not be written");
  return {};
}

}  // namespace quillmarsh::testing
