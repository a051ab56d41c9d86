/*
 * Answers a request path with a file from the compiled-in table, or with a plain 404.
 * asset_response is the way in: get_asset unpacks the file and takes its type from the extension,
 * then the headers are built, and an HTML hit also gets the result of content_security_policy. No
 * result is cached here, so each request decompresses its file again.
 */
#include "desktop/src/embedded_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace quillmarsh::desktop {

std::optional<ServedAsset> get_asset(std::string_view path) {
  for (const EmbeddedAsset& asset : embedded_asset_files()) {
    if (asset.path.empty() || asset.path != path) continue;
    std::string bytes(asset.size, '\0');
    // Goes in as the room in the buffer and comes back as the bytes written. With a size of 10, a
    // stream of 12 bytes fails in the decoder, while one of 8 succeeds and is refused by the size
    // comparison.
    std::size_t produced = bytes.size();
    const auto result = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &produced,
                                                reinterpret_cast<std::uint8_t*>(bytes.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || produced != asset.size) return std::nullopt;
    return ServedAsset{std::move(bytes), media_type_of(path)};
  }
  return std::nullopt;
}

std::string media_type_of(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},      {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},        {".svg", "image/svg+xml"},  {".png", "image/png"},
      {".ico", "image/x-icon"},    {".json", "application/json"}, {".woff2", "font/woff2"},
      {".txt", "text/plain"},
  };
  // The match is case-sensitive, so "/a.PNG" falls through to the octet-stream type. Order does
  // not matter: "/a.mjs" does not end with ".js".
  for (const auto& [extension, type] : kTypes) {
    if (path.ends_with(extension)) return std::string(type);
  }
  return "application/octet-stream";
}

AssetResponse asset_response(std::string_view path) {
  AssetResponse response;
  auto asset = get_asset(path);
  if (asset) {
    response.status = 200;
    response.reason = "OK";
    response.body = std::move(asset->bytes);
    response.media_type = std::move(asset->media_type);
  } else {
    response.reason = "Not Found";
    response.body = "not found";
    response.media_type = "text/plain";
  }
  response.headers = {{"Content-Type", response.media_type},
                      {"Cache-Control", "no-store"},
                      {"X-Content-Type-Options", "nosniff"}};
  // Moving the bytes out left the optional engaged, so it still tells a hit from the 404 answer.
  if (asset && response.media_type == "text/html") {
    response.headers.emplace_back("Content-Security-Policy", content_security_policy(path));
  }
  return response;
}

std::span<const std::string_view> page_script_hashes(std::string_view /*path*/) { return {}; }

std::string content_security_policy(std::string_view page_path) {
  std::string policy = "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src ipc: http://ipc.localhost";
  policy += "; script-src 'self'";
  // Hashes are appended as they stand, so the table must hold them already quoted. H1 and H2 give
  // "script-src 'self' H1 H2".
  for (std::string_view hash : global_script_hashes()) {
    policy += ' ';
    policy += hash;
  }
  for (std::string_view hash : page_script_hashes(page_path)) {
    policy += ' ';
    policy += hash;
  }
  return policy;
}

}  // namespace quillmarsh::desktop
