/*
 * Writes the approval and exchange views as JSON text. Each serializer visits its variant, copies
 * the active case into a small local struct that adds a state word, and hands that struct with its
 * record to json::write_text. The local structs exist because the view types carry no state
 * member: there the case is known by its type, in the text by the word. Neither serializer changes
 * the view or checks its values.
 */
#include "core/replicas/approval_view_records.hpp"

#include <type_traits>

namespace quillmarsh::replicas {
namespace {

// Each case as a record of its own whose first member is its state word.
struct CeremonyList {
  // Repeated by the serializer when it fills the struct, so the word stands in two places that
  // have to agree.
  std::string state = "ceremonies";
  std::vector<NativeReplicaCeremony> ceremonies;
};
// The order of the fields here is the order of the keys, which is why state comes first in each of
// these records.
const auto kCeremonyList = json::record<CeremonyList>(
    "NativeReplicaApprovalView::Ceremonies", json::field("state", &CeremonyList::state),
    json::field("ceremonies", &CeremonyList::ceremonies, kNativeReplicaCeremony));

struct ReviewCase {
  std::string state = "review";
  NativeReplicaApprovalReview review;
};
const auto kReviewCase = json::record<ReviewCase>(
    "NativeReplicaApprovalView::Review", json::field("state", &ReviewCase::state),
    json::field("review", &ReviewCase::review, kNativeReplicaApprovalReview));

// Serves both the completed and the cancelled case, so state has no default and must be given by
// the serializer.
struct ApprovalCase {
  std::string state;
  NativeReplicaCeremony approval;
};
const auto kApprovalCase = json::record<ApprovalCase>(
    "NativeReplicaApprovalView::Approval", json::field("state", &ApprovalCase::state),
    json::field("approval", &ApprovalCase::approval, kNativeReplicaCeremony));

struct RetainedCase {
  std::string state = "retained";
  std::vector<RetainedReplicaPreparation> preparations;
};
const auto kRetainedCase = json::record<RetainedCase>(
    "NativeReplicaExchangeView::Retained", json::field("state", &RetainedCase::state),
    json::field("preparations", &RetainedCase::preparations, kRetainedReplicaPreparation));

// The members are filled by position, so their order has to match the braces in the exchange
// serializer.
struct FilesCase {
  std::string state = "files";
  std::string directory;
  std::vector<std::string> files;
};
const auto kFilesCase = json::record<FilesCase>("NativeReplicaExchangeView::Files", json::field("state", &FilesCase::state),
                                                json::field("directory", &FilesCase::directory),
                                                json::field("files", &FilesCase::files));

struct ExportedCase {
  std::string state = "exported";
  std::string path;
};
const auto kExportedCase = json::record<ExportedCase>(
    "NativeReplicaExchangeView::Exported", json::field("state", &ExportedCase::state),
    json::field("path", &ExportedCase::path));

struct PreviewCase {
  std::string state = "preview";
  ReplicaExchangePreview preview;
};
const auto kPreviewCase = json::record<PreviewCase>(
    "NativeReplicaExchangeView::Preview", json::field("state", &PreviewCase::state),
    json::field("preview", &PreviewCase::preview, kReplicaExchangePreview));

// Repeats the preparation's four values instead of nesting the struct, so that its keys stand
// beside "state" and not under a "preparation" key.
struct PreparationCase {
  std::string state = "preparation";
  std::string operation;
  std::string localRole;
  std::string lifecycle;
  std::int64_t expiresAt = 0;
};
const auto kPreparationCase = json::record<PreparationCase>(
    "NativeReplicaExchangeView::Preparation", json::field("state", &PreparationCase::state),
    json::field("operation", &PreparationCase::operation), json::field("localRole", &PreparationCase::localRole),
    json::field("lifecycle", &PreparationCase::lifecycle), json::field("expiresAt", &PreparationCase::expiresAt));

}  // namespace

// The cases differ in their state word as well as their content: Completed and Cancelled have the
// same shape and are told apart in the text by that word alone.
std::string serialize_native_replica_approval_view(const NativeReplicaApprovalView& view) {
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, approval_view::Review>) {
          return json::write_text(kReviewCase, ReviewCase{"review", c.review});
        } else if constexpr (std::is_same_v<C, approval_view::Ceremonies>) {
          return json::write_text(kCeremonyList, CeremonyList{"ceremonies", c.ceremonies});
        } else if constexpr (std::is_same_v<C, approval_view::Completed>) {
          return json::write_text(kApprovalCase, ApprovalCase{"completed", c.approval});
        } else {
          // Stands for Cancelled. A new case that also had an approval member would compile and be
          // written as "cancelled", so it needs its own branch above.
          return json::write_text(kApprovalCase, ApprovalCase{"cancelled", c.approval});
        }
      },
      view);
}

std::string serialize_native_replica_exchange_view(const NativeReplicaExchangeView& view) {
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, exchange_view::Retained>) {
          return json::write_text(kRetainedCase, RetainedCase{"retained", c.preparations});
        } else if constexpr (std::is_same_v<C, exchange_view::Files>) {
          // For directory "d" and files "a" and "b" the keys come out as state "files", then
          // directory "d", then the list of both names.
          return json::write_text(kFilesCase, FilesCase{"files", c.directory, c.files});
        } else if constexpr (std::is_same_v<C, exchange_view::Exported>) {
          return json::write_text(kExportedCase, ExportedCase{"exported", c.path});
        } else if constexpr (std::is_same_v<C, exchange_view::Preview>) {
          return json::write_text(kPreviewCase, PreviewCase{"preview", c.preview});
        } else {
          // A reference, so only the four values needed below are copied.
          const auto& p = c.preparation;
          // Filled by position: operation, localRole and lifecycle are all strings, so swapping
          // two of them would still compile and put the values under the wrong keys.
          return json::write_text(kPreparationCase,
                                  PreparationCase{"preparation", p.operation, p.localRole, p.lifecycle, p.expiresAt});
        }
      },
      view);
}

}  // namespace quillmarsh::replicas
