// Reads arbitrary bytes through the desktop program's own readers of outside
// bytes: the custody helper's answer payloads (every record the helper
// sends back), a Keystead backup file found in the backup folder, and the
// page's contact-point request. What must hold: a payload the desktop takes
// is the record its description reads, has the form of its record's table
// (fuzz/custody_shapes.hpp: every required member, nothing the table leaves
// out unless the record passes over unknown keys), and reads back as itself
// from its compact and pretty text and from its value; a backup file is read as its
// exact bytes or refused, listing the folder changes nothing on disk, and
// every listed backup is the file its bundle names, judged by the target's
// own UTF-8 decoder and its own rule of a backup's name; and a contact-point
// request that reads names one of its ten actions, the one its object's
// "action" or its array's first element gives, with exactly that action's
// members (record_shape.hpp), written here.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/core/secret.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "desktop/src/contact_points/contact_point_request.hpp"
#include "desktop/src/portable_keys/keystead_backup_files.hpp"
#include "desktop/src/custody_client/portable_custody_client.hpp"
#include "fuzz/custody_shapes.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/record_shape.hpp"
#include "fuzz/scratch_folder.hpp"
#include "fuzz/text_rules.hpp"

namespace {

using namespace quillmarsh;
using fuzz::check;

// The desktop's payload reader agrees with the record's description, an
// accepted payload has the form of its record's table (custody_shapes.hpp),
// and it keeps every road.
template <class T, class DesktopRead, class Shaped>
void payload(const json::RecordDesc<T>& desc, std::string_view text, DesktopRead read, Shaped shaped) {
  auto taken = read(SecretString(text));
  auto described = json::read_text(desc, text);
  check(taken.has_value() == described.has_value());
  if (!taken) {
    check(!taken.error().message.empty());
    return;
  }
  auto tree = json::parse(text);
  check(tree && shaped(*tree));
  check(json::write_text(desc, *taken) == json::write_text(desc, *described));
  fuzz::check_record_roads(desc, text, [&](std::string_view t) { return json::read_text(desc, t); });
}

// The table's form, nested records of theirs.
auto shaped_as(const fuzz::RecordShape& shape) {
  return [&shape](const json::Value& v) { return fuzz::has_shape(v, shape); };
}

void custody_payloads(std::string_view text) {
  using namespace custody;
  namespace cs = fuzz::custody_shapes;
  fuzz::RecordShape lenient_descriptor = cs::kKeyDescriptor;
  lenient_descriptor.skips_unknown = true;
  payload(portable_key_descriptor_desc(), text, desktop::read_portable_key_descriptor, shaped_as(lenient_descriptor));
  payload(portable_recovery_phrase_preparation_desc(), text, desktop::read_recovery_phrase_preparation,
          shaped_as(cs::kPhrasePreparation));
  payload(portable_key_signature_desc(), text, desktop::read_portable_key_signature, shaped_as(cs::kKeySignature));
  payload(key_import_comparison_desc(), text, desktop::read_key_import_comparison, cs::import_comparison);
  payload(key_import_receipt_desc(), text, desktop::read_key_import_receipt, shaped_as(cs::kImportReceipt));
  payload(encrypted_backup_export_desc(), text, desktop::read_encrypted_backup_export, [](const json::Value& v) {
    return fuzz::has_shape(v, cs::kBackupExport) && cs::nested(v, "descriptor", cs::kBundleDescriptor);
  });
  payload(portable_key_bundle_descriptor_desc(), text, desktop::read_portable_key_bundle_descriptor,
          shaped_as(cs::kBundleDescriptor));
  auto list = desktop::read_portable_key_descriptors(SecretString(text));
  auto described = json::read_list_text(portable_key_descriptor_desc(), text);
  check(list.has_value() == described.has_value());
  if (list) check(list->size() == described->size());
  // The listing the page is given: only a list that reads, as the same
  // descriptors, written with nothing but their own members.
  auto listing = desktop::portable_key_listing_text(SecretString(text));
  if (listing) {
    auto again = json::read_list_text(portable_key_descriptor_desc(), *listing);
    check(list && again && again->size() == list->size());
  } else {
    check(!listing.error().message.empty());
  }
}

const fuzz::ScratchFolder& scratch() {
  static const fuzz::ScratchFolder folder;
  return folder;
}

// The name a backup of a bundle has: "quillmarsh-keystead-backup-", the
// bundle id (letters, digits, "-" and "_"), ".json"; none for another id.
std::optional<std::string> backup_name(std::string_view bundle_id) {
  if (bundle_id.empty()) return std::nullopt;
  for (const char c : bundle_id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return std::nullopt;
  }
  return "quillmarsh-keystead-backup-" + std::string(bundle_id) + ".json";
}

// The bytes lie in the backup folder under the name their own bundle id
// would give (when they name one), else under a fixed backup name. The
// helper's description of a backup is stood in for by reading the file as a
// bundle descriptor.
void backup_files(std::string_view text) {
  const auto& folder = scratch();
  folder.clear();
  std::string name = "quillmarsh-keystead-backup-fuzz.json";
  if (auto own = json::read_text(custody::portable_key_bundle_descriptor_desc(), text)) {
    const auto named = backup_name(own->bundleId);
    if (named) name = *named;
    // The name the desktop gives a bundle's backup is the same.
    auto given = desktop::keystead_backup_file_name(own->bundleId);
    check(given.has_value() == named.has_value() && (!given || *given == *named));
  }
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  folder.write(name, bytes, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto before = folder.snapshot();

  // A backup file is text: read as its exact bytes when they are UTF-8 (of
  // at most 16 MiB), refused otherwise.
  auto read = desktop::read_keystead_backup_path(folder.path(name));
  check(read ? *read == text && fuzz::is_utf8(text) && text.size() <= 16777216 : !fuzz::is_utf8(text));

  const desktop::BackupDescriber describe = [](const std::string& envelope) {
    return desktop::read_portable_key_bundle_descriptor(SecretString(envelope));
  };
  auto views = desktop::list_keystead_backup_files(folder.root().string(), describe);
  check(views.has_value());
  check(views->size() <= 1);
  for (const auto& view : *views) {
    auto expected = backup_name(view.bundleId);
    check(expected && *expected == name && folder.path(*expected) == view.filePath && view.byteCount == text.size());
  }
  auto listed = json::parse(desktop::serialize_portable_key_backup_file_views(*views));
  check(listed && listed->is_array() && listed->as_array().size() == views->size());
  check(folder.snapshot() == before);
}

// The members each action of a contact-point request carries.
const fuzz::RecordShape* contact_action(std::string_view action) {
  static const fuzz::RecordShape kNone{{}, {}};
  static const fuzz::RecordShape kSubject{{"subjectId", "scope"}, {}};
  static const fuzz::RecordShape kChange{{"subjectId", "scope", "points", "expiresAt"}, {}};
  static const fuzz::RecordShape kApply{{"operationId", "displayedReviewDigest", "confirmation"}, {}};
  static const fuzz::RecordShape kOperation{{"operationId"}, {}};
  static const std::pair<std::string_view, const fuzz::RecordShape*> kActions[] = {
      {"list", &kNone},           {"read", &kSubject},      {"verification_material", &kSubject},
      {"prepare_enroll", &kChange}, {"prepare_advance", &kChange}, {"prepare_rehome", &kChange},
      {"prepare_revoke", &kSubject}, {"apply", &kApply},      {"retry", &kOperation},
      {"cancel", &kOperation}};
  for (const auto& [name, shape] : kActions) {
    if (name == action) return shape;
  }
  return nullptr;
}

// The contact-point request read from any JSON value: a refusal always
// has its message.
void contact_point_request(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return;
  auto request = desktop::read_contact_point_request(*value);
  if (!request) {
    check(!request.error().message.empty());
    return;
  }
  const fuzz::RecordShape* shape = contact_action(request->action);
  check(shape != nullptr);
  if (value->is_array()) {
    const auto& items = value->as_array();
    check(!items.empty() && items[0].is_string() && items[0].as_string().view() == request->action &&
          items.size() - 1 <= shape->required.size());
    return;
  }
  const json::Value* action = value->find("action");
  check(action != nullptr && action->is_string() && action->as_string().view() == request->action);
  json::Value rest = *value;
  rest.as_object().erase("action");
  check(fuzz::has_shape(rest, *shape));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  custody_payloads(text);
  backup_files(text);
  contact_point_request(text);
  return 0;
}
