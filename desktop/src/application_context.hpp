#pragma once

// The fixed configuration the program carries: identity, its one window, the
// page's policy, and the embedded assets with their script hashes. Built once
// at start on a thread of its own and never changed.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "desktop/src/embedded_assets.hpp"

namespace quillmarsh::desktop {

inline constexpr std::string_view kProductName = "Quillmarsh";
inline constexpr std::string_view kProductVersion = "0.1.18";
inline constexpr std::string_view kApplicationId = "com.tarnwick.desktop.quillmarsh";
inline constexpr std::string_view kPackageName = "quillmarsh-desktop";

// The page's origin: a scheme of the program's own, registered as secure, so
// nothing but the embedded table answers under it.
inline constexpr std::string_view kAppScheme = "quillmarsh-app";
inline constexpr std::string_view kAppOrigin = "quillmarsh-app://localhost";
inline constexpr std::string_view kIndexPath = "/index.html";

struct WindowConfig {
  std::string label = "main";
  std::string title = "Quillmarsh";
  std::uint32_t width = 960;
  std::uint32_t height = 640;
  std::uint32_t min_width = 760;
  std::uint32_t min_height = 580;
  bool resizable = true;
};

struct ApplicationContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig window;
  std::string index_url;
  std::string index_policy;
  std::span<const EmbeddedAsset> assets;
  std::span<const std::string_view> framework_commands;
};

ApplicationContext build_application_context();

// Builds the context on a new thread with an 8 MiB stack and joins it. The
// failure is the line the entry prints before ending with code 101.
Outcome<ApplicationContext> build_context_on_own_thread();

}  // namespace quillmarsh::desktop
