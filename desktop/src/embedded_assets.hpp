#pragma once

// The web UI carried inside the program: each file of the build, Brotli-
// compressed under its path on the application origin, and the policy
// sources of its script files. Nothing is read from disk at run time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmarsh::desktop {

struct EmbeddedAsset {
  std::string_view path;  // begins with "/"
  std::span<const unsigned char> compressed;
  std::size_t size;  // bytes after decompression
};

// Made at build time from the built web UI.
std::span<const EmbeddedAsset> embedded_asset_files();
std::span<const std::string_view> global_script_hashes();

struct ServedAsset {
  std::string bytes;
  std::string media_type;
};

// The file under this exact path, decompressed; nothing for a path that is
// not in the table (or, which would mean a damaged program, a stream that
// does not decompress to its recorded size).
std::optional<ServedAsset> get_asset(std::string_view path);

// The media type for a path's extension.
std::string media_type_of(std::string_view path);

// The scripts a page has of its own; the index page has none.
std::span<const std::string_view> page_script_hashes(std::string_view path);

// What the page is answered for one path of the application origin: the
// status, and the complete header list the webview is given. The header list
// replaces whatever the webview would derive itself, so it names the media
// type explicitly; with nosniff the engine would otherwise drop a style sheet
// or script whose type it was not told.
struct AssetResponse {
  int status = 404;
  std::string reason;
  std::string body;
  std::string media_type;
  std::vector<std::pair<std::string, std::string>> headers;
};
AssetResponse asset_response(std::string_view path);

// The policy of every HTML page served from the table: the three fixed
// directives, and a script source list of the own origin and every script
// hash (global and the page's own).
std::string content_security_policy(std::string_view page_path);

}  // namespace quillmarsh::desktop
