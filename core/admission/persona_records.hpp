#pragma once

// The authentication service's answers about personas (display names) and the
// account's sign-in methods, read from their parsed JSON values and checked
// before anything of them reaches the web UI. Every record refuses keys it
// does not name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "core/services/core_error.hpp"

namespace quillmarsh::admission {

inline constexpr std::string_view kPersonaActivationContract = "quillmarsh.userauth.persona-activation.v1";
inline constexpr std::string_view kPersonaSelectionContract = "quillmarsh.userauth.persona-selection.v1";
inline constexpr std::string_view kPersonaPresentationContract =
    "quillmarsh.userauth.persona-presentation-suggestions.v1";
inline constexpr std::string_view kInstalledSignInMethodsContract = "quillmarsh.userauth.installed-sign-in-methods.v1";

inline constexpr std::size_t kMaxPersonas = 8;
inline constexpr std::size_t kMaxSignInMethods = 16;

struct DesktopPersonaResult {
  std::string contract;
  std::string personaId;
  std::string displayName;
  std::optional<std::string> acceptedSuggestionSource;
  std::optional<bool> created;
  friend bool operator==(const DesktopPersonaResult&, const DesktopPersonaResult&) = default;
};

struct DesktopPersonaChoice {
  std::string personaId;
  std::string displayName;
  bool isDefault = false;
  friend bool operator==(const DesktopPersonaChoice&, const DesktopPersonaChoice&) = default;
};

struct DesktopPersonaSuggestion {
  std::string field;
  std::string source;
  std::string value;
  friend bool operator==(const DesktopPersonaSuggestion&, const DesktopPersonaSuggestion&) = default;
};

struct DesktopPersonaPresentation {
  std::string contract;
  std::string state;
  std::vector<DesktopPersonaChoice> personas;
  std::vector<DesktopPersonaSuggestion> suggestions;
  bool manualEntryAvailable = false;
  friend bool operator==(const DesktopPersonaPresentation&, const DesktopPersonaPresentation&) = default;
};

struct DesktopSignInMethod {
  std::string id;
  std::string label;
  std::string state;
  friend bool operator==(const DesktopSignInMethod&, const DesktopSignInMethod&) = default;
};

struct DesktopDeviceAccessMethod {
  std::string label;
  std::string state;
  friend bool operator==(const DesktopDeviceAccessMethod&, const DesktopDeviceAccessMethod&) = default;
};

struct DesktopSignInMethods {
  std::string contract;
  std::vector<DesktopSignInMethod> methods;
  DesktopDeviceAccessMethod deviceAccess;
  bool canManageInBrowser = false;
  friend bool operator==(const DesktopSignInMethods&, const DesktopSignInMethods&) = default;
};

inline const auto kDesktopPersonaResult = json::record<DesktopPersonaResult>(
    "DesktopPersonaResult", json::field("contract", &DesktopPersonaResult::contract),
    json::field("personaId", &DesktopPersonaResult::personaId),
    json::field("displayName", &DesktopPersonaResult::displayName),
    json::optional("acceptedSuggestionSource", &DesktopPersonaResult::acceptedSuggestionSource),
    json::optional("created", &DesktopPersonaResult::created));

inline const auto kDesktopPersonaChoice = json::record<DesktopPersonaChoice>(
    "DesktopPersonaChoice", json::field("personaId", &DesktopPersonaChoice::personaId),
    json::field("displayName", &DesktopPersonaChoice::displayName),
    json::field("isDefault", &DesktopPersonaChoice::isDefault));

inline const auto kDesktopPersonaSuggestion = json::record<DesktopPersonaSuggestion>(
    "DesktopPersonaSuggestion", json::field("field", &DesktopPersonaSuggestion::field),
    json::field("source", &DesktopPersonaSuggestion::source),
    json::field("value", &DesktopPersonaSuggestion::value));

inline const auto kDesktopPersonaPresentation = json::record<DesktopPersonaPresentation>(
    "DesktopPersonaPresentation", json::field("contract", &DesktopPersonaPresentation::contract),
    json::field("state", &DesktopPersonaPresentation::state),
    json::field("personas", &DesktopPersonaPresentation::personas, kDesktopPersonaChoice),
    json::field("suggestions", &DesktopPersonaPresentation::suggestions, kDesktopPersonaSuggestion),
    json::field("manualEntryAvailable", &DesktopPersonaPresentation::manualEntryAvailable));

inline const auto kDesktopSignInMethod = json::record<DesktopSignInMethod>(
    "DesktopSignInMethod", json::field("id", &DesktopSignInMethod::id),
    json::field("label", &DesktopSignInMethod::label), json::field("state", &DesktopSignInMethod::state));

inline const auto kDesktopDeviceAccessMethod = json::record<DesktopDeviceAccessMethod>(
    "DesktopDeviceAccessMethod", json::field("label", &DesktopDeviceAccessMethod::label),
    json::field("state", &DesktopDeviceAccessMethod::state));

inline const auto kDesktopSignInMethods = json::record<DesktopSignInMethods>(
    "DesktopSignInMethods", json::field("contract", &DesktopSignInMethods::contract),
    json::field("methods", &DesktopSignInMethods::methods, kDesktopSignInMethod),
    json::field("deviceAccess", &DesktopSignInMethods::deviceAccess, kDesktopDeviceAccessMethod),
    json::field("canManageInBrowser", &DesktopSignInMethods::canManageInBrowser));

// A value that is not the record's form is ActorHubInvalidContract with the
// reader's failure; a record that reads but fails its checks is
// RuntimeInvalidContract.
Result<DesktopPersonaResult, services::CoreError> parse_persona_result(const json::Value& value,
                                                                       std::string_view expected_contract);
Result<DesktopPersonaPresentation, services::CoreError> parse_persona_presentation(const json::Value& value);
Result<DesktopSignInMethods, services::CoreError> parse_sign_in_methods(const json::Value& value);

}  // namespace quillmarsh::admission
