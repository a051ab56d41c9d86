// Reads arbitrary bytes as a private-object carrier (the file a person
// hands the program) and, parsed as JSON, as the three replica requests the
// page sends. The carrier keeps the record roads; a carrier that passes every
// check reviews to its own manifest; the requests either read or fail with a
// message, and nothing crashes or leaks on the way. A pairing request that
// reads is judged by the request's form, written here (record_shape.hpp):
// one of its twelve actions, named by its object's "action" or its array's
// first element and matching the step it reads as, with exactly that step's
// members, a scope among them of role, runtime family and lane; then run for a
// device account, it is taken (pairing is unavailable on this platform)
// exactly when its values hold the request's rules written here
// (pairing_values_hold), and refused for a device account of no bytes or of
// 257. An approval or exchange request that reads is run for a device
// account too, and is taken (approvals are unavailable on this platform)
// exactly when its values hold the request's rules written here
// (approval_verdict, exchange_verdict), refused in the approval's or the
// exchange's words as those rules say, and refused for a device account of
// no bytes or of 257; the build's seeds "made-replica-*" take each action
// and stand one off in each rule. A carrier's
// file name is judged by the rule written here (file_name_holds), with the
// target's own decoder and table of the characters that break a name, make it
// read otherwise than its bytes or show nothing; the build's seeds
// "made-carrier-name-*" stand on each edge of that table and of the name's
// other bounds.
//
// A carrier the reading takes is also opened on a device of the target's
// own: a recipient key made for the run and kept in a credential store in
// memory, the carrier written to a file of a folder of the target's. It is
// opened as it came on a device with no recipient key (refused, with none
// made and nothing written), and with its content key envelope made anew
// for that recipient (the content key the build's seeds "made-sealed-*"
// seal their chunks under, fuzz/carrier_key.hpp, wrapped by RSA-OAEP for the
// recipient, which the carrier's reading must still take), where it must
// open exactly when the opening's rules, written here (opened_by_rules),
// give its content: the confirmation "OPEN " and the manifest id; each
// chunk in its order opened by OpenSSL's AES-256-GCM under that key, its
// first 12 bytes the nonce and its last 16 the tag, bound to the encryption
// profile, the manifest id, the ordinal and the original size joined by zero
// bytes; the whole exactly the original size with the integrity root its
// "sha256:" digest; a name not taken in the folder. An opening writes
// exactly that content there under that name and names it; a refusal
// leaves the folder as it was.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"
#include "base/time/rfc3339.hpp"
#include "core/custody/stored_credentials.hpp"
#include "core/private_objects/carrier.hpp"
#include "core/private_objects/recipient.hpp"
#include "core/replicas/approval_request.hpp"
#include "core/replicas/pairing_request.hpp"
#include "desktop/src/private_objects/private_object_files.hpp"
#include "fuzz/carrier_key.hpp"
#include "fuzz/record_roads.hpp"
#include "fuzz/record_shape.hpp"
#include "fuzz/scratch_folder.hpp"
#include "fuzz/text_rules.hpp"

namespace {

using quillmarsh::fuzz::RecordShape;

// Each pairing step's action and members, in the request's own order.
struct PairingStep {
  std::string_view action;
  RecordShape members;
};

const PairingStep kPairingSteps[] = {
    {"prepare_files", {{}, {}}},
    {"list_files", {{}, {}}},
    {"preview_file", {{"fileName"}, {}}},
    {"begin_target", {{"runtimeFamilyId", "runtimeNetworkLaneId", "stores", "replicaExpiresAt", "confirmation"}, {}}},
    {"join_target", {{"fileName", "candidateDigest", "confirmation"}, {}}},
    {"list", {{"scope"}, {}}},
    {"export", {{"scope", "handle"}, {}}},
    {"import", {{"scope", "handle", "fileName", "candidateDigest"}, {}}},
    {"review", {{"scope", "handle"}, {}}},
    {"confirm", {{"scope", "handle", "displayedFingerprint", "independentlyCompared"}, {}}},
    {"cancel", {{"scope", "handle"}, {}}},
    {"retire_expired", {{"scope", "confirmation"}, {}}},
};
const RecordShape kPairingScope{{"role", "runtimeFamilyId", "runtimeNetworkLaneId"}, {}};

// The rules of a pairing request's values, written here: a replica file's
// name is "rpcf_", 32 lowercase hexadecimal digits and
// ".quillmarsh-replica.json"; a runtime identifier 1 to 128 letters, digits,
// ".", "-", ":" and "_"; a scope's role "source" or "target" with a runtime
// family and lane; a handle, digest or fingerprint 64 lowercase hexadecimal
// digits; a target begun with its confirmation words, 1 or 2 stores of
// "profiles" and "continuity_application_state" in strictly ascending order
// and an expiry more than 300 s and at most 90 days after now; a join with
// its file, digest and words; a confirmation whose two fingerprints agree;
// retiring with its words. Taken, a request finds pairing unavailable here;
// refused, it is an invalid request (or an invalid expiry where the expiry
// is past the calendar).
constexpr std::int64_t kPairingNow = 1'772'359'200;  // 2026-03-01T10:00:00Z

bool is_lower_hex_of(std::string_view t, std::size_t n) {
  return t.size() == n && t.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool is_replica_file(std::string_view t) {
  return t.size() == 61 && t.starts_with("rpcf_") && t.ends_with(".quillmarsh-replica.json") &&
         is_lower_hex_of(t.substr(5, 32), 32);
}

bool is_runtime_id(std::string_view t) { return quillmarsh::fuzz::is_word_text(t, 128); }

// A pairing's or an approval's scope: their members are the same.
template <class Scope>
bool scope_holds(const Scope& s) {
  return (s.role == "source" || s.role == "target") && is_runtime_id(s.runtimeFamilyId) &&
         is_runtime_id(s.runtimeNetworkLaneId);
}

bool pairing_values_hold(const quillmarsh::replicas::PairingRequest& request) {
  using namespace quillmarsh::replicas;
  struct Rules {
    bool operator()(const PrepareFiles&) const { return true; }
    bool operator()(const ListFiles&) const { return true; }
    bool operator()(const PreviewFile& r) const { return is_replica_file(r.fileName); }
    bool operator()(const BeginTarget& r) const {
      const bool stores = !r.stores.empty() && r.stores.size() <= 2 &&
                          std::all_of(r.stores.begin(), r.stores.end(), [](const std::string& store) {
                            return store == "profiles" || store == "continuity_application_state";
                          }) &&
                          (r.stores.size() < 2 || r.stores[0] < r.stores[1]);
      return is_runtime_id(r.runtimeFamilyId) && is_runtime_id(r.runtimeNetworkLaneId) &&
             r.confirmation == "START READ-ONLY TARGET PAIRING" && r.replicaExpiresAt > kPairingNow + 300 &&
             r.replicaExpiresAt <= kPairingNow + 7'776'000 && stores;
    }
    bool operator()(const JoinTarget& r) const {
      return is_replica_file(r.fileName) && is_lower_hex_of(r.candidateDigest, 64) &&
             r.confirmation == "JOIN READ-ONLY TARGET PAIRING";
    }
    bool operator()(const List& r) const { return scope_holds(r.scope); }
    static bool handled(const PairingScope& scope, std::string_view handle) {
      return scope_holds(scope) && is_lower_hex_of(handle, 64);
    }
    bool operator()(const Export& r) const { return handled(r.scope, r.handle); }
    bool operator()(const Review& r) const { return handled(r.scope, r.handle); }
    bool operator()(const Cancel& r) const { return handled(r.scope, r.handle); }
    bool operator()(const Import& r) const {
      return handled(r.scope, r.handle) && is_replica_file(r.fileName) && is_lower_hex_of(r.candidateDigest, 64);
    }
    bool operator()(const Confirm& r) const {
      return handled(r.scope, r.handle) && is_lower_hex_of(r.displayedFingerprint, 64) &&
             r.displayedFingerprint == r.independentlyCompared;
    }
    bool operator()(const RetireExpired& r) const {
      return scope_holds(r.scope) && r.confirmation == "RETIRE EXPIRED LOCAL PAIRINGS";
    }
  };
  return std::visit(Rules{}, request);
}

// The pairing run for a device account (1 to 256 bytes) on this platform.
void paired(const quillmarsh::replicas::PairingRequest& request) {
  using namespace quillmarsh;
  const auto now = UtcTime::from_unix_seconds(kPairingNow);
  auto run = replicas::run_native_replica_pairing(request, "device-account-1", now);
  quillmarsh::fuzz::check(!run.has_value());
  const std::string_view said = run.error().message;
  if (pairing_values_hold(request)) {
    quillmarsh::fuzz::check(said == "Native replica pairing is unavailable on this platform.");
    for (const std::string& account : {std::string(), std::string(257, 'a')}) {
      auto other = replicas::run_native_replica_pairing(request, account, now);
      quillmarsh::fuzz::check(!other && other.error().message == "Invalid native replica pairing request.");
    }
  } else {
    quillmarsh::fuzz::check(said == "Invalid native replica pairing request." || said == "Invalid replica expiry.");
  }
}

// The rules of an approval's and an exchange's values, written here: the
// scope a pairing's; a peer's consent, a ceremony and its review a 64-digit
// lowercase hex digest each; approving with the review displayed being the
// ceremony's and the words "APPROVE READ-ONLY REPLICA", cancelling with
// "CANCEL REPLICA APPROVAL"; an exchange's own ceremony, and its peer where
// it names one; a retry naming its operation by a "sha256:" digest with
// "RETRY RETAINED REPLICA PREPARATION"; a preview of a replica file, and a
// preparation of one with its preview's digest and "PREPARE READ-ONLY
// REPLICA". Taken, each finds approvals unavailable here; refused, an
// approval's own values and the scope are the approval's refusal, the rest
// the exchange's.
enum class Verdict { taken, approval_refused, exchange_refused };

bool ceremony_holds(const quillmarsh::replicas::ApprovalSelection& c) {
  return is_lower_hex_of(c.ceremonyId, 64) && is_lower_hex_of(c.reviewDigest, 64);
}

Verdict approval_verdict(const quillmarsh::replicas::ApprovalRequest& request) {
  using namespace quillmarsh::replicas::approval;
  struct Rules {
    bool operator()(const Issue& r) const { return is_lower_hex_of(r.peer.peerConsentId, 64); }
    bool operator()(const Resume& r) const {
      return is_lower_hex_of(r.peer.peerConsentId, 64) && ceremony_holds(r.ceremony);
    }
    bool operator()(const List&) const { return true; }
    bool operator()(const Approve& r) const {
      return is_lower_hex_of(r.peer.peerConsentId, 64) && ceremony_holds(r.ceremony) &&
             r.displayedReviewDigest == r.ceremony.reviewDigest && r.confirmation == "APPROVE READ-ONLY REPLICA";
    }
    bool operator()(const Cancel& r) const {
      return ceremony_holds(r.ceremony) && r.confirmation == "CANCEL REPLICA APPROVAL";
    }
  };
  const bool scope = std::visit([](const auto& r) { return scope_holds(r.scope); }, request);
  return scope && std::visit(Rules{}, request) ? Verdict::taken : Verdict::approval_refused;
}

Verdict exchange_verdict(const quillmarsh::replicas::ExchangeRequest& request) {
  using namespace quillmarsh::replicas::exchange;
  using quillmarsh::replicas::ApprovalSelection;
  using quillmarsh::replicas::PeerSelection;
  const auto approved = [](const PeerSelection& peer, const ApprovalSelection& ceremony) {
    return is_lower_hex_of(peer.peerConsentId, 64) && ceremony_holds(ceremony);
  };
  const auto either = [](bool approval, bool exchange) {
    return !approval ? Verdict::approval_refused : exchange ? Verdict::taken : Verdict::exchange_refused;
  };
  struct Rules {
    decltype(approved) ok;
    decltype(either) of;
    Verdict operator()(const ListRetained& r) const { return of(ceremony_holds(r.localCeremony), true); }
    Verdict operator()(const RetryRetained& r) const {
      return of(ok(r.peer, r.localCeremony),
                r.operation.starts_with("sha256:") && is_lower_hex_of(std::string_view(r.operation).substr(7), 64) &&
                    r.confirmation == "RETRY RETAINED REPLICA PREPARATION");
    }
    Verdict operator()(const PrepareFiles&) const { return Verdict::taken; }
    Verdict operator()(const ListFiles&) const { return Verdict::taken; }
    Verdict operator()(const ExportApproval& r) const { return of(ok(r.peer, r.localCeremony), true); }
    Verdict operator()(const PreviewPeerApproval& r) const {
      return of(ok(r.peer, r.localCeremony), is_replica_file(r.fileName));
    }
    Verdict operator()(const Prepare& r) const {
      return of(ok(r.peer, r.localCeremony), is_replica_file(r.fileName) && is_lower_hex_of(r.previewDigest, 64) &&
                                                 r.confirmation == "PREPARE READ-ONLY REPLICA");
    }
  };
  if (!std::visit([](const auto& r) { return scope_holds(r.scope); }, request)) {
    return Verdict::approval_refused;
  }
  return std::visit(Rules{approved, either}, request);
}

constexpr std::string_view kApprovalRefused =
    "Native replica approval is unavailable, changed, expired or denied. Refresh this account's ceremony.";
constexpr std::string_view kExchangeRefused =
    "Replica approval exchange is unavailable, changed, expired or denied. Reload this account's status; no "
    "automatic retry was made.";

// An approval or exchange run for a device account (1 to 256 bytes) on this
// platform: never done, in the sentence its verdict gives.
template <class Request, class Run>
void approved(const Request& request, Verdict verdict, Run run, std::string_view unavailable,
              std::string_view refused_for_account) {
  using quillmarsh::fuzz::check;
  auto said = run(request, "device-account-1");
  check(!said.has_value());
  const std::string_view words = said.error().message;
  check(verdict == Verdict::taken            ? words == unavailable
        : verdict == Verdict::approval_refused ? words == kApprovalRefused
                                               : words == kExchangeRefused);
  for (const std::string& account : {std::string(), std::string(257, 'a')}) {
    auto other = run(request, account);
    check(!other && other.error().message == refused_for_account);
  }
}

bool pairing_holds(const quillmarsh::json::Value& value, std::size_t step) {
  const PairingStep& s = kPairingSteps[step];
  if (value.is_array()) {
    const auto& items = value.as_array();
    return !items.empty() && items[0].is_string() && items[0].as_string().view() == s.action &&
           items.size() - 1 <= s.members.required.size();
  }
  const quillmarsh::json::Value* action = value.find("action");
  if (action == nullptr || !action->is_string() || action->as_string().view() != s.action) return false;
  quillmarsh::json::Value rest = value;
  rest.as_object().erase("action");
  const quillmarsh::json::Value* scope = rest.find("scope");
  return quillmarsh::fuzz::has_shape(rest, s.members) &&
         (scope == nullptr || quillmarsh::fuzz::has_shape(*scope, kPairingScope));
}

// The characters a carrier's file name may not hold beyond the C0 controls
// and DEL: the C1 controls, the line and paragraph separators, the
// bidirectional controls (a right-to-left override makes "exe.txt" read
// "txt.exe"), the interlinear annotation controls and the characters that
// show nothing (the combining grapheme joiner, the Hangul fillers, the Khmer
// inherent vowels, the Mongolian selectors and vowel separator, the zero
// width space, word joiner and invisible operators, the deprecated format
// characters, the byte order mark, U+FFF0-U+FFF8, the shorthand format and
// musical controls, the tags and their plane's other ignorables). The zero
// width joiner and non-joiner and the soft hyphen are a name's own.
struct Refused {
  char32_t first, last;
};
constexpr Refused kNameRefused[] = {
    {0x0080, 0x009F}, {0x034F, 0x034F}, {0x061C, 0x061C}, {0x115F, 0x1160}, {0x17B4, 0x17B5},
    {0x180B, 0x180F}, {0x200B, 0x200B}, {0x200E, 0x200F}, {0x2028, 0x2029}, {0x202A, 0x202E},
    {0x2060, 0x2064}, {0x2065, 0x2065}, {0x2066, 0x2069}, {0x206A, 0x206F}, {0x3164, 0x3164},
    {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFF8}, {0xFFF9, 0xFFFB}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0000, 0xE007F}, {0xE0080, 0xE00FF}, {0xE01F0, 0xE0FFF},
};

bool is_selector(char32_t c) { return (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF); }

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

// A name the device namespace keeps for itself, in any case, with or without
// an extension: its stem before the first dot, blanks at its end dropped.
bool is_device_name(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  const std::string upper = upper_ascii(stem);
  for (std::string_view fixed : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (upper == fixed) return true;
  if (upper.size() < 3 || (upper.substr(0, 3) != "COM" && upper.substr(0, 3) != "LPT")) return false;
  const std::string_view number = std::string_view(upper).substr(3);
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\u00b9" || number == "\u00b2" ||
         number == "\u00b3";
}

// The name a carrier gives its file: 1 to 512 bytes of UTF-8, no control,
// no path or wildcard character, not hidden (a first "."), not ending in "."
// or a blank, no character of kNameRefused, no variation selector but one
// right after a character of its own, and no device name.
bool file_name_holds(std::string_view name) {
  if (name.empty() || name.size() > 512 || name.front() == '.' || name.back() == '.' || name.back() == ' ')
    return false;
  const auto scalars = quillmarsh::fuzz::utf8_scalars(name);
  if (!scalars) return false;
  bool after_character = false;
  for (const char32_t c : *scalars) {
    if (c < 0x20 || c == 0x7F) return false;
    if (c < 0x80 && std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) return false;
    for (const Refused& r : kNameRefused)
      if (c >= r.first && c <= r.last) return false;
    if (is_selector(c) && !after_character) return false;
    after_character = !is_selector(c);
  }
  return !is_device_name(name);
}

// The device carriers are opened on.
struct Recipient {
  quillmarsh::fuzz::ScratchFolder folder;
  std::shared_ptr<quillmarsh::custody::StoredCredentialMap> map =
      std::make_shared<quillmarsh::custody::StoredCredentialMap>();
  quillmarsh::custody::CredentialStore store = quillmarsh::custody::CredentialStore::in_memory(map);
  std::shared_ptr<quillmarsh::custody::StoredCredentialMap> no_key_map =
      std::make_shared<quillmarsh::custody::StoredCredentialMap>();
  quillmarsh::custody::CredentialStore no_key = quillmarsh::custody::CredentialStore::in_memory(no_key_map);
  quillmarsh::crypto::RsaPrivateKey key = *quillmarsh::crypto::RsaPrivateKey::generate(2048);
  std::string ref;
  std::string carrier_path = folder.path("carrier.quillmarsh-private-object");

  Recipient() {
    using namespace quillmarsh;
    // Kept as the device keeps it: its PKCS #8 form in standard base64.
    const std::string text = base64_encode(key.pkcs8_der().span());
    fuzz::check(custody::write_stored_credential(
                    store, private_objects::kRecipientService, private_objects::kRecipientAccount,
                    SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())))
                    .has_value());
    // Named by "ckr_" and the first 24 lowercase hex digits of the SHA-256
    // of its public key's SubjectPublicKeyInfo.
    ref = "ckr_" + lower_hex_encode(crypto::sha256(key.public_key().spki_der())).substr(0, 24);
  }

  // The names in the folder but the carrier's.
  std::vector<std::string> left() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.root())) {
      if (entry.path().string() != carrier_path) names.push_back(entry.path().filename().string());
    }
    return names;
  }
};

Recipient& recipient() {
  static Recipient r;
  return r;
}

// One chunk opened by AES-256-GCM, or nothing where it does not open.
std::optional<std::string> gcm_open(std::string_view sealed, std::string_view aad) {
  if (sealed.size() < 28) return std::nullopt;
  const auto key = quillmarsh::fuzz::carrier_content_key();
  const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
  const auto u = [](std::string_view t) { return reinterpret_cast<const unsigned char*>(t.data()); };
  const std::string_view nonce = sealed.substr(0, 12);
  const std::string_view body = sealed.substr(12, sealed.size() - 28);
  std::string tag(sealed.substr(sealed.size() - 16));
  std::string out(body.size(), '\0');
  int length = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), u(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, u(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length, u(body),
                        static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + length, &length) != 1) {
    return std::nullopt;
  }
  return out;
}

// The content the opening's rules give the carrier, if any.
std::optional<std::string> opened_by_rules(const quillmarsh::private_objects::NativePrivateObjectCarrier& c) {
  using namespace quillmarsh;
  const auto& m = c.manifest;
  std::string content;
  for (const auto& chunk : c.chunks) {
    auto sealed = base64_decode(chunk.ciphertextBase64);
    if (!sealed) return std::nullopt;
    std::string aad = "quillmarsh-private-object-aes-gcm-chunk-v1";
    aad += '\0' + m.attachmentManifestId + '\0' + std::to_string(chunk.ordinal) + '\0' + std::to_string(m.originalSize);
    auto opened = gcm_open(std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()), aad);
    if (!opened) return std::nullopt;
    content += *opened;
  }
  if (content.size() != m.originalSize || m.integrityRoot != "sha256:" + lower_hex_encode(crypto::sha256(content))) {
    return std::nullopt;
  }
  return content;
}

void write_carrier(Recipient& r, std::string_view bytes) {
  r.folder.write("carrier.quillmarsh-private-object",
                 std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

void opened_on_this_device(std::string_view text, const quillmarsh::private_objects::NativePrivateObjectCarrier& as_came) {
  using namespace quillmarsh;
  using fuzz::check;
  Recipient& r = recipient();
  const std::string confirmation = "OPEN " + as_came.manifest.attachmentManifestId;
  // As it came, on a device with no recipient key: refused with none made
  // and nothing written. (Each opening that reaches the recipient's key reads
  // and checks it, an RSA key's pairwise check, so the target reaches it once
  // an input.)
  write_carrier(r, text);
  check(!desktop::decrypt_private_object_carrier(r.carrier_path, confirmation, r.no_key) && r.left().empty());
  auto no_key = r.no_key_map->lock();
  check(no_key && (*no_key)->empty());

  auto carrier = as_came;
  const auto key = fuzz::carrier_content_key();
  auto wrapped = r.key.public_key().oaep_sha256_encrypt(key);
  check(wrapped.has_value());
  carrier.contentKeyEnvelope.recipientKeyRef = r.ref;
  carrier.contentKeyEnvelope.wrappedContentKey = base64_encode(std::span<const std::uint8_t>(*wrapped));
  const std::string anew = json::write_text(private_objects::kNativePrivateObjectCarrier, carrier);
  check(private_objects::parse_private_object_carrier(
            std::span(reinterpret_cast<const std::uint8_t*>(anew.data()), anew.size()))
            .has_value());
  write_carrier(r, anew);
  check(!desktop::decrypt_private_object_carrier(r.carrier_path, confirmation + " ", r.store) && r.left().empty());
  // The folder holds the carrier alone: a name that is the carrier's own
  // is one already taken, which no opening writes over.
  const auto content = carrier.manifest.originalFilename == "carrier.quillmarsh-private-object"
                           ? std::nullopt
                           : opened_by_rules(carrier);
  auto opened = desktop::decrypt_private_object_carrier(r.carrier_path, confirmation, r.store);
  if (!opened) {
    check(!content && !opened.error().message.empty() && r.left().empty());
    return;
  }
  const auto& m = carrier.manifest;
  check(content && opened->attachmentManifestId == m.attachmentManifestId &&
        opened->originalFilename == m.originalFilename && opened->plaintextBytes == m.originalSize &&
        opened->outputPath == (std::filesystem::canonical(r.folder.root()) / m.originalFilename).string() &&
        r.left() == std::vector<std::string>{m.originalFilename});
  std::ifstream in(opened->outputPath, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  check(written == *content);
  std::filesystem::remove(opened->outputPath);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmarsh;
  using fuzz::check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::span<const std::uint8_t> bytes(data, size);

  fuzz::check_record_roads(private_objects::kNativePrivateObjectCarrier, text,
                           [](std::string_view t) { return json::read_text(private_objects::kNativePrivateObjectCarrier, t); });
  auto carrier = private_objects::parse_private_object_carrier(bytes);
  if (!carrier) {
    check(!carrier.error().message.empty());
  } else {
    auto review = private_objects::review_private_object_carrier(bytes);
    check(review && review->attachmentManifestId == carrier->manifest.attachmentManifestId &&
          review->originalSize == carrier->manifest.originalSize &&
          review->originalFilename == carrier->manifest.originalFilename &&
          file_name_holds(carrier->manifest.originalFilename));
    opened_on_this_device(text, *carrier);
  }

  auto value = json::parse(text);
  if (value) {
    auto pairing = replicas::read_pairing_request(*value);
    check(pairing || !pairing.error().message.empty());
    if (pairing) {
      check(pairing_holds(*value, pairing->index()));
      paired(*pairing);
    }
    auto approval = replicas::read_approval_request(*value);
    check(approval || !approval.error().message.empty());
    if (approval) {
      approved(*approval, approval_verdict(*approval), replicas::run_native_replica_approval,
               "Native replica approvals are unavailable on this platform.", kApprovalRefused);
    }
    auto exchange = replicas::read_exchange_request(*value);
    check(exchange || !exchange.error().message.empty());
    if (exchange) {
      approved(*exchange, exchange_verdict(*exchange), replicas::run_native_replica_exchange,
               "Native replica approval exchange is unavailable on this platform.", kExchangeRefused);
    }
  }
  return 0;
}
