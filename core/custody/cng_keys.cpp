/*
 * Opens, creates, checks and uses keys held in the platform crypto provider, and turns identity
 * text into binary SID form. The create and open functions first get a provider that reports
 * hardware, then a key, and hand back both together once verify_cng_key_policy has read the key's
 * stored properties. Export, signing and RSA wrapping work on a key that is already open and do
 * not check its policy again. Handles are held in unique_ptr, so an early return releases them.
 */
#include "core/custody/cng_keys.hpp"

#include "quillmarsh/platform/peer_identity.hpp"

#include <charconv>
#include <limits>
#include <utility>

namespace quillmarsh::custody {

namespace ks = platform;

namespace {

constexpr std::size_t kMaxPropertySize = 16384;
constexpr std::size_t kMaxExportSize = 4096;
constexpr std::size_t kMaxWrappedSize = 16384;
constexpr std::uint32_t kEccP256PublicMagic = 0x31534345;  // "ECS1"

// Reads four bytes, lowest first: 45 43 53 31 gives 0x31534345. There is no bounds check, so
// callers must first make sure that at + 4 bytes exist. The casts come before the shifts because a
// plain byte would be promoted to signed int, where a shift by 24 can reach the sign bit.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// One template serves both key and provider handles; the public overloads below only choose the
// handle type. An empty value is refused like an oversized one, so callers get between 1 and 16384
// bytes.
template <class Handle>
Outcome<std::vector<std::uint8_t>> read_property(const Handle& handle, std::string_view property) {
  auto bytes = handle.get_property(property);
  if (!bytes) return fail("Windows CNG key property is unavailable");
  if (bytes->empty() || bytes->size() > kMaxPropertySize) return fail("Windows CNG key property size is invalid");
  return std::move(*bytes);
}

template <class Handle>
Outcome<std::uint32_t> read_property_u32(const Handle& handle, std::string_view property) {
  auto bytes = read_property(handle, property);
  if (!bytes) return unexpected(bytes.error());
  // Bytes past the fourth are ignored. The bytes 00 08 00 00 give 2048.
  if (bytes->size() < 4) return fail("Windows CNG key property is invalid");
  return le32(*bytes, 0);
}

// Has three outcomes: a verified key, an empty optional when no key opens, and an error when the
// provider fails or the key's policy is too weak. A weak key is therefore not mistaken for a
// missing one.
Outcome<std::optional<ProtectedCngKey>> open_existing(KeyStorage& storage, std::string_view name,
                                                      bool require_length_2048, bool require_approval_policy) {
  auto provider = open_platform_crypto_provider(storage);
  if (!provider) return unexpected(provider.error());
  auto key = (*provider)->open_key(name);
  // Whatever the reason, a key that cannot be opened counts as missing.
  if (!key) return std::optional<ProtectedCngKey>();
  auto verified = verify_cng_key_policy(std::move(*key), require_length_2048, require_approval_policy);
  if (!verified) return unexpected(verified.error());
  return std::optional<ProtectedCngKey>(ProtectedCngKey{std::move(*provider), std::move(*verified)});
}

Outcome<ProtectedCngKey> create_in_provider(KeyStorage& storage, std::string_view name, std::string_view algorithm,
                                            bool require_length_2048, bool require_approval_policy) {
  auto provider = open_platform_crypto_provider(storage);
  if (!provider) return unexpected(provider.error());
  // This may return a key that was there before, since create_persisted_cng_key opens an existing
  // name first. The algorithm is used only when a new key is made.
  auto key = create_persisted_cng_key(**provider, name, algorithm, require_length_2048, require_approval_policy);
  if (!key) return unexpected(key.error());
  return ProtectedCngKey{std::move(*provider), std::move(*key)};
}

}  // namespace

ks::UiPolicy approval_policy() {
  return {kApprovalPolicyVersion, kApprovalPolicyFlags, std::string(kApprovalCreationTitle),
          std::string(kApprovalFriendlyName), std::string(kApprovalDescription)};
}

Outcome<std::vector<std::uint8_t>> read_cng_key_property(const KeyHandle& key, std::string_view property) {
  return read_property(key, property);
}
Outcome<std::vector<std::uint8_t>> read_cng_key_property(const KeyStorageProvider& provider,
                                                         std::string_view property) {
  return read_property(provider, property);
}
Outcome<std::uint32_t> read_cng_key_property_u32(const KeyHandle& key, std::string_view property) {
  return read_property_u32(key, property);
}
Outcome<std::uint32_t> read_cng_key_property_u32(const KeyStorageProvider& provider, std::string_view property) {
  return read_property_u32(provider, property);
}

std::string provider_unavailable_sentence(platform::KeyStorageError error) {
  // Keys an earlier account of the uid left: the person reads what the
  // administrator must do, not that the storage is away.
  if (error == ks::KeyStorageError::KeysOfAnotherAccount) return ks::sentence(error);
  return "Windows TPM key storage is unavailable";
}

Outcome<std::unique_ptr<KeyStorageProvider>> open_platform_crypto_provider(KeyStorage& storage) {
  auto provider = storage.open_provider(ks::kPlatformCryptoProvider);
  if (!provider) return fail(provider_unavailable_sentence(provider.error()));
  // The provider must state its implementation type; if that cannot be read, the provider is
  // refused rather than assumed to be hardware. The flag is tested with a mask because other bits
  // may be set beside it.
  auto impl = read_cng_key_property_u32(**provider, ks::kImplTypeProperty);
  if (!impl) return unexpected(impl.error());
  if ((*impl & ks::kImplHardwareFlag) == 0) return fail("Windows sensitive custody requires a hardware TPM provider");
  return std::move(*provider);
}

// Takes ownership of the key and gives it back only if each check passes; on failure the handle is
// released with the parameter. It reads what the key reports, not what a creator asked for, so it
// serves new and existing keys alike.
Outcome<std::unique_ptr<KeyHandle>> verify_cng_key_policy(std::unique_ptr<KeyHandle> key, bool require_length_2048,
                                                          bool require_approval_policy) {
  auto export_policy = read_cng_key_property_u32(*key, ks::kExportPolicyProperty);
  if (!export_policy) return unexpected(export_policy.error());
  // Must be exactly zero: any export bit at all refuses the key.
  if (*export_policy != 0) return fail("Windows CNG key policy is weaker than required");
  if (require_length_2048) {
    auto length = read_cng_key_property_u32(*key, ks::kLengthProperty);
    // An exact match, so a 4096-bit key is refused too. A length that cannot be read gives the
    // same sentence as a wrong one.
    if (!length || *length != 2048) return fail("Windows CNG key policy is weaker than required");
  }
  if (require_approval_policy) {
    auto policy = read_cng_key_property(*key, ks::kUiPolicyProperty);
    if (!policy) return unexpected(policy.error());
    // The size is checked before the flags are read at offset 4, because le32 does not check
    // bounds itself.
    if (policy->size() < ks::kUiPolicyHeadSize) return fail("Windows CNG key user-presence policy is unavailable");
    const std::uint32_t flags = le32(*policy, 4);
    // Both flags are needed; a key with just one of them is refused. Version and texts are not
    // compared, so other wording does not fail a key.
    if ((flags & ks::kUiProtectKeyFlag) == 0 || (flags & ks::kUiForceHighProtectionFlag) == 0)
      return fail("Windows CNG key user-presence policy is weaker than required");
  }
  return key;
}

Outcome<std::unique_ptr<KeyHandle>> create_persisted_cng_key(KeyStorageProvider& provider, std::string_view name,
                                                             std::string_view algorithm, bool require_length_2048,
                                                             bool require_approval_policy) {
  // An existing key is never created again: it is opened and judged.
  if (auto existing = provider.open_key(name))
    return verify_cng_key_policy(std::move(*existing), require_length_2048, require_approval_policy);

  auto pending = provider.create_persisted_key(algorithm, name);
  if (!pending) return fail("Windows CNG key creation failed");
  auto& key = **pending;
  // The policy is set between creation and finalize, while the key is still pending. After the
  // first property that fails, the later ones are skipped and the function returns without
  // finalizing.
  bool applied = static_cast<bool>(key.set_property(ks::kExportPolicyProperty, ks::encode_u32_property(0)));
  if (applied && require_length_2048)
    applied = static_cast<bool>(key.set_property(ks::kLengthProperty, ks::encode_u32_property(2048)));
  if (applied && require_approval_policy)
    applied = static_cast<bool>(key.set_property(ks::kUiPolicyProperty, ks::encode_ui_policy(approval_policy())));
  if (!applied) return fail("Windows CNG key policy could not be applied");

  if (auto finalized = key.finalize(); !finalized) {
    // Another creator won the name: its key is the key, judged like any
    // existing one.
    if (finalized.error() != ks::KeyStorageError::KeyExists) return fail("Windows CNG key finalization failed");
    // Tried once only: if the winner's key cannot be opened, the call fails instead of creating
    // again.
    auto winner = provider.open_key(name);
    if (!winner) return fail("Windows CNG key finalization failed");
    return verify_cng_key_policy(std::move(*winner), require_length_2048, require_approval_policy);
  }
  // The new key is read back as well, so a property that was accepted but not stored as asked is
  // caught here. The reference named key must not be used after this move.
  return verify_cng_key_policy(std::move(*pending), require_length_2048, require_approval_policy);
}

Outcome<ProtectedCngKey> create_protected_p256_key(KeyStorage& storage, std::string_view name) {
  // No length is required because the algorithm already fixes the curve; approval is always
  // required.
  return create_in_provider(storage, name, ks::kAlgorithmEcdsaP256, false, true);
}

Outcome<ProtectedCngKey> create_rsa_wrapping_key(KeyStorage& storage, std::string_view name,
                                                 bool require_approval_policy) {
  return create_in_provider(storage, name, ks::kAlgorithmRsa, true, require_approval_policy);
}

Outcome<std::optional<ProtectedCngKey>> open_protected_p256_key(KeyStorage& storage, std::string_view name) {
  return open_existing(storage, name, false, true);
}

Outcome<std::optional<ProtectedCngKey>> open_rsa_wrapping_key(KeyStorage& storage, std::string_view name,
                                                              bool require_approval_policy) {
  return open_existing(storage, name, true, require_approval_policy);
}

Outcome<std::array<std::uint8_t, 65>> export_p256_public_key(const ProtectedCngKey& key) {
  auto blob = key.key->export_public(ks::kEccPublicBlob);
  if (!blob) return fail("Windows CNG public key export failed");
  if (blob->empty() || blob->size() > kMaxExportSize) return fail("Windows CNG public key size is invalid");
  // The blob is an 8-byte head, the magic and the coordinate length 32, followed by X and Y of 32
  // bytes each: 8 + 64 = 72. The size test stands first so that the two le32 reads stay in bounds.
  if (blob->size() != 72 || le32(*blob, 0) != kEccP256PublicMagic || le32(*blob, 4) != 32)
    return fail("Windows CNG P-256 public key is invalid");
  std::array<std::uint8_t, 65> point{};
  point[0] = 0x04;
  // Skips the head and copies the 64 coordinate bytes behind the 0x04 marker, filling the 65-byte
  // array exactly.
  std::copy(blob->begin() + 8, blob->end(), point.begin() + 1);
  return point;
}

Outcome<std::array<std::uint8_t, 64>> sign_p256_digest(const ProtectedCngKey& key,
                                                       std::span<const std::uint8_t, 32> digest) {
  // A refused, cancelled or timed-out approval fails the signing call.
  auto signature = key.key->sign_hash(digest);
  if (!signature) return fail("Windows CNG signing failed");
  // The copy below does not check bounds, so the length must match the array first.
  if (signature->size() != 64) return fail("Windows CNG P-256 signature is invalid");
  std::array<std::uint8_t, 64> out{};
  std::copy(signature->begin(), signature->end(), out.begin());
  return out;
}

// One function for both directions, chosen by encrypt. OAEP with SHA-256 under a 2048-bit key
// holds at most 256 - 2 * 32 - 2 = 190 bytes per block, so this suits keys and other short
// secrets.
Outcome<SecretBytes> cng_rsa_oaep_sha256_crypt(KeyHandle& key, std::span<const std::uint8_t> input, bool encrypt) {
  // The platform takes the input's length as a 32-bit count.
  if (input.size() > std::numeric_limits<std::uint32_t>::max()) return fail("Windows CNG key wrapping failed");
  SecretBytes out;
  if (encrypt) {
    auto wrapped = key.encrypt_oaep_sha256(input);
    if (!wrapped) return fail("Windows CNG key wrapping failed");
    out = SecretBytes(std::span<const std::uint8_t>(*wrapped));
  } else {
    auto plain = key.decrypt_oaep_sha256(input);
    if (!plain) return fail("Windows CNG key wrapping failed");
    out = std::move(*plain);
  }
  // The limit covers both directions, so an empty plaintext, though valid in OAEP, is reported as
  // a failure on decryption.
  if (out.empty() || out.size() > kMaxWrappedSize) return fail("Windows CNG wrapped value size is invalid");
  return out;
}

namespace {

// "S-1-<authority>-<part>...": at most 15 parts, the authority below 2^48.
std::optional<std::vector<std::uint8_t>> parse_sid(std::string_view text) {
  if (!text.starts_with("S-1-")) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  std::size_t at = 4;
  while (true) {
    const std::size_t end = std::min(text.find('-', at), text.size());
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data() + at, text.data() + end, value);
    // Each number must fill its whole field: a sign, a space, a hex prefix, an empty field, a
    // trailing dash or a value above 64 bits ends the parse.
    if (ec != std::errc() || ptr != text.data() + end || end == at) return std::nullopt;
    numbers.push_back(value);
    if (end == text.size()) break;
    at = end + 1;
  }
  const std::uint64_t authority = numbers.front();
  if (authority >= (std::uint64_t{1} << 48) || numbers.size() - 1 > 15) return std::nullopt;
  // The first number is the authority and is not counted as a part, hence the minus one. The loop
  // above stores at least one number before it ends, so this cannot wrap.
  std::vector<std::uint8_t> sid{1, static_cast<std::uint8_t>(numbers.size() - 1)};
  for (int shift = 40; shift >= 0; shift -= 8) sid.push_back(static_cast<std::uint8_t>(authority >> shift));
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    for (int b = 0; b < 4; ++b) sid.push_back(static_cast<std::uint8_t>(numbers[i] >> (8 * b)));
  }
  return sid;
}

}  // namespace

Outcome<std::vector<std::uint8_t>> sid_from_string_sid(std::string_view text) {
  auto sid = parse_sid(text);
  if (!sid) return fail("Windows custody privileged SID is unavailable");
  return std::move(*sid);
}

Outcome<std::vector<std::uint8_t>> read_token_user_sid() {
  // The parsed result owns its bytes, so nothing refers to the identity text after this statement.
  auto sid = parse_sid(platform::current_user_identity());
  if (!sid) return fail("Windows custody user SID is unavailable");
  if (sid->empty() || sid->size() > 256) return fail("Windows custody user SID is invalid");
  return std::move(*sid);
}

Outcome<std::string> current_user_sid_string() {
  // The binary form is used only as a check; the text is returned only after the identity has
  // parsed as a SID.
  auto sid = read_token_user_sid();
  if (!sid) return unexpected(sid.error());
  std::string text = platform::current_user_identity();
  if (text.empty() || text.size() > 256) return fail("Windows custody user SID is invalid");
  return text;
}

}  // namespace quillmarsh::custody
