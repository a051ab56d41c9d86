#include "core/services/remote_rejection.hpp"

#include <algorithm>

#include "base/json/reader.hpp"

namespace quillmarsh::services {
namespace {

bool is_code_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

}  // namespace

std::string rejection_code(std::string_view answer) {
  auto parsed = json::parse(answer);
  if (!parsed || !parsed->is_object()) return {};
  for (const char* name : {"error", "code"}) {
    const auto* found = parsed->find(name);
    if (found == nullptr || !found->is_string()) continue;
    const auto& text = found->as_string();
    if (!text.empty() && text.size() <= kRejectionCodeMaxBytes && std::all_of(text.begin(), text.end(), is_code_char)) {
      return text;
    }
  }
  return {};
}

CoreError rejection_without_remote_text(std::uint16_t status, std::string_view answer) {
  return CoreError::actor_hub_rejected(status, rejection_code(answer));
}

}  // namespace quillmarsh::services
