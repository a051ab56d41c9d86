/*
 * Carries out one request about a protected P-256 key, given as command line arguments, and writes
 * one line of JSON as its answer. The arguments are held to a fixed shape and to a table of
 * permitted purpose and operation pairs, which also settles whether the operation signs and what
 * its approval says. A signing then reads its start byte, and any request shown, from standard
 * input; shown bytes must hash to the digest being signed before they may choose the approval's
 * words. Only after that are the policy loaded, the caller verified and the key created or opened
 * under a name derived from the request.
 */
#include "custody-helper/src/p256_mode.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <span>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/record.hpp"
#include "core/installation/helper_response.hpp"
#include "base/text/utf8.hpp"
#include "core/custody/cng_keys.hpp"
#include "core/custody/custody_policy.hpp"
#include "core/keystead/host_signing.hpp"
#include "core/signing/signing_intent.hpp"
#include "custody-helper/src/caller_check.hpp"
#include "custody-helper/src/custody_context.hpp"
#include "custody-helper/src/entry.hpp"
#include "quillmarsh/platform/process.hpp"

namespace quillmarsh::custody_helper {

namespace {

// Hashed into every key label along with the platform word. Changing either gives new labels, and
// keys made under the old ones would no longer be found.
constexpr std::string_view kLabelDomain = "quillmarsh/protected-p256-purpose/v1";
// The platform word of the key label.
constexpr std::string_view kPlatformWord = "linux";

// A host signing whose request the helper cannot read says only this.
constexpr std::string_view kHostSignUse = "sign a Keystead request of this device";

// What a host signing is for, by the kind its request names: a signing
// intent by its operation kind, an authorization text by its contract line.
// One phrase a kind, so two operations never ask in the same words.
struct RequestUse {
  // Compared whole against a signing intent's operation kind, but only as a prefix of an
  // authorization text.
  std::string_view kind;
  std::string_view use;
};
constexpr std::array<RequestUse, 4> kIntentUses{{
    {"public_key_binding", "bind this device to your account as its Keystead host"},
    {"web_signin", "approve a web sign-in"},
    {"runtime_signin", "approve an application's sign-in request"},
    {"contact_point_mutation", "change your account's contact points"},
}};
constexpr std::array<RequestUse, 4> kTextUses{{
    {keystead::kDomainEnrollmentConsentPrefix, "approve a protected Actor enrollment"},
    {keystead::kAuthorityTransitionApprovalPrefix, "approve moving your account to a new Actor"},
    {keystead::kRecoveryPromotionAuthorizationPrefix, "install a replacement Actor writer"},
    {keystead::kRecoveryPromotionPreparationPrefix, "prepare a replacement Actor writer"},
}};

// How long the caller has to hand over the request it shows.
constexpr std::chrono::seconds kShownRequestWait{10};

// One permitted pair of purpose and operation; a pair without a row is refused. When signs is
// false the digest must be all zeros, no request length may be given and standard input is not
// read.
struct OperationRule {
  std::string_view purpose;
  std::string_view operation;
  std::string_view challenge_prefix;
  bool signs;
  // What the signature is for, in the helper's own words: the approval shows it.
  std::string_view use;
};

constexpr std::array<OperationRule, 8> kRules{{
    {"keystead_host", "describe", "describe", false, ""},
    {"keystead_host", "initialize", "initialize", false, ""},
    {"keystead_host", "host_sign", "ksi_", true, kHostSignUse},
    {"keystead_host", "host_activate", "knhc_", true, "activate this device as a Keystead host"},
    {"account_service_presence", "describe", "describe", false, ""},
    {"account_service_presence", "initialize", "initialize", false, ""},
    {"account_service_presence", "enroll", "khpc_", true, "enroll this device's presence key"},
    {"account_service_presence", "assert", "knhc_", true, "confirm your presence to the account service"},
}};

// Null for a pair not in the table, such as keystead_host with enroll. Once
// parse_protected_p256_request has accepted a request its pair is known to be there, which is why
// the run uses the result without a check.
const OperationRule* find_rule(std::string_view purpose, std::string_view operation) {
  for (const auto& r : kRules) {
    if (r.purpose == purpose && r.operation == operation) return &r;
  }
  return nullptr;
}

bool is_challenge_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A length as the caller writes it: decimal digits without a leading zero.
std::optional<std::size_t> shown_length(std::string_view text) {
  // Refusing a leading zero leaves one spelling for each length and rules out zero itself. Six
  // digits at most keep the sum below one million, so it cannot overflow before the limit is
  // applied.
  if (text.empty() || text.size() > 6 || text.front() == '0') return std::nullopt;
  std::size_t length = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // For 120 the value goes 1, 12, 120.
    length = length * 10 + static_cast<std::size_t>(c - '0');
  }
  // The longest request any signing shows.
  if (length > keystead::kMaxShownRequestBytes) return std::nullopt;
  return length;
}

// A signing's standard input: the start byte its caller writes once its own
// agent answers this process's approvals, then the shown request when there
// is one (exactly its length), then the end.
Outcome<std::optional<std::string>> read_signing_input(std::optional<std::size_t> shown_length) {
  const auto unreadable = [] { return fail("protected presence request bytes are unreadable"); };
  const std::chrono::milliseconds wait = kShownRequestWait;
  auto input = platform::standard_input_stream(platform::StreamTimeouts{wait, std::nullopt});
  if (!input) return unreadable();
  std::uint8_t start = 0;
  // A missing byte and a wrong byte fail alike, before any request bytes are read.
  if (!input->read_exact(std::span(&start, 1)) || start != keystead::kProtectedHelperStartByte) {
    return fail("protected presence helper was not started by its caller");
  }
  // An empty optional is success, not failure: the caller showed no request, and the approval
  // falls back on the rule's own words.
  if (!shown_length) return std::optional<std::string>();
  const std::size_t length = *shown_length;
  std::string bytes(length, '\0');
  auto span = std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
  if (!input->read_exact(span)) return unreadable();
  std::uint8_t more = 0;
  // Input must end right after the announced length. With 120 announced and 121 bytes sent, this
  // read gets the extra byte and the whole request is refused.
  auto end = input->read_some(std::span(&more, 1));
  if (!end || *end != 0) return unreadable();
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace

// Chooses among fixed phrases, so no text from the request itself reaches the approval, and the
// returned view stays valid after the request is gone. An intent of kind web_signin gives "approve
// a web sign-in".
std::string_view host_sign_use(std::string_view request) {
  if (auto kind = signing::read_signing_intent_operation_kind(request)) {
    for (const auto& entry : kIntentUses) {
      if (entry.kind == *kind) return entry.use;
    }
    // A readable intent of an unlisted kind gets the general phrase at once and is not tried as an
    // authorization text.
    return kHostSignUse;
  }
  for (const auto& entry : kTextUses) {
    if (request.starts_with(entry.kind)) return entry.use;
  }
  return kHostSignUse;
}

// Takes flag and value pairs in one fixed order: 12 arguments, or 14 when a request length
// follows. Flags stand at even positions and values at odd ones. The result is a request whose
// pair is in the table and whose fields fit that pair's rule.
Outcome<ProtectedP256HelperRequest> parse_protected_p256_request(const std::vector<std::string>& args) {
  static constexpr std::array<std::string_view, 6> kFlags{"--contract",      "--purpose", "--operation",
                                                          "--challenge-ref", "--sha256",  "--key-scope"};
  const bool shows_request = args.size() == 14 && args[12] == "--request-bytes";
  bool shape = args.size() == 12 || shows_request;
  // Pair 3, for example, expects --challenge-ref at position 6, with its value at 7. Testing shape
  // first keeps the loop from reading past a list of the wrong length.
  for (std::size_t i = 0; shape && i < kFlags.size(); ++i) shape = args[2 * i] == kFlags[i];
  if (!shape || args[1] != kP256RequestContract) return fail("protected presence request shape is invalid");
  ProtectedP256HelperRequest r{args[3], args[5], args[7], args[9], args[11], std::nullopt};
  const OperationRule* rule = find_rule(r.purpose, r.operation);
  if (rule == nullptr) return fail("protected presence operation is invalid");
  // Both hex fields must be 64 lowercase digits. The challenge must begin with the rule's prefix,
  // so a describe request carries one starting with the word describe, and may not exceed 128
  // characters. An operation that does not sign must send 64 zeros as its digest.
  const bool scope_ok =
      is_lowercase_hex(r.keyScope, 64) && is_lowercase_hex(r.sha256, 64) &&
      r.challengeRef.size() >= rule->challenge_prefix.size() && r.challengeRef.starts_with(rule->challenge_prefix) &&
      r.challengeRef.size() <= 128 && std::all_of(r.challengeRef.begin(), r.challengeRef.end(), is_challenge_char) &&
      (rule->signs || r.sha256 == std::string(64, '0'));
  if (!scope_ok) return fail("protected presence request scope is invalid");
  // Only a signing shows what it signs.
  if (shows_request) {
    r.requestBytes = shown_length(args[13]);
    // Reached only when the length flag was given, so an unreadable length is an error here and
    // not the same as no request shown.
    if (!r.requestBytes || !rule->signs) return fail("protected presence request scope is invalid");
  }
  return r;
}

// Depends only on purpose and key scope, so describe, initialize and the signing operations of one
// purpose and scope all reach the same key. The zero byte between parts keeps their boundaries
// distinct: ab then c does not hash like a then bc.
std::string derive_protected_p256_key_label(const ProtectedP256HelperRequest& request) {
  const std::uint8_t zero = 0;
  const crypto::Bytes z(&zero, 1);
  const auto digest = crypto::sha256({crypto::as_bytes(kLabelDomain), z, crypto::as_bytes(kPlatformWord), z,
                                      crypto::as_bytes(request.purpose), z, crypto::as_bytes(request.keyScope)});
  // Keeps the first 16 of the digest's 32 bytes, giving 32 hex digits and a label of 37
  // characters.
  return "p256-" + lower_hex_encode(std::span<const std::uint8_t>(digest.data(), 16));
}

// The two mechanism members are filled only alongside a public key. An unavailable answer still
// has every member, with empty strings for the key, the mechanisms and the signature.
std::string protected_p256_response_line(std::string_view purpose, std::string_view key_scope,
                                         std::string_view state, std::string_view public_key,
                                         std::string_view signature) {
  const bool has_key = !public_key.empty();
  installation::HelperResponse answer{std::string(kP256ResponseContract),
                                      std::string(state),
                                      std::string(purpose),
                                      std::string(key_scope),
                                      std::string(public_key),
                                      std::string(has_key ? kP256CustodyMechanism : ""),
                                      std::string(has_key ? kP256PresenceMechanism : ""),
                                      std::string(signature)};
  // The members in name order, every one a string, then a line feed.
  return json::write_sorted(installation::helper_response_desc(), answer) + "\n";
}

// A key that does not exist is an answer, not a failure: describe and the signing operations then
// print the state unavailable and return success. Other problems return an error and print no
// answer line.
Outcome<void> run_protected_p256_mode(const std::vector<std::string>& args, std::FILE* out) {
  for (const auto& a : args) {
    if (!is_valid_utf8(a)) return fail("Windows protected-presence argument is invalid");
  }
  auto request = parse_protected_p256_request(args);
  if (!request) return unexpected(request.error());
  // The request shown must be the one signed: words read from bytes whose
  // digest is not the one signed would describe something else.
  std::optional<std::string> shown;
  if (find_rule(request->purpose, request->operation)->signs) {
    auto bytes = read_signing_input(request->requestBytes);
    if (!bytes) return unexpected(bytes.error());
    // Applies only when bytes were shown. A signing without them goes on, but its approval cannot
    // name the particular request.
    if (*bytes && lower_hex_encode(crypto::sha256(**bytes)) != request->sha256) {
      return fail("protected presence request bytes do not match the digest to sign");
    }
    shown = std::move(*bytes);
  }
  auto policy = custody::load_windows_custody_policy(custody::kCustodyHelperRole);
  if (!policy) return unexpected(policy.error());
  if (auto ok = verify_custody_caller(*policy); !ok) return unexpected(ok.error());
  auto name = custody::derive_cng_key_name(*policy, derive_protected_p256_key_label(*request));
  if (!name) return unexpected(name.error());
  if (auto ok = install_default_vault_services(); !ok) return unexpected(ok.error());
  platform::KeyStorage* storage = vault_services().storage;
  if (storage == nullptr) return fail("Windows TPM key storage is unavailable");

  const auto print = [&](std::string_view state, std::string_view public_key, std::string_view signature) {
    const std::string line = protected_p256_response_line(request->purpose, request->keyScope, state, public_key,
                                                          signature);
    // The flush is checked too, because a buffered write can report success before the line has
    // reached the caller.
    if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0) {
      return Outcome<void>(fail("protected presence answer could not be written"));
    }
    return Outcome<void>();
  };

  custody::ProtectedCngKey key;
  // Only initialize creates a key. The other operations open an existing one, so a describe or a
  // signing never brings a key into being.
  if (request->operation == "initialize") {
    auto created = custody::create_protected_p256_key(*storage, *name);
    if (!created) return unexpected(created.error());
    key = std::move(*created);
  } else {
    auto opened = custody::open_protected_p256_key(*storage, *name);
    if (!opened) return unexpected(opened.error());
    if (!*opened) return print("unavailable", "", "");
    key = std::move(**opened);
  }
  auto point = custody::export_p256_public_key(key);
  if (!point) return unexpected(point.error());
  const std::string public_key = "p256:x963:" + base64_encode(*point);
  const OperationRule* rule = find_rule(request->purpose, request->operation);
  // Both describe and initialize end here, with the public key and no signature.
  if (!rule->signs) return print("ready", public_key, "");
  auto digest_bytes = hex_decode(request->sha256, HexDigits::lower_only);
  if (!digest_bytes || digest_bytes->size() != 32) return fail("protected presence request scope is invalid");
  std::array<std::uint8_t, 32> digest{};
  std::copy(digest_bytes->begin(), digest_bytes->end(), digest.begin());
  // Only host_sign draws its words from the shown bytes. Other signings may show a request as
  // well, and it must match the digest, but their approval keeps the phrase of their rule.
  const bool named = shown && request->operation == "host_sign";
  // The purpose has to be on the key before sign_p256_digest is called, as that call takes only
  // the key and the digest and carries no words of its own.
  key.key->set_use_purpose(std::string(named ? host_sign_use(*shown) : rule->use));
  auto signature = custody::sign_p256_digest(key, digest);
  if (!signature) return unexpected(signature.error());
  // The signature is written in base64url, while the public key above uses plain base64 after its
  // prefix, so a reader of the answer must decode the two differently.
  return print("signed", public_key, base64url_encode(*signature));
}

}  // namespace quillmarsh::custody_helper
