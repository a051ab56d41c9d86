// The vault's two files: the root file holding the vault root key wrapped by
// a TPM-held RSA key whose every private use the person approves, and the
// state file holding the vault's records sealed under that key.

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/buffers/room_bytes.hpp"
#include "base/crypto/aead.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "core/custody/cng_keys.hpp"
#include "custody-helper/src/vault.hpp"
#include "quillmarsh/platform/files.hpp"

namespace quillmarsh::custody_helper {

namespace {

constexpr std::string_view kRootContract = "quillmarsh.desktop.windows-portable-custody-root.v1";
constexpr std::string_view kRootAlgorithm = "TPM-CNG-RSA-OAEP-2048-SHA256";
constexpr std::string_view kStateContract = "quillmarsh.desktop.windows-portable-custody-state.v1";
constexpr std::string_view kStateAlgorithm = "A256GCM";
constexpr std::string_view kStateDomain = "quillmarsh/windows-portable-vault-state/v1";
constexpr std::size_t kWrappedKeySize = 256;
constexpr std::size_t kMinSealed = 16;
constexpr std::size_t kMaxSealed = kMaxVaultPlaintext + 16;

struct RootEnvelope {
  std::string contract;
  std::string custodyIdentity;
  std::string algorithm;
  std::string wrappedKey;
};

// The state's ciphertext, the bulk of its file. Read from the file's text,
// a string with nothing to unescape (as this helper writes it) is that text
// itself, and is taken where it lies: its characters are then decoded over
// themselves, so the state passes through no copy of its file's size. Any
// other string is read as every string is.
struct CiphertextText {
  std::string_view whole;  // the text being read, when it is the file's
  std::string_view in_whole;
  std::string owned;
  bool lies_in_whole = false;
  std::string_view view() const { return lies_in_whole ? in_whole : std::string_view(owned); }
};

// The length of the run of printable ASCII other than a quote and a
// backslash that `text` begins with: a string whose text is such a run up to
// its closing quote is that text, with nothing to check or unescape. One
// pass finds both the run's end and whether a quote ends it, sixteen bytes
// at a time where every x86-64 processor can.
std::size_t plain_run_length(std::string_view text) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20),
                del = _mm_set1_epi8(0x7f);
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    // As signed bytes, those from 0x80 up are below a space, as the control
    // characters are.
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                      _mm_or_si128(_mm_cmplt_epi8(bytes, space), _mm_cmpeq_epi8(bytes, del)));
    if (const auto marks = static_cast<unsigned>(_mm_movemask_epi8(stop)); marks != 0) {
      return i + static_cast<std::size_t>(std::countr_zero(marks));
    }
  }
#endif
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return i;
  }
  return i;
}

struct CiphertextCodec {
  json::Status read_text(json::TextReader& r, CiphertextText& out) const {
    auto c = r.peek_value();
    if (!c) return std::unexpected(c.error());
    if (*c != '"') return std::unexpected(r.invalid_type_here("a string"));
    r.eat();
    if (!out.whole.empty() && r.offset() <= out.whole.size()) {
      const std::string_view rest = out.whole.substr(r.offset());
      const std::size_t close = plain_run_length(rest);
      if (close < rest.size() && rest[close] == '"') {
        out.in_whole = rest.substr(0, close);
        out.lies_in_whole = true;
        for (std::size_t i = 0; i <= close; ++i) r.eat();
        return {};
      }
    }
    out.lies_in_whole = false;
    return r.parse_string(out.owned);
  }
  template <class Tree>
  json::Status read_tree(Tree& v, CiphertextText& out, json::Wording w) const {
    if (v.kind() != json::Kind::string) return std::unexpected(json::invalid_type(json::describe(v, w), "a string"));
    out.owned = std::string(std::string_view(v.as_string()));
    out.lies_in_whole = false;
    return {};
  }
  void write(json::Writer& wr, const CiphertextText& t) const { wr.string(t.view()); }
  json::Value to_value(const CiphertextText& t) const { return json::Value(std::string(t.view())); }
};

struct StateEnvelope {
  std::string contract;
  std::string custodyIdentity;
  std::string algorithm;
  std::string nonce;
  CiphertextText ciphertext;
};

const json::RecordDesc<RootEnvelope>& root_envelope_desc() {
  using R = RootEnvelope;
  static const auto d = json::record<R>("RootEnvelope", json::field("contract", &R::contract),
                                        json::field("custodyIdentity", &R::custodyIdentity),
                                        json::field("algorithm", &R::algorithm),
                                        json::field("wrappedKey", &R::wrappedKey));
  return d;
}

const json::RecordDesc<StateEnvelope>& state_envelope_desc() {
  using S = StateEnvelope;
  static const auto d = json::record<S>("StateEnvelope", json::field("contract", &S::contract),
                                        json::field("custodyIdentity", &S::custodyIdentity),
                                        json::field("algorithm", &S::algorithm), json::field("nonce", &S::nonce),
                                        json::FieldSpec<S>(std::make_unique<json::detail::Field<S, CiphertextText, CiphertextCodec>>(
                                            "ciphertext", &S::ciphertext, CiphertextCodec{}, false, false)));
  return d;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::vector<std::uint8_t> associated_data(std::string_view identity) {
  std::vector<std::uint8_t> aad(kStateDomain.begin(), kStateDomain.end());
  aad.push_back(0);
  aad.insert(aad.end(), identity.begin(), identity.end());
  return aad;
}

constexpr std::size_t kTemporaryDigits = 32;

// "portable-vault-root.json" -> "portable-vault-root.tmp-", to which a write
// adds 32 hex digits of its own.
std::string temporary_prefix(std::string_view target) {
  return std::string(target.substr(0, target.size() - std::string_view(".json").size())) + ".tmp-";
}

std::string temporary_path(const std::string& target) {
  return temporary_prefix(target) + random_prefixed_token("", kTemporaryDigits / 2);
}

bool is_temporary_root_name(std::string_view name) {
  const std::string prefix = temporary_prefix(kVaultRootFile);
  if (name.size() != prefix.size() + kTemporaryDigits || !name.starts_with(prefix)) return false;
  return name.substr(prefix.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool exists_entry(const std::string& path) { return platform::file_status(path).has_value(); }

Outcome<void> write_new_file_durably(const std::string& path, std::span<const std::uint8_t> bytes) {
  auto written = platform::create_file_once(path, bytes, 0600);
  if (written) return {};
  switch (written.error().code) {
    case platform::PlatformErrc::already_exists:
    case platform::PlatformErrc::access_denied:
    case platform::PlatformErrc::not_found:
    case platform::PlatformErrc::is_link:
    case platform::PlatformErrc::not_directory:
      return fail("Windows Keystead vault root could not be created");
    default:
      return fail("Windows Keystead vault root could not be persisted");
  }
}

Outcome<SecretBytes> create_vault_root(const WindowsCustodyPolicy& policy, const std::string& path,
                                       std::string_view identity, custody::ProtectedCngKey& rsa) {
  SecretBytes key(32);
  vault_services().random->fill(key.span());
  auto wrapped = custody::cng_rsa_oaep_sha256_crypt(*rsa.key, key.span(), true);
  if (!wrapped) return unexpected(wrapped.error());
  RootEnvelope envelope{std::string(kRootContract), std::string(identity), std::string(kRootAlgorithm),
                        base64_encode(wrapped->span())};
  std::string text = json::write_text(root_envelope_desc(), envelope);
  struct Wipe {
    std::string& t;
    ~Wipe() { zeroize_text(t); }
  } wipe{text};
  if (exists_entry(path)) return fail("Windows Keystead vault root already exists");
  (void)policy;
  const std::string temp = temporary_path(path);
  if (auto ok = write_new_file_durably(temp, as_bytes(text)); !ok) return unexpected(ok.error());
  if (!platform::rename_no_replace(temp, path)) {
    (void)platform::remove_file(temp);
    return fail("Windows Keystead vault root could not be committed atomically");
  }
  return key;
}

Outcome<SecretBytes> read_vault_root(const std::string& path, std::string_view identity,
                                     custody::ProtectedCngKey& rsa, std::string_view purpose) {
  if (auto ok = require_no_reparse_link(path); !ok) return unexpected(ok.error());
  auto bytes = platform::read_file(path, kMaxVaultRootFile);
  if (!bytes) {
    if (bytes.error().code == platform::PlatformErrc::too_large) return fail("Windows Keystead vault root is invalid");
    return fail("Windows Keystead vault root is unavailable");
  }
  auto envelope = json::read_text(root_envelope_desc(), as_text(*bytes));
  if (!envelope) return fail("Windows Keystead vault root is invalid");
  if (envelope->contract != kRootContract || envelope->custodyIdentity != identity ||
      envelope->algorithm != kRootAlgorithm) {
    return fail("Windows Keystead vault root binding is invalid");
  }
  if (!is_canonical_base64_of_length(envelope->wrappedKey, kWrappedKeySize)) {
    return fail("Windows Keystead vault root is invalid");
  }
  auto wrapped = base64_decode(envelope->wrappedKey);
  if (!wrapped) return fail("Windows Keystead vault root is invalid");
  // The approval this unwrap asks for names what it is for.
  rsa.key->set_use_purpose(std::string(purpose));
  auto key = custody::cng_rsa_oaep_sha256_crypt(*rsa.key, *wrapped, false);
  if (!key) return unexpected(key.error());
  if (key->size() != 32) return fail("Windows Keystead vault root has an invalid size");
  return std::move(*key);
}

struct VaultRoot {
  custody::ProtectedCngKey rsa;
  std::string path;
  std::string identity;
};

// A file of this person's vault: in the state folder, or in this person's
// own folder there where every person shares it.
Outcome<std::string> vault_file(const WindowsCustodyPolicy& policy, std::string_view name) {
  auto folder = custody::custody_state_folder(policy);
  if (!folder) return unexpected(folder.error());
  return platform::join_path(*folder, name);
}

Outcome<VaultRoot> open_vault_root_key(const WindowsCustodyPolicy& policy) {
  auto name = custody::derive_cng_key_name(policy, kVaultRootKeyLabel);
  if (!name) return unexpected(name.error());
  if (vault_services().storage == nullptr) return fail("Windows TPM key storage is unavailable");
  auto path = vault_file(policy, kVaultRootFile);
  if (!path) return unexpected(path.error());
  auto rsa = custody::create_rsa_wrapping_key(*vault_services().storage, *name, true);
  if (!rsa) return unexpected(rsa.error());
  return VaultRoot{std::move(*rsa), std::move(*path), custody::compute_custody_identity(policy)};
}

// The root key, unwrapped under the request's purpose, or made for a vault
// that has none yet; `unwrapped` says whether the person approved a use.
Outcome<SecretBytes> unwrap_or_create_vault_root(const WindowsCustodyPolicy& policy, bool& unwrapped);

Outcome<const SecretBytes*> vault_root_key(const WindowsCustodyPolicy& policy) {
  if (cached_vault_root_key() == nullptr) {
    bool unwrapped = false;
    auto key = unwrap_or_create_vault_root(policy, unwrapped);
    if (!key) return unexpected(key.error());
    cache_vault_root_key(std::move(*key));
    if (unwrapped) note_unwrap_approval(vault_purpose());
  }
  const SecretBytes* key = cached_vault_root_key();
  if (key == nullptr) return fail("Windows Keystead vault root is unavailable");
  if (key->size() != crypto::aes256_gcm_key_size) return fail("Windows Keystead vault cipher is unavailable");
  return key;
}

Outcome<SecretBytes> open_vault_state(const WindowsCustodyPolicy& policy, std::span<const std::uint8_t> nonce,
                                      std::span<const std::uint8_t> sealed, std::string_view identity) {
  auto key = vault_root_key(policy);
  if (!key) return unexpected(key.error());
  auto plaintext = crypto::aes256_gcm_open((*key)->span(), nonce, associated_data(identity), sealed);
  if (!plaintext) return fail("Windows Keystead vault state authentication failed");
  if (plaintext->size() > kMaxVaultPlaintext) return fail("Windows Keystead vault state exceeds the size limit");
  return std::move(*plaintext);
}

Outcome<std::vector<std::uint8_t>> seal_vault_state(const WindowsCustodyPolicy& policy,
                                                    std::span<const std::uint8_t> nonce,
                                                    std::span<const std::uint8_t> plaintext,
                                                    std::string_view identity) {
  auto key = vault_root_key(policy);
  if (!key) return unexpected(key.error());
  auto sealed = crypto::aes256_gcm_seal((*key)->span(), nonce, associated_data(identity), plaintext);
  if (!sealed) return fail("Windows Keystead vault state could not be sealed");
  return std::move(*sealed);
}

Outcome<std::string> state_path(const WindowsCustodyPolicy& policy) { return vault_file(policy, kVaultStateFile); }

constexpr std::string_view kCorrupt = "the desktop portable Keystead vault is corrupt";

}  // namespace

void remove_interrupted_vault_writes(const WindowsCustodyPolicy& policy) {
  if (auto folder = custody::custody_state_folder(policy)) {
    (void)platform::remove_files_named(*folder, [](std::string_view name) {
      return is_temporary_root_name(name) || platform::is_durable_write_temporary(name, kVaultStateFile);
    });
  }
  if (vault_services().storage != nullptr) vault_services().storage->remove_interrupted_writes();
}

Outcome<void> require_no_reparse_link(const std::string& path) {
  auto st = platform::file_status(path);
  if (!st) return fail("Windows custody path is unavailable");
  if (st->kind == platform::FileKind::symlink) return fail("Windows custody path is a reparse link");
  return {};
}

namespace {

Outcome<SecretBytes> unwrap_or_create_vault_root(const WindowsCustodyPolicy& policy, bool& unwrapped) {
  unwrapped = false;
  auto root = open_vault_root_key(policy);
  if (!root) return unexpected(root.error());
  if (exists_entry(root->path)) {
    unwrapped = true;
    return read_vault_root(root->path, root->identity, root->rsa, vault_purpose());
  }
  // A root is made only for a vault that has never been stored: a state
  // sealed under a lost root can never be opened again, and a new root would
  // only hide that and lock the old state away for good.
  auto state = state_path(policy);
  if (!state) return unexpected(state.error());
  if (exists_entry(*state)) return fail("Windows Keystead vault root is missing");
  return create_vault_root(policy, root->path, root->identity, root->rsa);
}

}  // namespace

Outcome<SecretBytes> load_or_create_vault_root(const WindowsCustodyPolicy& policy) {
  bool unwrapped = false;
  return unwrap_or_create_vault_root(policy, unwrapped);
}

Outcome<void> approve_vault_operation(std::string_view purpose) {
  // The approval that opened the vault for this request serves only when
  // the person gave it for this very operation, and only once.
  if (auto approval = take_unwrap_approval(); approval && *approval == purpose) return {};
  auto policy = current_custody_context();
  if (!policy) return unexpected(policy.error());
  auto root = open_vault_root_key(*policy);
  if (!root) return unexpected(root.error());
  if (!exists_entry(root->path)) return fail("Windows Keystead vault root is unavailable");
  // A use of the vault key of its own, which the person approves or not.
  auto key = read_vault_root(root->path, root->identity, root->rsa, purpose);
  if (!key) return unexpected(key.error());
  const SecretBytes* cached = cached_vault_root_key();
  if (cached != nullptr && *cached != *key) {
    return fail("Windows Keystead vault root binding is invalid");
  }
  return {};
}

Outcome<std::optional<SecretBytes>> load_vault_state() {
  auto policy = current_custody_context();
  if (!policy) return unexpected(policy.error());
  auto state = state_path(*policy);
  if (!state) return unexpected(state.error());
  const std::string& path = *state;
  if (!platform::file_status_following_links(path)) return std::optional<SecretBytes>();
  if (auto ok = require_no_reparse_link(path); !ok) return unexpected(ok.error());
  // Read into room that is not zeroed first: the read writes every byte
  // the buffer keeps, and a large vault's file is megabytes.
  RoomBytes bytes;
  if (auto read = platform::read_file_into(path, kMaxVaultStateFile, bytes); !read) {
    if (read.error().code == platform::PlatformErrc::too_large) {
      return fail("Windows Keystead vault state exceeds the size limit");
    }
    return fail("Windows Keystead vault state is unavailable");
  }
  // Every page first used costs a fault, and a large vault's state passes
  // through several forms of its size: the ciphertext is read where it lies
  // in the file's text and decoded over itself, and the file goes once the
  // plaintext is made.
  StateEnvelope envelope;
  envelope.ciphertext.whole = as_text(bytes);
  if (!json::read_text_into(state_envelope_desc(), as_text(bytes), envelope)) {
    return fail("Windows Keystead vault state is invalid");
  }
  const std::string identity = custody::compute_custody_identity(*policy);
  if (envelope.contract != kStateContract || envelope.custodyIdentity != identity ||
      envelope.algorithm != kStateAlgorithm || !is_canonical_base64_of_length(envelope.nonce, 12)) {
    return fail("Windows Keystead vault state binding is invalid");
  }
  auto nonce = base64_decode(envelope.nonce);
  if (!nonce) return fail("Windows Keystead vault state nonce is invalid");
  // The canonical decode takes only the one spelling the ciphertext has:
  // what it takes re-encodes to the very text.
  std::span<char> text = envelope.ciphertext.lies_in_whole
                             ? std::span<char>(reinterpret_cast<char*>(bytes.data()) +
                                                   (envelope.ciphertext.in_whole.data() -
                                                    reinterpret_cast<const char*>(bytes.data())),
                                               envelope.ciphertext.in_whole.size())
                             : std::span<char>(envelope.ciphertext.owned);
  auto decoded = base64_decode_in_place(text);
  if (!decoded) return fail("Windows Keystead vault state ciphertext is invalid");
  const std::span<const std::uint8_t> sealed(reinterpret_cast<const std::uint8_t*>(text.data()), *decoded);
  if (sealed.size() < kMinSealed || sealed.size() > kMaxSealed) {
    return fail("Windows Keystead vault state ciphertext has an invalid size");
  }
  auto plaintext = open_vault_state(*policy, *nonce, sealed, identity);
  if (!plaintext) return unexpected(plaintext.error());
  return std::optional<SecretBytes>(std::move(*plaintext));
}

Outcome<void> store_vault_state(std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() > kMaxVaultPlaintext) return fail("Windows Keystead vault state exceeds the size limit");
  auto policy = current_custody_context();
  if (!policy) return unexpected(policy.error());
  const std::string identity = custody::compute_custody_identity(*policy);
  std::array<std::uint8_t, crypto::aes256_gcm_nonce_size> nonce{};
  vault_services().random->fill(nonce);
  auto sealed = seal_vault_state(*policy, nonce, plaintext, identity);
  if (!sealed) return unexpected(sealed.error());
  StateEnvelope envelope{std::string(kStateContract), identity, std::string(kStateAlgorithm), base64_encode(nonce),
                         CiphertextText{}};
  envelope.ciphertext.owned = base64_encode(*sealed);
  const std::string text = json::write_text(state_envelope_desc(), envelope);
  auto state = state_path(*policy);
  if (!state) return unexpected(state.error());
  const std::string& path = *state;
  if (exists_entry(path)) {
    if (auto ok = require_no_reparse_link(path); !ok) return unexpected(ok.error());
  }
  // Temporary file beside the target, flushed, moved over it, folder
  // flushed: the state file holds the old or the new state, never a mix.
  // The temporary file's own failures read as the root's do, since both
  // are written by the same step.
  platform::DurableWriteStep step{};
  if (!platform::write_file_durably(path, as_bytes(text), 0600, &step)) {
    switch (step) {
      case platform::DurableWriteStep::create: return fail("Windows Keystead vault root could not be created");
      case platform::DurableWriteStep::write: return fail("Windows Keystead vault root could not be persisted");
      case platform::DurableWriteStep::replace: break;
    }
    return fail("Windows Keystead vault state could not be committed atomically");
  }
  return {};
}

Outcome<void> validate_portable_vault_state(const PortableVaultState& state) {
  if (state.format != kPortableVaultFormat) return fail(std::string(kCorrupt));
  std::vector<std::string_view> refs;
  refs.reserve(state.records.size());
  for (const auto& r : state.records) refs.push_back(r.descriptor.keyRef);
  std::sort(refs.begin(), refs.end());
  if (std::adjacent_find(refs.begin(), refs.end()) != refs.end()) return fail(std::string(kCorrupt));
  return {};
}

namespace {

// A parsed tree of the plaintext, and every copy of it, holds the keys: its
// texts are cleared before it goes.
struct TreeWipe {
  json::Value& value;
  ~TreeWipe() { zeroize_json_value(value); }
};

// The state is an object; its record reader alone would take the array form
// as well, which only entries and descriptors inside a state may use.
bool top_level_is_object(std::string_view text) {
  const auto at = text.find_first_not_of(" \t\n\r");
  return at != std::string_view::npos && text[at] == '{';
}

// The state read from its plaintext by `desc`: the whole state, or the
// listing's reading, which checks every member alike and keeps no text of a
// key or the seed. A state whose text does not read so is read through a
// tree, by the same reading, and the tree says why it fails.
Outcome<PortableVaultState> read_portable_vault(std::string_view text,
                                                const json::RecordDesc<PortableVaultState>& desc) {
  // The plaintext is read straight into the records, which are wiped when
  // they go; a tree of it is built only to say why a state does not read.
  // Every record is read into one held here, so that what a failing read
  // took before it stopped is wiped too.
  if (top_level_is_object(text)) {
    PortableVaultState direct;
    if (json::read_text_into(desc, text, direct) && direct.format == kPortableVaultFormat) {
      if (auto ok = validate_portable_vault_state(direct); !ok) {
        clear_portable_vault_state(direct);
        return unexpected(ok.error());
      }
      return direct;
    }
    clear_portable_vault_state(direct);
  }
  auto value = json::parse(text);
  if (!value) return fail(std::string(kCorrupt));
  const TreeWipe wipe{*value};
  if (value->kind() != json::Kind::object) return fail(std::string(kCorrupt));
  auto& members = value->as_object();
  auto format = members.find("format");
  if (format == members.end() || format->second.kind() != json::Kind::string) return fail(std::string(kCorrupt));
  if (format->second.as_string() != kPortableVaultFormat) {
    return fail("the desktop portable Keystead vault format " + format->second.as_string() +
                " is not supported; no data was changed");
  }
  PortableVaultState state;
  bool read = false;
  {
    // The strict read takes the texts out of its tree; the lenient one
    // below needs them still.
    json::Value copy = *value;
    const TreeWipe wipe_copy{copy};
    read = json::read_value_into(desc, std::move(copy), state).has_value();
  }
  if (!read) {
    clear_portable_vault_state(state);
    // A state this helper could read if it passed over what it does not know
    // at the top, in an entry or in a descriptor was written by a newer
    // helper. Such keys could be skipped, but the next store would then drop
    // them and lose that helper's data: the state is refused instead, and
    // stays as it is. An unknown key inside a key or the seed still makes
    // the state corrupt (the lenient reading does not pass over it).
    PortableVaultState lenient;
    const bool newer = json::read_value_into(portable_vault_state_lenient_desc(), std::move(*value), lenient).has_value();
    clear_portable_vault_state(lenient);
    if (newer) {
      return fail("the desktop portable Keystead vault holds fields this helper does not know; no data was changed");
    }
    return fail(std::string(kCorrupt));
  }
  if (auto ok = validate_portable_vault_state(state); !ok) {
    clear_portable_vault_state(state);
    return unexpected(ok.error());
  }
  return state;
}

Outcome<PortableVaultState> load_portable_vault_as(const json::RecordDesc<PortableVaultState>& desc) {
  auto plaintext = load_vault_state();
  if (!plaintext) return unexpected(plaintext.error());
  if (!*plaintext) return PortableVaultState{std::string(kPortableVaultFormat), {}, std::nullopt};
  return read_portable_vault(as_text((*plaintext)->span()), desc);
}

}  // namespace

Outcome<PortableVaultState> load_portable_vault() { return load_portable_vault_as(portable_vault_state_desc()); }

Outcome<PortableVaultState> load_portable_vault_listing() {
  return load_portable_vault_as(portable_vault_state_listing_desc());
}

Outcome<void> store_portable_vault(const PortableVaultState& state) {
  if (auto ok = validate_portable_vault_state(state); !ok) return unexpected(ok.error());
  std::string text = json::write_text(portable_vault_state_desc(), state);
  auto stored = store_vault_state(as_bytes(text));
  zeroize_text(text);
  return stored;
}

}  // namespace quillmarsh::custody_helper
