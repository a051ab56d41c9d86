/*
 * Maps the custody records to and from JSON and overwrites their texts when they are no longer
 * needed. Each accessor returns a descriptor that is built on first use and then shared, and outer
 * descriptors take in the ones for their nested records. The vault state has three readings,
 * strict, lenient and listing, built by the same helpers from a flag and a choice of whether texts
 * are kept. The zeroize functions work through nested records down to zeroize_text, and the
 * containers are emptied only after their contents have been overwritten.
 */
#include "core/custody/portable_records.hpp"

#include <algorithm>

#include "base/core/secret.hpp"

namespace quillmarsh::custody {

namespace {

using json::field;
using json::optional;

constexpr json::Flags kStrict{};
constexpr json::Flags kSkipUnknown = json::lenient;

// Whether a reading keeps the texts of the keys and the seed, or only
// checks them (a listing, which shows neither).
enum class Texts { kept, unkept };

// A text read and checked as any text member is (a string, its escapes, its
// UTF-8: passed over by the reader, through its own buffer, which it
// clears) and kept nowhere: the member is left empty. From a tree only its
// kind is checked; the tree's text stays the tree's, to be cleared with it.
struct UnkeptTextCodec {
  // The string parameter has no name because nothing is stored in it. The opening quote is tested
  // first since skip_value would pass over a value of another kind as well, and a number here must
  // fail as it does for a kept text.
  json::Status read_text(json::TextReader& r, std::string&) const {
    auto c = r.peek_value();
    if (!c) return std::unexpected(c.error());
    if (*c != '"') return std::unexpected(r.invalid_type_here("a string"));
    return r.skip_value();
  }
  template <class Tree>
  json::Status read_tree(Tree& v, std::string&, json::Wording w) const {
    if (v.kind() != json::Kind::string) return std::unexpected(json::invalid_type(json::describe(v, w), "a string"));
    return {};
  }
  // Writing is not held back: the member's present content goes out. After an unkept reading of a
  // fresh record that is an empty string, so such a record must not be saved in place of the real
  // one.
  void write(json::Writer& wr, const std::string& s) const { wr.string(s); }
  json::Value to_value(const std::string& s) const { return json::Value(s); }
};

// The same for a text that may be null or left out: the member stays none.
struct UnkeptOptionalTextCodec {
  UnkeptTextCodec elem;
  json::Status read_text(json::TextReader& r, std::optional<std::string>& out) const {
    // Drops what the member held before, so a reused record does not show an older value after
    // this reading.
    out.reset();
    auto c = r.peek_token();
    // Only null begins with an n, so one character decides; it is eaten and "ull" must follow. If
    // the peek itself failed, control falls through to the string reading, which peeks again and
    // reports the error.
    if (c && *c == 'n') {
      r.eat();
      return r.parse_ident("ull");
    }
    std::string none;
    return elem.read_text(r, none);
  }
  template <class Tree>
  json::Status read_tree(Tree& v, std::optional<std::string>& out, json::Wording w) const {
    out.reset();
    if (v.kind() == json::Kind::null) return {};
    // A stand-by for the element codec, which wants a string to refer to; it stays empty and out
    // stays none.
    std::string none;
    return elem.read_tree(v, none, w);
  }
  void write(json::Writer& wr, const std::optional<std::string>& o) const {
    if (o) {
      wr.string(*o);
    } else {
      wr.null();
    }
  }
  json::Value to_value(const std::optional<std::string>& o) const { return o ? json::Value(*o) : json::Value(); }
};

// The member's type picks between the two overloads: a plain string gets the codec that demands a
// text, an optional one the codec that also takes null. The field is built directly because it
// needs its own codec.
template <class R>
json::FieldSpec<R> unkept(std::string_view key, std::string R::*member) {
  return json::FieldSpec<R>(
      std::make_unique<json::detail::Field<R, std::string, UnkeptTextCodec>>(key, member, UnkeptTextCodec{}, false,
                                                                             false));
}
template <class R>
json::FieldSpec<R> unkept(std::string_view key, std::optional<std::string> R::*member) {
  return json::FieldSpec<R>(std::make_unique<json::detail::Field<R, std::optional<std::string>, UnkeptOptionalTextCodec>>(
      key, member, UnkeptOptionalTextCodec{}, true, false));
}

// A text member as the reading takes it: kept, or checked only.
template <class R, class M>
json::FieldSpec<R> texts_field(std::string_view key, M R::*member, Texts texts) {
  // Both choices come back as the same field type, so the callers can chain write_null() on the
  // result whichever reading is being built.
  return texts == Texts::kept ? field(key, member) : unkept(key, member);
}

// Only text members follow the texts choice. The derivation index is a number and is stored in
// each reading, a listing included. A new text member should go through texts_field, or a listing
// would keep it, and should also be added to zeroize_portable_key_record.
json::RecordDesc<PortableKeyRecord> make_key_record(json::Flags flags, Texts texts = Texts::kept) {
  using R = PortableKeyRecord;
  return json::record<R>("PortableKeyRecord", flags, texts_field("keyRef", &R::keyRef, texts),
                         texts_field("privateKeyWif", &R::privateKeyWif, texts),
                         texts_field("publicKeyCompressed", &R::publicKeyCompressed, texts),
                         texts_field("address", &R::address, texts).write_null(), texts_field("label", &R::label, texts),
                         texts_field("keyType", &R::keyType, texts), texts_field("category", &R::category, texts),
                         texts_field("role", &R::role, texts), texts_field("status", &R::status, texts),
                         texts_field("walletId", &R::walletId, texts).write_null(), texts_field("network", &R::network, texts),
                         texts_field("source", &R::source, texts),
                         optional("derivationIndex", &R::derivationIndex).write_null(),
                         texts_field("derivationPath", &R::derivationPath, texts).write_null(),
                         texts_field("createdAt", &R::createdAt, texts).write_null());
}

// The vault descriptors call this without a texts choice and so keep the texts, since a listing is
// made from them; portable_key_descriptor_check_desc asks for the unkept form.
json::RecordDesc<PortableKeyDescriptor> make_descriptor(json::Flags flags, Texts texts = Texts::kept) {
  using D = PortableKeyDescriptor;
  return json::record<D>("PortableKeyDescriptor", flags, texts_field("keyRef", &D::keyRef, texts),
                         texts_field("publicKeyCompressed", &D::publicKeyCompressed, texts),
                         texts_field("address", &D::address, texts).write_null(), texts_field("label", &D::label, texts),
                         texts_field("keyClass", &D::keyClass, texts), texts_field("network", &D::network, texts),
                         texts_field("source", &D::source, texts), texts_field("status", &D::status, texts),
                         texts_field("createdAt", &D::createdAt, texts));
}

json::RecordDesc<PortableSeedMaterial> make_seed(json::Flags flags, Texts texts = Texts::kept) {
  using S = PortableSeedMaterial;
  return json::record<S>("PortableSeedMaterial", flags, texts_field("format", &S::format, texts),
                         texts_field("value", &S::value, texts), field("nextDerivationIndex", &S::nextDerivationIndex));
}

// The order of these members matters. C++ initialises them as declared, whatever the initialiser
// list says: stored is built from descriptor and key, and state from stored and seed. Moving
// stored or state further up would use a descriptor that does not exist yet.
struct StateDescs {
  json::RecordDesc<PortableKeyRecord> key;
  json::RecordDesc<PortableKeyDescriptor> descriptor;
  json::RecordDesc<PortableSeedMaterial> seed;
  json::RecordDesc<StoredPortableKeyRecord> stored;
  json::RecordDesc<PortableVaultState> state;

  // A key record and the seed have fixed members in every reading: an
  // unknown key inside either is damage, never a newer writer's field.
  explicit StateDescs(json::Flags flags, Texts texts = Texts::kept)
      : key(make_key_record(kStrict, texts)),
        descriptor(make_descriptor(flags)),
        seed(make_seed(kStrict, texts)),
        stored(json::record<StoredPortableKeyRecord>(
            "StoredPortableKeyRecord", flags, field("descriptor", &StoredPortableKeyRecord::descriptor, descriptor),
            field("key", &StoredPortableKeyRecord::key, key))),
        state(json::record<PortableVaultState>(
            "PortableVaultState", flags, field("format", &PortableVaultState::format),
            field("records", &PortableVaultState::records, stored),
            optional("seed", &PortableVaultState::seed, seed).write_null())) {}
};

// A local static is built once even when several threads arrive together, and the reference stays
// good for the callers that hold on to it. The two functions below work the same way.
const StateDescs& strict_state() {
  static const StateDescs d(kStrict);
  return d;
}

const StateDescs& lenient_state() {
  static const StateDescs d(kSkipUnknown);
  return d;
}

// Uses the strict flags, so leaving the texts out does not make a listing more tolerant of unknown
// keys than the full strict reading.
const StateDescs& listing_state() {
  static const StateDescs d(kStrict, Texts::unkept);
  return d;
}

}  // namespace

const json::RecordDesc<PortableKeyCreateRequest>& portable_key_create_request_desc() {
  using R = PortableKeyCreateRequest;
  static const auto d = json::record<R>("PortableKeyCreateRequest", field("label", &R::label),
                                        field("network", &R::network), field("keyType", &R::keyType),
                                        field("category", &R::category), field("role", &R::role));
  return d;
}

// These five share one StateDescs, so asking for any of them builds the whole strict set.
const json::RecordDesc<PortableKeyRecord>& portable_key_record_desc() { return strict_state().key; }
const json::RecordDesc<PortableKeyDescriptor>& portable_key_descriptor_desc() { return strict_state().descriptor; }
const json::RecordDesc<StoredPortableKeyRecord>& stored_portable_key_record_desc() { return strict_state().stored; }
const json::RecordDesc<PortableSeedMaterial>& portable_seed_material_desc() { return strict_state().seed; }
const json::RecordDesc<PortableVaultState>& portable_vault_state_desc() { return strict_state().state; }

// Unknown keys are skipped in the state, in a stored record and in its descriptor, but not deeper:
// an extra member beside "records" is passed over, while one beside "privateKeyWif" still fails.
const json::RecordDesc<PortableVaultState>& portable_vault_state_lenient_desc() { return lenient_state().state; }
// For reading only. The key and seed texts in the result are empty, so writing that state back
// would replace the stored keys with blanks.
const json::RecordDesc<PortableVaultState>& portable_vault_state_listing_desc() { return listing_state().state; }
// Needs a descriptor of its own because the one in listing_state keeps its texts.
const json::RecordDesc<PortableKeyDescriptor>& portable_key_descriptor_check_desc() {
  static const auto d = make_descriptor(kStrict, Texts::unkept);
  return d;
}
const json::RecordDesc<PortableKeyDescriptor>& portable_key_descriptor_lenient_desc() {
  return lenient_state().descriptor;
}

const json::RecordDesc<PortableRecoveryPhrasePreparation>& portable_recovery_phrase_preparation_desc() {
  using P = PortableRecoveryPhrasePreparation;
  static const auto d =
      json::record<P>("PortableRecoveryPhrasePreparation", field("phrase", &P::phrase),
                      field("wordCount", &P::wordCount), field("confirmationPositions", &P::confirmationPositions));
  return d;
}

// The first call also builds the strict set through the nested accessors. That chain must stay
// one-way: an accessor that led back here during this initialisation would enter the same static
// again, which C++ leaves undefined.
const json::RecordDesc<PortableKeyBundle>& portable_key_bundle_desc() {
  using B = PortableKeyBundle;
  static const auto d = json::record<B>(
      "PortableKeyBundle", field("format", &B::format), field("bundleId", &B::bundleId),
      field("createdAt", &B::createdAt), field("sourceHostRef", &B::sourceHostRef),
      optional("destinationConfirmationSecret", &B::destinationConfirmationSecret).write_null(),
      optional("seedMaterial", &B::seedMaterial, portable_seed_material_desc()).write_null(),
      field("keys", &B::keys, portable_key_record_desc()));
  return d;
}

const json::RecordDesc<PortableKeyBundleDescriptor>& portable_key_bundle_descriptor_desc() {
  using D = PortableKeyBundleDescriptor;
  static const auto d = json::record<D>("PortableKeyBundleDescriptor", field("bundleId", &D::bundleId),
                                        field("createdAt", &D::createdAt), field("sourceHostRef", &D::sourceHostRef),
                                        field("includesSeed", &D::includesSeed), field("keyCount", &D::keyCount),
                                        field("keyRefs", &D::keyRefs));
  return d;
}

// The import records from here to the receipt skip unknown members at their own level. The bundle
// descriptor nested in the comparison is made without that flag and keeps its own rule.
const json::RecordDesc<KeyImportEntry>& key_import_entry_desc() {
  using E = KeyImportEntry;
  static const auto d = json::record<E>("KeyImportEntry", kSkipUnknown, field("keyRef", &E::keyRef),
                                        field("publicKeyCompressed", &E::publicKeyCompressed),
                                        field("effect", &E::effect), field("detail", &E::detail));
  return d;
}

const json::RecordDesc<KeyImportSummary>& key_import_summary_desc() {
  using S = KeyImportSummary;
  static const auto d = json::record<S>(
      "KeyImportSummary", kSkipUnknown, field("addCount", &S::addCount),
      field("alreadyPresentCount", &S::alreadyPresentCount), field("conflictCount", &S::conflictCount),
      field("seedEffect", &S::seedEffect), field("overwritesPrivateMaterial", &S::overwritesPrivateMaterial));
  return d;
}

const json::RecordDesc<KeyImportComparison>& key_import_comparison_desc() {
  using C = KeyImportComparison;
  static const auto d = json::record<C>(
      "KeyImportComparison", kSkipUnknown, field("bundleId", &C::bundleId),
      field("entries", &C::entries, key_import_entry_desc()), field("summary", &C::summary, key_import_summary_desc()),
      field("requiredAcknowledgements", &C::requiredAcknowledgements), field("comparisonHash", &C::comparisonHash),
      field("confirmationText", &C::confirmationText),
      field("descriptor", &C::descriptor, portable_key_bundle_descriptor_desc()));
  return d;
}

const json::RecordDesc<KeyImportReceipt>& key_import_receipt_desc() {
  using R = KeyImportReceipt;
  static const auto d = json::record<R>(
      "KeyImportReceipt", kSkipUnknown, field("receiptId", &R::receiptId), field("bundleId", &R::bundleId),
      field("comparisonHash", &R::comparisonHash), field("addedKeyRefs", &R::addedKeyRefs),
      field("skippedKeyRefs", &R::skippedKeyRefs), field("seedEffect", &R::seedEffect),
      optional("destinationConfirmationProof", &R::destinationConfirmationProof).write_null(),
      field("importedAt", &R::importedAt));
  return d;
}

// The three cost numbers are optional and, unlike the optional members elsewhere here, have no
// write_null(), so an absent one is left out of the text instead of appearing as null.
const json::RecordDesc<EncryptedBackupProtection>& encrypted_backup_protection_desc() {
  using P = EncryptedBackupProtection;
  static const auto d = json::record<P>("EncryptedBackupProtection", field("kind", &P::kind),
                                        field("algorithm", &P::algorithm), optional("iterations", &P::iterations),
                                        optional("memoryKib", &P::memoryKib),
                                        optional("parallelism", &P::parallelism), field("salt", &P::salt));
  return d;
}

const json::RecordDesc<EncryptedBackupEnvelope>& encrypted_backup_envelope_desc() {
  using E = EncryptedBackupEnvelope;
  static const auto d = json::record<E>(
      "EncryptedBackupEnvelope", field("format", &E::format), field("replicationId", &E::replicationId),
      field("bundleDescriptor", &E::bundleDescriptor, portable_key_bundle_descriptor_desc()),
      field("protection", &E::protection, encrypted_backup_protection_desc()), field("createdAt", &E::createdAt),
      field("associatedData", &E::associatedData), field("iv", &E::iv), field("ciphertext", &E::ciphertext));
  return d;
}

const json::RecordDesc<EncryptedBackupExport>& encrypted_backup_export_desc() {
  using X = EncryptedBackupExport;
  static const auto d = json::record<X>(
      "EncryptedBackupExport", field("descriptor", &X::descriptor, portable_key_bundle_descriptor_desc()),
      field("envelopeJson", &X::envelopeJson));
  return d;
}

const json::RecordDesc<PortableKeySignature>& portable_key_signature_desc() {
  using S = PortableKeySignature;
  static const auto d = json::record<S>("PortableKeySignature", field("keyRef", &S::keyRef),
                                        field("algorithm", &S::algorithm),
                                        field("compactSignature", &S::compactSignature),
                                        optional("recoveryId", &S::recoveryId).write_null());
  return d;
}

// No descriptors give "[]", one gives no comma, and two give a single comma between them. This
// relies on write_text adding to the end of out rather than replacing it.
std::string serialize_portable_key_descriptor_list(const std::vector<PortableKeyDescriptor>& descriptors) {
  // Each descriptor written where it stays, with no text of its own to copy.
  std::string out = "[";
  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    if (i != 0) out += ',';
    json::write_text(portable_key_descriptor_desc(), descriptors[i], out);
  }
  out += ']';
  return out;
}

// The returned text holds the WIFs, the seed and the confirmation secret in readable form. It
// belongs to the caller, who has zeroize_text to overwrite it after use.
Outcome<std::string> encode_portable_key_bundle(const PortableKeyBundle& bundle) {
  return json::write_sorted(portable_key_bundle_desc(), bundle);
}

// Compares byte by byte, so capitals come before small letters and "key-10" before "key-2".
// Duplicates are kept.
void sort_key_refs(std::vector<std::string>& refs) { std::sort(refs.begin(), refs.end()); }

void zeroize_text(std::string& text) noexcept {
  // Goes by capacity, not size, because a shorter text assigned later leaves the end of the older
  // one in the buffer: 5 characters written over a 52-character WIF leave most of it behind.
  // clear() alone would only reset the length.
  secure_clear(text.data(), text.capacity());
  text.clear();
}

void zeroize_texts(std::vector<std::string>& texts) noexcept {
  // Each text is overwritten first, since clearing the vector releases the strings' memory as it
  // is.
  for (auto& t : texts) zeroize_text(t);
  texts.clear();
}

// Walks the tree depth first and wipes string values in place. Member names, numbers and the shape
// of the tree stay, so the value can still be walked afterwards, with its texts gone.
void zeroize_json_value(json::Value& value) noexcept {
  switch (value.kind()) {
    case json::Kind::string:
      value.as_string().wipe();
      break;
    case json::Kind::array:
      for (auto& item : value.as_array()) zeroize_json_value(item);
      break;
    case json::Kind::object:
      for (auto& member : value.as_object()) zeroize_json_value(member.second);
      break;
    default:
      break;
  }
}

namespace {
void zeroize_optional(std::optional<std::string>& text) noexcept {
  // The optional stays set and now holds an empty text, so a wiped member is not the same as an
  // absent one; test for emptiness, not only for a value.
  if (text) zeroize_text(*text);
}
}  // namespace

void zeroize_portable_key_record(PortableKeyRecord& r) noexcept {
  // The list is kept by hand and the compiler does not notice a gap, so a text member added to the
  // record has to be added here, or below if it is optional.
  for (std::string* t : {&r.keyRef, &r.privateKeyWif, &r.publicKeyCompressed, &r.label, &r.keyType, &r.category,
                         &r.role, &r.status, &r.network, &r.source}) {
    zeroize_text(*t);
  }
  zeroize_optional(r.address);
  zeroize_optional(r.walletId);
  zeroize_optional(r.derivationPath);
  zeroize_optional(r.createdAt);
  r.derivationIndex.reset();
}

void zeroize_portable_seed_material(PortableSeedMaterial& seed) noexcept {
  zeroize_text(seed.format);
  zeroize_text(seed.value);
  seed.nextDerivationIndex = 0;
}

void zeroize_portable_key_bundle(PortableKeyBundle& b) noexcept {
  for (std::string* t : {&b.format, &b.bundleId, &b.createdAt, &b.sourceHostRef}) zeroize_text(*t);
  zeroize_optional(b.destinationConfirmationSecret);
  // The seed is overwritten while it still exists; after reset() its text could no longer be
  // reached. The keys below follow the same order.
  if (b.seedMaterial) zeroize_portable_seed_material(*b.seedMaterial);
  b.seedMaterial.reset();
  for (auto& k : b.keys) zeroize_portable_key_record(k);
  b.keys.clear();
}

// Only the key record and the seed are overwritten. The descriptors, which have no private key
// member, are simply released with the records, and the state's format text keeps its value.
void clear_portable_vault_state(PortableVaultState& state) noexcept {
  for (auto& r : state.records) zeroize_portable_key_record(r.key);
  state.records.clear();
  if (state.seed) zeroize_portable_seed_material(*state.seed);
  state.seed.reset();
}

}  // namespace quillmarsh::custody
