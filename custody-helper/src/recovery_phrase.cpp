// The vault's recovery phrase: preparing one, importing it with the key at
// index 0, and deriving the next key from it.

#include "base/crypto/bip39.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/secp256k1.hpp"
#include "base/text/white_space.hpp"
#include "custody-helper/src/vault.hpp"

namespace quillmarsh::custody_helper {

namespace {

constexpr std::string_view kDerivationDomain = "quillmarsh-keystead:";
constexpr std::uint32_t kDerivationAttempts = 1024;
// 1-based positions of the words typed back.
constexpr std::array<std::size_t, 3> kConfirmationPositions{3, 8, 12};

void put_be32(std::array<std::uint8_t, 4>& out, std::uint32_t v) {
  out = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
         static_cast<std::uint8_t>(v)};
}

std::string derivation_path(std::uint32_t index) { return "qmk-mnemonic/" + std::to_string(index); }

// Adds the key derived at `index` to the state in memory, with the seed
// change the caller made; the caller stores both together.
Outcome<PortableKeyDescriptor> add_derived_key(PortableVaultState& state, const PortableKeyCreateRequest& request,
                                               std::string_view phrase, std::uint32_t index) {
  auto secret = derive_recovery_phrase_key(phrase, index);
  if (!secret) return unexpected(secret.error());
  auto entry = build_portable_key_entry(secret->span(), request, "mnemonic", static_cast<std::int64_t>(index),
                                        derivation_path(index));
  if (!entry) return unexpected(entry.error());
  if (auto ok = check_vault_room_for_key(state.records, entry->descriptor.publicKeyCompressed); !ok) {
    zeroize_portable_key_record(entry->record);
    return unexpected(ok.error());
  }
  state.records.push_back(StoredPortableKeyRecord{entry->descriptor, entry->record});
  zeroize_portable_key_record(entry->record);
  return entry->descriptor;
}

}  // namespace

std::string normalize_recovery_phrase(std::string_view phrase) {
  std::string joined;
  for (std::string_view word : split_unicode_white_space(phrase)) {
    if (word.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  std::string lower = lower_case_text(joined);
  zeroize_text(joined);
  return lower;
}

Outcome<SecretBytes> derive_recovery_phrase_key(std::string_view phrase, std::uint32_t index) {
  if (!crypto::bip39_entropy_from_phrase(phrase)) return fail("recovery phrase is invalid");
  std::array<std::uint8_t, 4> k{};
  put_be32(k, index);
  const std::uint8_t colon = ':';
  for (std::uint32_t attempt = 0; attempt < kDerivationAttempts; ++attempt) {
    std::array<std::uint8_t, 4> a{};
    put_be32(a, attempt);
    auto digest = crypto::sha256({crypto::as_bytes(kDerivationDomain), crypto::as_bytes(phrase),
                                  crypto::Bytes(&colon, 1), k, crypto::Bytes(&colon, 1), a});
    SecretBytes secret(digest);
    secure_clear(digest.data(), digest.size());
    if (crypto::is_valid_secp256k1_secret(secret.span())) return secret;
  }
  return fail("could not derive a valid key from the recovery phrase");
}

Outcome<PortableRecoveryPhrasePreparation> prepare_recovery_phrase() {
  SecretBytes entropy(16);
  vault_services().random->fill(entropy.span());
  auto phrase = crypto::bip39_phrase_from_entropy(entropy.span());
  if (!phrase) return fail("recovery phrase generation failed");
  return PortableRecoveryPhrasePreparation{std::string(phrase->view()), 12,
                                           {kConfirmationPositions.begin(), kConfirmationPositions.end()}};
}

Outcome<PortableKeyDescriptor> import_recovery_phrase(const PortableKeyCreateRequest& request, std::string_view phrase,
                                                      const std::vector<std::string>& expected_words) {
  if (auto ok = check_portable_key_create_request(request); !ok) return unexpected(ok.error());
  std::string normalized = normalize_recovery_phrase(phrase);
  struct Wipe {
    std::string& t;
    ~Wipe() { zeroize_text(t); }
  } wipe{normalized};
  if (!crypto::bip39_entropy_from_phrase(normalized)) return fail("recovery phrase is invalid");
  const auto words = split_unicode_white_space(normalized);
  bool confirmed = expected_words.size() == kConfirmationPositions.size() && words.size() >= 12;
  for (std::size_t i = 0; confirmed && i < kConfirmationPositions.size(); ++i) {
    std::string typed = lower_case_text(trim_unicode_white_space(expected_words[i]));
    confirmed = typed == words[kConfirmationPositions[i] - 1];
    zeroize_text(typed);
  }
  if (!confirmed) return fail("recovery phrase confirmation does not match words 3, 8, and 12");
  auto state = load_portable_vault();
  if (!state) return unexpected(state.error());
  struct Clear {
    PortableVaultState& s;
    ~Clear() { clear_portable_vault_state(s); }
  } clear{*state};
  if (state->seed) return fail("this Keystead vault already contains a recovery phrase");
  auto descriptor = add_derived_key(*state, request, normalized, 0);
  if (!descriptor) return unexpected(descriptor.error());
  state->seed = PortableSeedMaterial{std::string(kPortableSeedFormat), normalized, 1};
  if (auto stored = store_portable_vault(*state); !stored) return unexpected(stored.error());
  return descriptor;
}

Outcome<PortableKeyDescriptor> generate_from_recovery_phrase(const PortableKeyCreateRequest& request) {
  if (auto ok = check_portable_key_create_request(request); !ok) return unexpected(ok.error());
  auto state = load_portable_vault();
  if (!state) return unexpected(state.error());
  struct Clear {
    PortableVaultState& s;
    ~Clear() { clear_portable_vault_state(s); }
  } clear{*state};
  if (!state->seed) return fail("this Keystead vault has no recovery phrase");
  if (state->seed->format != kPortableSeedFormat || state->seed->nextDerivationIndex < 0) {
    return fail("the stored recovery phrase is invalid");
  }
  const std::int64_t next = state->seed->nextDerivationIndex;
  // The derivation takes a 32-bit child number; an index beyond it cannot
  // come from these operations and would repeat earlier keys, so it ends here.
  if (next > static_cast<std::int64_t>(UINT32_MAX)) return fail("the stored recovery phrase is invalid");
  std::string phrase = state->seed->value;
  auto descriptor = add_derived_key(*state, request, phrase, static_cast<std::uint32_t>(next));
  zeroize_text(phrase);
  if (!descriptor) return unexpected(descriptor.error());
  state->seed->nextDerivationIndex = next + 1;
  if (auto stored = store_portable_vault(*state); !stored) return unexpected(stored.error());
  return descriptor;
}

}  // namespace quillmarsh::custody_helper
