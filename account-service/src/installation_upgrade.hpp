#pragma once

// A person's account service installation carried over an upgrade of the
// programs it names. The installation's folder (the record, the service's
// copy, the executable identities and the files they pin) belongs to the
// person; the programs it pins are the package's. An upgrade replaces the
// package's programs, and with them the digests the folder pins: left as it
// is, the service no longer starts from the folder, and written again with
// the new digests alone, the desktop would be given a new app instance (its
// size changed) and would find nothing of what the vault keeps under the
// one it had.
//
// So the package carries each installation across in two steps, as the
// continuity modes expect of an installer:
//
//  - before the programs are replaced, the installed service's prepare mode
//    writes the folder's continuity plan (kContinuityPlanFile): the current
//    executable identities, each with an anchor taken from the executable
//    still in place, bound to the identities' digest;
//  - once the new programs are in place, carry_installation_over_upgrade
//    gives every identity that names one of the package's programs that
//    program's new digest, merges the plan's anchors into them (so each
//    application keeps its app instance id), puts the package's service in
//    place of the folder's copy, and writes the record again with the two
//    new digests and every other member as it was.
//
// The folder's three files are put in place through whole copies of their
// own written first ("….carried", the record's last): a run that was cut
// off after the record's copy was written finishes what it began, and one
// cut off before starts again from the plan, which is removed last.

#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"

namespace quillmarsh::account_service {

inline constexpr std::string_view kContinuityPlanFile = "installation-continuity-plan.json";

struct PackagePrograms {
  // The service program whose copy the folder holds.
  std::string service;
  // The programs whose identities get their new digests (the desktop); an
  // identity naming any other program (a sibling application) keeps its own.
  std::vector<std::string> callers;
};

enum class CarriedOver {
  nothing_to_carry,  // no plan in the folder
  carried,
};

// Runs as the folder's owner. A refusal changes nothing of the installation
// and says why in one sentence; the plan then stays for a later run.
Outcome<CarriedOver> carry_installation_over_upgrade(const std::string& folder, const PackagePrograms& programs);

}  // namespace quillmarsh::account_service
