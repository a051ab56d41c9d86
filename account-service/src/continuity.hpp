#pragma once

// The two modes an installer runs around a credential-preserving upgrade:
//
//   --prepare-installation-continuity RECORD POLICY [APP-ID=PATH] [APP-ID=PATH]
//       before the applications are replaced: anchors every entry of the
//       current executable-identities policy and prints the plan.
//   --merge-installation-continuity PREVIOUS-POLICY PLAN REPLACEMENT-POLICY
//       once the new policy exists: carries each application's anchor into it
//       and prints the merged policy.
//
// Both only read files and print one JSON document; they change nothing.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/value.hpp"

namespace quillmarsh::account_service {

inline constexpr std::string_view kContinuityContract = "quillmarsh.desktop.prepared-installation-continuity.v1";
inline constexpr std::string_view kLocalInstallationIdentity = "quillmarsh-local-installation-v1";

// A regular file of at most 1 MiB, read whole.
Outcome<std::string> read_continuity_input(const std::string& path);

// Where it refuses with the credential-preserving sentence, `cause` (when
// given) receives which check failed, in a sentence of its own that the
// mode's message adds after it: the upgrade's administrator reads why a
// person's installation cannot be carried (another installation's identity,
// a programs file that no longer fits the record, a program that is gone),
// which the one sentence for every cause does not say.
Outcome<std::string> prepare_installation_continuity(std::string_view platform, const json::Value& record,
                                                     std::string_view policy,
                                                     const std::vector<std::string>& application_ids,
                                                     std::string* cause = nullptr);
Outcome<std::string> merge_installation_continuity(std::string_view platform, std::string_view previous_policy,
                                                   const json::Value& plan, std::string_view replacement_policy);

enum class ContinuityHandling { not_handled, handled };
// not_handled when the first argument is neither mode's switch; the
// document goes to `out`.
Outcome<ContinuityHandling> run_installation_continuity_mode(const std::vector<std::string>& args, std::FILE* out);

}  // namespace quillmarsh::account_service
