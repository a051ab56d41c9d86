#include "core/session/alignment_view.hpp"

namespace quillmarsh::session {

KeysteadHostAlignmentView keystead_host_alignment_view(const alignment::DesktopPendingAlignment& pending,
                                                       std::string_view state) {
  return KeysteadHostAlignmentView{
      .alignmentSessionId = pending.alignmentSessionId,
      .state = std::string(state),
      .deepLink = pending.deepLink,
      .shortCode = pending.shortCode,
      .expiresAt = pending.expiresAt,
  };
}

}  // namespace quillmarsh::session
