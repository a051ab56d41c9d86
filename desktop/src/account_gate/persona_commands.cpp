// The Persona commands: what the authentication service offers for the
// connected account, activating a Persona under a checked display name, and
// switching to an existing one. Answers are checked against the contract the
// command expects before they reach the page.

#include "base/json/record.hpp"
#include "base/text/identifiers.hpp"
#include "base/text/white_space.hpp"
#include "core/admission/persona_records.hpp"
#include "core/session/identified_request.hpp"
#include "desktop/src/account_gate/account_connection.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/command_groups.hpp"

namespace quillmarsh::desktop {
namespace {

// One service path serves all three commands, told apart by HTTP method: GET reads the
// presentation, POST activates and PUT selects. Each command opens the bootstrap session, sends
// through persona_request, parses the answer into a typed record and writes that record out again,
// so the page gets the parsed form and not the raw answer. Nothing is kept between calls.
constexpr std::string_view kPersonaPath = "/api/account/persona";
// This sentence also answers arguments refused here before any request goes out, so seeing it does
// not prove that the service answered wrongly.
constexpr std::string_view kMismatchedContract = "runtime returned an invalid or mismatched public contract";
// The limit counts UTF-8 bytes, not characters: 26 three-byte characters make 78 bytes and fit,
// while 27 make 81 and are refused.
constexpr std::size_t kDisplayNameMaxBytes = 80;

// No C0 control, DEL or C1 control: the UTF-8 forms of U+0080..U+009F are
// 0xC2 followed by 0x80..0x9F.
bool is_acceptable_display_name(std::string_view name) {
  if (name.empty() || name.size() > kDisplayNameMaxBytes) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // The cast matters where char is signed: the byte 0xC2 would read as -62, fall below 0x20 and
    // get an accented name refused.
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    // The byte pair C2 85 (U+0085) is refused, while C2 A0 (U+00A0) passes because A0 is above 9F.
    // The length test keeps the look-ahead inside the name.
    if (byte == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

// An empty body stands for a request without one, as the GET uses it.
Outcome<json::Value> persona_request(const session::InstalledUserauthSession& userauth, services::HttpMethod method,
                                     std::optional<json::Value> body) {
  auto answer = session::send_identified_account_request(userauth, method, kPersonaPath, body);
  if (!answer) return fail(answer.error().sentence());
  return std::move(*answer);
}

// Taking the whole outcome lets the caller pass a request straight in; a failed request comes out
// with its own error unchanged.
Outcome<JsonText> persona_result(Outcome<json::Value> answer, std::string_view contract) {
  if (!answer) return unexpected(answer.error());
  auto result = admission::parse_persona_result(*answer, contract);
  if (!result) return fail(result.error().sentence());
  return JsonText{json::write_text(admission::kDesktopPersonaResult, *result)};
}

Outcome<JsonText> desktop_persona_presentation(CommandCall& call) {
  auto userauth = open_userauth_bootstrap_session(call.services());
  if (!userauth) return unexpected(userauth.error());
  auto answer = persona_request(*userauth, services::HttpMethod::Get, std::nullopt);
  if (!answer) return unexpected(answer.error());
  auto presentation = admission::parse_persona_presentation(*answer);
  if (!presentation) return fail(presentation.error().sentence());
  return JsonText{json::write_text(admission::kDesktopPersonaPresentation, *presentation)};
}

Outcome<JsonText> activate_desktop_persona(CommandCall& call) {
  auto display_name = call.text("displayName");
  if (!display_name) return unexpected(display_name.error());
  auto source = call.text("acceptedSuggestionSource");
  if (!source) return unexpected(source.error());
  // The session is opened before the name and source are judged, so a missing session is reported
  // ahead of a bad argument.
  auto userauth = open_userauth_bootstrap_session(call.services());
  if (!userauth) return unexpected(userauth.error());
  // The trimmed copy is both what is checked and what is sent. "  Ada  " goes out as "Ada", and a
  // name of white space alone becomes empty and is refused.
  const std::string trimmed(trim_unicode_white_space(*display_name));
  if (!is_acceptable_display_name(trimmed)) return fail(std::string(kMismatchedContract));
  // The match is exact, so "Manual" is refused where "manual" passes.
  if (*source != "provider" && *source != "manual" && *source != "device") return fail(std::string(kMismatchedContract));
  json::Value body(json::Value::Object{{"acceptedSuggestionSource", *source}, {"displayName", trimmed}});
  return persona_result(persona_request(*userauth, services::HttpMethod::Post, std::move(body)),
                        admission::kPersonaActivationContract);
}

Outcome<JsonText> select_desktop_persona(CommandCall& call) {
  auto persona_id = call.text("personaId");
  if (!persona_id) return unexpected(persona_id.error());
  auto userauth = open_userauth_bootstrap_session(call.services());
  if (!userauth) return unexpected(userauth.error());
  // The id is checked before it is put into a request body.
  if (!is_valid_opaque_id(*persona_id)) return fail(std::string(kMismatchedContract));
  auto answer = persona_request(*userauth, services::HttpMethod::Put,
                                json::Value(json::Value::Object{{"personaId", *persona_id}}));
  if (!answer) return unexpected(answer.error());
  // The parsing is done here and not through persona_result because the parsed record is needed
  // for the comparison that follows.
  auto result = admission::parse_persona_result(*answer, admission::kPersonaSelectionContract);
  if (!result) return fail(result.error().sentence());
  // A well-formed answer is not enough: if the page asked for one Persona and the answer names
  // another, the command fails instead of showing the wrong one as selected.
  if (result->personaId != *persona_id) return fail(std::string(kMismatchedContract));
  return JsonText{json::write_text(admission::kDesktopPersonaResult, *result)};
}

}  // namespace

std::vector<CommandEntry> persona_commands() {
  return {
      {"activate_desktop_persona", CommandKind::async, activate_desktop_persona},
      {"desktop_persona_presentation", CommandKind::async, desktop_persona_presentation},
      {"select_desktop_persona", CommandKind::async, select_desktop_persona},
  };
}

}  // namespace quillmarsh::desktop
