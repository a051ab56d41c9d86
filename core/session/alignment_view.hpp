#pragma once

// What the web UI is told about a running Keystead host alignment: its
// session, how far it has come, and the code, link and expiry the person
// needs. Made only from the pending alignment the desktop keeps, whose
// contract, actor URL, rendezvous nonce and runtime families never reach the
// view.

#include <string>
#include <string_view>

#include "base/json/record.hpp"
#include "core/alignment/pending_alignment.hpp"

namespace quillmarsh::session {

inline constexpr std::string_view kAlignmentAwaitingApproval = "awaiting_approval";
inline constexpr std::string_view kAlignmentSessionReady = "session_ready";

struct KeysteadHostAlignmentView {
  std::string alignmentSessionId;
  std::string state;
  std::string deepLink;
  std::string shortCode;
  std::string expiresAt;
  friend bool operator==(const KeysteadHostAlignmentView&, const KeysteadHostAlignmentView&) = default;
};

inline const auto kKeysteadHostAlignmentView = json::record<KeysteadHostAlignmentView>(
    "KeysteadHostAlignmentView", json::field("alignmentSessionId", &KeysteadHostAlignmentView::alignmentSessionId),
    json::field("state", &KeysteadHostAlignmentView::state),
    json::field("deepLink", &KeysteadHostAlignmentView::deepLink),
    json::field("shortCode", &KeysteadHostAlignmentView::shortCode),
    json::field("expiresAt", &KeysteadHostAlignmentView::expiresAt));

// The view of the pending alignment in the given state: "awaiting_approval",
// "session_ready" or the alignment session's own state. Nothing is checked
// and the pending alignment is left as it is.
KeysteadHostAlignmentView keystead_host_alignment_view(const alignment::DesktopPendingAlignment& pending,
                                                       std::string_view state);

}  // namespace quillmarsh::session
