#pragma once

// Per-use user presence. A key whose UI policy carries the protect flag may
// only sign or decrypt after the person at the computer has approved that one
// use. The key storage asks a PresenceApprover before every such use; the
// desktop answers with a modal dialog, the services ask the desktop session
// through the same interface, tests script the answers in-process.
//
// Nothing outside the process can approve: there is no environment switch or
// file that stands in for the person. Without an approver every protected
// use is refused.

#include <string>

namespace quillmarsh::platform {

enum class PresenceOutcome {
  Approved,
  Declined,   // the person answered no
  Cancelled,  // the prompt was dismissed or could not be shown
  TimedOut,   // nobody answered in time
};

// What the person is asked, taken from the key's stored UI policy.
struct PresenceRequest {
  std::string title;          // the policy's creation title
  std::string friendly_name;  // the policy's friendly name of the key
  std::string description;    // the policy's description of the operation
  std::string key_name;       // the persisted key's name
  std::string operation;      // "sign", "decrypt" or "delete"
  // What the program that uses the key does with this one use, in that
  // program's own fixed words (never text taken from its caller); empty when
  // it named nothing. Shown beside the key's texts.
  std::string purpose;
};

class PresenceApprover {
 public:
  virtual ~PresenceApprover() = default;
  // Blocks until the person has answered (or the prompt gave up).
  virtual PresenceOutcome request_presence(const PresenceRequest& request) = 0;
};

// The approver of a process that has no way to ask anyone: refuses every use.
class UnavailablePresenceApprover final : public PresenceApprover {
 public:
  PresenceOutcome request_presence(const PresenceRequest& request) override;
};

}  // namespace quillmarsh::platform
