#include "core/admission/persona_records.hpp"

#include <set>

#include "base/text/identifiers.hpp"
#include "base/text/white_space.hpp"

namespace quillmarsh::admission {
namespace {

using services::CoreError;
using services::CoreErrorKind;

template <class T>
Result<T, CoreError> read(const json::RecordDesc<T>& desc, const json::Value& value) {
  auto record = json::read_value(desc, value);
  if (!record) return unexpected(CoreError::actor_hub_invalid_contract(std::move(record.error())));
  return std::move(*record);
}

auto refused() { return unexpected(CoreError(CoreErrorKind::RuntimeInvalidContract)); }

}  // namespace

Result<DesktopPersonaResult, CoreError> parse_persona_result(const json::Value& value,
                                                             std::string_view expected_contract) {
  auto result = read(kDesktopPersonaResult, value);
  if (!result) return result;
  if (result->contract != expected_contract || !is_valid_opaque_id(result->personaId) ||
      result->displayName.empty()) {
    return refused();
  }
  return result;
}

Result<DesktopPersonaPresentation, CoreError> parse_persona_presentation(const json::Value& value) {
  auto presentation = read(kDesktopPersonaPresentation, value);
  if (!presentation) return presentation;
  const auto& p = *presentation;
  if (p.contract != kPersonaPresentationContract) return refused();
  if (p.state != "ready" && p.state != "choose" && p.state != "setup_required") return refused();
  if (p.personas.size() > kMaxPersonas) return refused();
  for (const auto& persona : p.personas) {
    if (!is_valid_opaque_id(persona.personaId) || persona.displayName.empty()) return refused();
  }
  for (const auto& suggestion : p.suggestions) {
    if (suggestion.field != "display_name" || (suggestion.source != "device" && suggestion.source != "provider") ||
        suggestion.value.empty()) {
      return refused();
    }
  }
  return presentation;
}

Result<DesktopSignInMethods, CoreError> parse_sign_in_methods(const json::Value& value) {
  auto methods = read(kDesktopSignInMethods, value);
  if (!methods) return methods;
  const auto& m = *methods;
  if (m.contract != kInstalledSignInMethodsContract) return refused();
  if (m.methods.size() > kMaxSignInMethods) return refused();
  if (m.deviceAccess.label != "This device" || m.deviceAccess.state != "connected") return refused();
  std::set<std::string_view> ids;
  for (const auto& method : m.methods) {
    if (!is_valid_opaque_id(method.id) || trim_unicode_white_space(method.label).empty() ||
        (method.state != "connected" && method.state != "available")) {
      return refused();
    }
  }
  for (const auto& method : m.methods) {
    if (!ids.insert(method.id).second) return refused();
  }
  return methods;
}

}  // namespace quillmarsh::admission
