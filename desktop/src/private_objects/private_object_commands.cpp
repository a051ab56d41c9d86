// The commands of private objects: the review of the pending carrier, its
// opening after the typed confirmation, and this device's recipient
// registration. The pending carrier stays pending through every failure but
// a refused content on review.

#include "base/json/record.hpp"
#include "core/private_objects/carrier.hpp"
#include "core/private_objects/recipient.hpp"
#include "desktop/src/activation_links.hpp"
#include "desktop/src/command_dispatch.hpp"
#include "desktop/src/command_groups.hpp"
#include "desktop/src/command_support.hpp"
#include "desktop/src/keystead_host/keystead_host.hpp"
#include "desktop/src/private_objects/private_object_files.hpp"
#include "quillmarsh/platform/files.hpp"

namespace quillmarsh::desktop {

namespace po = private_objects;

namespace {

// The file rules and the read, before anything of the content is checked.
Outcome<CheckedCarrier> read_private_object_carrier_file(const std::string& path) {
  auto canonical = open_private_object_carrier_file(path);
  if (!canonical) return unexpected(canonical.error());
  auto bytes = platform::read_file(*canonical, po::kCarrierMaxBytes);
  if (!bytes) {
    // A file that grew past the bound since it was accepted is refused by size.
    if (bytes.error().code == platform::PlatformErrc::too_large) return fail(std::string(po::kCarrierSizeInvalid));
    return fail("private-object carrier is unavailable");
  }
  return CheckedCarrier{std::move(*canonical), std::move(*bytes)};
}

}  // namespace

Outcome<CheckedCarrier> read_checked_private_object_carrier(const std::string& path) {
  auto carrier = read_private_object_carrier_file(path);
  if (!carrier) return unexpected(carrier.error());
  if (auto parsed = po::parse_private_object_carrier(carrier->bytes); !parsed) return unexpected(parsed.error());
  return carrier;
}

Outcome<po::PrivateObjectDecryptionResult> decrypt_private_object_carrier(const std::string& path,
                                                                          std::string_view confirmation,
                                                                          const custody::CredentialStore& store) {
  auto carrier = read_checked_private_object_carrier(path);
  if (!carrier) return unexpected(carrier.error());
  return po::decrypt_private_object_carrier_bytes(carrier->canonical_path, carrier->bytes, confirmation, store);
}

Outcome<po::PrivateObjectRecipientView> register_private_object_recipient(const DesktopServices& services) {
  auto context = establish_custody_host_context(services);
  if (!context) return unexpected(context.error());
  auto store = services.credential_store ? services.credential_store() : std::nullopt;
  auto descriptor = run_blocking<po::PrivateObjectRecipientDescriptor>(
      *services.blocking,
      [store]() -> Outcome<po::PrivateObjectRecipientDescriptor> {
        if (!store) return fail(std::string(po::kCustodyUnavailable));
        return po::load_or_create_private_object_recipient(*store);
      },
      po::kCustodyInitializationFailed);
  if (!descriptor) return unexpected(descriptor.error());
  auto count = po::register_private_object_recipient_subjects(context->client, context->client.identity.principalId,
                                                              *descriptor);
  if (!count) return fail(count.error().sentence());
  return po::PrivateObjectRecipientView{descriptor->recipientRef, descriptor->algorithm, descriptor->publicKeySpki,
                                        descriptor->custody, *count};
}

namespace {

// The review is made with the lock held, so a forwarded carrier waits for it.
// A carrier whose content is refused is answered once with the refusal and
// then let go: it cannot become valid while pending, no review (and so no
// Cancel) is ever shown for it, and held it would fail every refresh after.
// A carrier the file rules refuse (gone, replaced) stays pending.
Outcome<JsonText> pending_private_object_review(CommandCall& call) {
  auto state = lock_state(call.states().private_object_file, kPrivateObjectPendingUnavailable);
  if (!state) return unexpected(state.error());
  std::optional<std::string>& pending = **state;
  if (!pending) return json_null();
  auto carrier = read_private_object_carrier_file(*pending);
  if (!carrier) return unexpected(carrier.error());
  auto review = po::review_private_object_carrier(carrier->bytes);
  if (!review) {
    pending.reset();
    return unexpected(review.error());
  }
  review->outputPath = po::private_object_output_path(carrier->canonical_path, review->originalFilename);
  if (review->outputPath.empty()) return fail(std::string(po::kCarrierDirectoryInvalid));
  return JsonText{json::write_text(po::kPendingPrivateObjectReview, *review)};
}

// The lock is held only to copy the path and, after a success, to clear it
// when the same carrier is still the pending one.
Outcome<JsonText> decrypt_pending_private_object(CommandCall& call) {
  auto confirmation = call.text("confirmation");
  if (!confirmation) return unexpected(confirmation.error());
  std::string path;
  {
    auto state = lock_state(call.states().private_object_file, kPrivateObjectPendingUnavailable);
    if (!state) return unexpected(state.error());
    const std::optional<std::string>& pending = **state;
    if (!pending) return fail(std::string(kNoPrivateObjectPending));
    path = *pending;
  }
  const auto& services = call.services();
  auto store = services.credential_store ? services.credential_store() : std::nullopt;
  if (!store) return fail(std::string(po::kCustodyUnavailable));
  auto result = decrypt_private_object_carrier(path, *confirmation, *store);
  if (!result) return unexpected(result.error());

  auto state = lock_state(call.states().private_object_file, kPrivateObjectPendingUnavailable);
  if (!state) return unexpected(state.error());
  std::optional<std::string>& pending = **state;
  if (pending && platform::same_path(*pending, path)) pending.reset();
  return JsonText{json::write_text(po::kPrivateObjectDecryptionResult, *result)};
}

Outcome<JsonText> private_object_recipient(CommandCall& call) {
  auto view = register_private_object_recipient(call.services());
  if (!view) return unexpected(view.error());
  return JsonText{json::write_text(po::kPrivateObjectRecipientView, *view)};
}

}  // namespace

std::vector<CommandEntry> private_object_commands() {
  return {
      {"pending_private_object_review", CommandKind::sync, pending_private_object_review},
      {"decrypt_pending_private_object", CommandKind::sync, decrypt_pending_private_object},
      {"private_object_recipient", CommandKind::async, private_object_recipient},
  };
}

}  // namespace quillmarsh::desktop
