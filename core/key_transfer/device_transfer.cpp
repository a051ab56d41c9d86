/*
 * Moves a bundle of portable keys from source to target under a fresh AES key, wrapped for the
 * target's one-use RSA key. The source side reads an invitation, then encrypts, signs, codes and
 * records an envelope before splitting it into frames. The target side checks the envelope's
 * metadata, both typed codes, the authorization and the signature before it decodes its private
 * key, and then compares the decrypted bundle with the signed descriptor. A failed step ends the
 * run with its error.
 */
#include "core/key_transfer/device_transfer.hpp"

#include <chrono>

#include <openssl/crypto.h>

#include "base/core/secret.hpp"
#include "base/crypto/aead.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/rsa.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/writer.hpp"
#include "core/key_transfer/source_ledger.hpp"
#include "core/key_transfer/transfer_encodings.hpp"

namespace quillmarsh::key_transfer {

using namespace std::chrono_literals;

namespace {

// Holds only a reference, so the vector has to be declared first and outlive this object.
struct BytesWipe {
  std::vector<std::uint8_t>& bytes;
  ~BytesWipe() {
    // The cleanse has to come before clear(), which sets the size to zero and would leave nothing
    // to overwrite. A plain memset could be dropped by the compiler because the memory is not read
    // again.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
  }
};

}  // namespace

Outcome<KeyReplicationInvitation> read_invitation_frames(const std::vector<CarrierFrame>& frames,
                                                         std::string_view typed_comparison_code, UtcTime now) {
  auto carrier = reassemble_carrier_frames(frames);
  if (!carrier) return std::unexpected(carrier.error());
  if (carrier->payloadKind != "invitation") return fail("device transfer carrier does not contain an invitation");
  auto invitation = deserialize_key_replication_invitation(carrier->payload);
  if (!invitation) return fail("device transfer invitation JSON is invalid");
  // The id appears both on the carrier and inside the payload; requiring them to agree refuses an
  // invitation that arrives under another transfer's frames.
  if (carrier->transferId != invitation->invitationId) return fail("device transfer invitation carrier identity changed");
  if (auto v = validate_key_replication_invitation(*invitation, now); !v) return std::unexpected(v.error());
  // The shape test comes first, so typed text that is not six digits is refused even if the
  // invitation carries the same text.
  if (!is_six_digit_code(typed_comparison_code) || typed_comparison_code != invitation->comparisonCode) {
    return fail("device transfer comparison code does not match");
  }
  return std::move(*invitation);
}

const json::RecordDesc<DeviceTransferOffer>& device_transfer_offer_desc() {
  using O = DeviceTransferOffer;
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid for every caller.
  static const auto desc = json::record<O>(
      "DeviceTransferOffer", json::field("sourceReceiptId", &O::sourceReceiptId),
      json::field("replicationId", &O::replicationId),
      json::field("envelopeFrames", &O::envelopeFrames, carrier_frame_desc()),
      json::field("transferCode", &O::transferCode), json::field("expiresAt", &O::expiresAt));
  return desc;
}

std::string serialize_device_transfer_offer(const DeviceTransferOffer& offer) {
  return json::write_text(device_transfer_offer_desc(), offer);
}

Outcome<DeviceTransferOffer> build_key_replication_envelope(const custody::PortableKeyBundle& bundle,
                                                            const KeyReplicationInvitation& invitation,
                                                            const PortableSourceKey& source_key,
                                                            const admission::PortableSourceAuthorization& authorization,
                                                            const ActorTrustKeys& trust_keys, UtcTime now,
                                                            const custody::CredentialStore& ledger_store,
                                                            Random& random) {
  // The bundle, invitation, confirmation secret, authorization and recipient are all checked
  // before a random id is drawn or the ledger is touched, so a call refused here leaves no pending
  // record behind.
  if (auto v = validate_portable_key_bundle(bundle); !v) return std::unexpected(v.error());
  if (auto v = validate_key_replication_invitation(invitation, now); !v) return std::unexpected(v.error());
  const auto& secret = bundle.destinationConfirmationSecret;
  if (!secret || !is_prefixed_identifier(*secret, "kcp_", 16)) return fail("device transfer confirmation proof is missing");
  if (auto c = check_portable_source_authorization(authorization, invitation.invitationId, bundle.sourceHostRef,
                                                   source_key.publicKey, trust_keys, now);
      !c) {
    return std::unexpected(c.error());
  }
  auto recipient = validate_key_replication_recipient(invitation.recipient);
  if (!recipient) return std::unexpected(recipient.error());

  KeyReplicationEnvelope e{};
  e.format = std::string(kEnvelopeFormat);
  e.bundleDescriptor = describe_portable_key_bundle(bundle);
  e.replicationId = "krt_" + generate_random_hex_id(random);
  e.createdAt = transfer_time_text(now);
  e.protection = {std::string(kProtectionKind), std::string(kProtectionAlgorithm), invitation.recipient.recipientId};
  // The invitation id is taken from the invitation because e.invitationId is not filled in until
  // after the encryption. The reader rebuilds this text from the envelope's own fields, so both
  // must hold the same values.
  auto ad = transfer_associated_data(e.replicationId, invitation.invitationId, e.bundleDescriptor, kProtectionKind);
  if (!ad) return fail(std::string(kMetadataNotEncoded));
  e.associatedData = std::move(*ad);
  auto plaintext_text = custody::encode_portable_key_bundle(bundle);
  if (!plaintext_text) return fail(std::string(kMetadataNotEncoded));
  // The sealing below reads the SecretString, so the ordinary string can be wiped at once instead
  // of lingering through the remaining early returns.
  SecretString plaintext(*plaintext_text);
  custody::zeroize_text(*plaintext_text);

  // The key is new for each envelope, so a key and nonce pair is not reused across transfers. RSA
  // wraps only this key, not the bundle: OAEP with SHA-256 under a 3072-bit key holds at most 384
  // - 2*32 - 2 = 318 bytes.
  SecretBytes data_key(crypto::aes256_gcm_key_size);
  random.fill(data_key.span());
  std::vector<std::uint8_t> nonce(crypto::aes256_gcm_nonce_size);
  random.fill(nonce);
  if (data_key.size() != crypto::aes256_gcm_key_size) return fail("device transfer encryption could not initialize");
  auto sealed = crypto::aes256_gcm_seal(data_key.span(), nonce, crypto::as_bytes(e.associatedData),
                                        crypto::as_bytes(plaintext.view()));
  if (!sealed) return fail("device transfer bundle could not be encrypted");
  auto wrapped = recipient->oaep_sha256_encrypt(data_key.span());
  if (!wrapped) return fail("device transfer data key could not be wrapped");

  e.invitationId = invitation.invitationId;
  e.targetHostRef = invitation.targetHostRef;
  e.comparisonCode = invitation.comparisonCode;
  e.expiresAt = invitation.expiresAt;
  e.wrappedDataKey = base64_encode(*wrapped);
  e.iv = base64_encode(nonce);
  e.ciphertext = base64_encode(*sealed);
  e.sourceAuthorizationKey = source_key.publicKey;
  e.sourceHostAuthorization = authorization;
  // The signature covers every member except itself and the transfer code, so all the others must
  // be set by now. Changing one of them later would make the target refuse the envelope.
  auto signature = sign_envelope_material(source_key, envelope_transfer_material(e));
  if (!signature) return fail(std::string(kMetadataNotEncoded));
  e.sourceSignature = std::move(*signature);
  // The code is derived from text that includes the signature, so it can only be computed after
  // signing.
  auto code = envelope_transfer_code(e);
  if (!code) return fail(std::string(kMetadataNotEncoded));
  e.transferCode = std::move(*code);

  SourceTransferRecord record{
      .sourceReceiptId = "krrc_" + generate_random_hex_id(random),
      .replicationId = e.replicationId,
      .bundleId = bundle.bundleId,
      .keyRefs = e.bundleDescriptor.keyRefs,
      .recoverySeedProtected = e.bundleDescriptor.includesSeed,
      .destinationConfirmationSecret = *secret,
      .expiresAt = e.expiresAt,
      .state = "pending",
      .targetImportReceiptId = std::nullopt,
      .targetImportReceiptSha256 = std::nullopt,
      .confirmedAt = std::nullopt,
  };
  const std::string source_receipt_id = record.sourceReceiptId;
  // The record is stored before the offer is returned, so an envelope is never handed out without
  // a ledger entry. The receipt id is copied beforehand because the record is moved away here.
  if (auto appended = append_source_transfer_record(ledger_store, std::move(record), now); !appended) {
    return std::unexpected(appended.error());
  }
  auto payload = canonical_json_bytes(json::to_value(key_replication_envelope_desc(), e));
  if (!payload) return fail(std::string(kMetadataNotEncoded));
  auto frames = split_into_carrier_frames(*payload, e.replicationId, "envelope");
  if (!frames) return std::unexpected(frames.error());
  return DeviceTransferOffer{source_receipt_id, e.replicationId, std::move(*frames), e.transferCode, e.expiresAt};
}

namespace {

Outcome<void> check_envelope_metadata(const KeyReplicationEnvelope& e, std::string_view typed_comparison_code,
                                      std::string_view typed_transfer_code, const KeyReplicationInvitation& inv,
                                      const ActorTrustKeys& trust_keys, UtcTime now) {
  // One message covers all these mismatches. The typed digits are compared here only with the code
  // the envelope claims for itself.
  const bool matches = e.format == kEnvelopeFormat && is_prefixed_identifier(e.replicationId, "krt_", 8) &&
                       e.invitationId == inv.invitationId && e.targetHostRef == inv.targetHostRef &&
                       e.comparisonCode == inv.comparisonCode && e.comparisonCode == typed_comparison_code &&
                       e.protection.kind == kProtectionKind && e.protection.algorithm == kProtectionAlgorithm &&
                       e.protection.recipientId == inv.recipient.recipientId && e.expiresAt == inv.expiresAt &&
                       is_six_digit_code(typed_transfer_code) && typed_transfer_code == e.transferCode;
  if (!matches) return fail("device transfer does not match the accepted invitation and codes");
  // Recomputing the code ties the typed digits to the content. An envelope altered in transit but
  // still carrying the typed code passes the comparison above and fails here, unless the new
  // content happens to give the same six digits.
  auto code = envelope_transfer_code(e);
  if (!code) return fail(std::string(kMetadataNotEncoded));
  if (*code != typed_transfer_code) return fail("device transfer final code is invalid");
  auto created = parse_labeled_timestamp(e.createdAt, "envelope creation");
  if (!created) return std::unexpected(created.error());
  auto expires = parse_labeled_timestamp(e.expiresAt, "envelope expiry");
  if (!expires) return std::unexpected(expires.error());
  // The source clock may run up to 30 seconds ahead. With now at 12:00:00, a creation time of
  // 12:00:30 and an expiry of 12:10:30 pass, while a creation time of 12:00:31 fails. An expiry
  // equal to now already counts as expired.
  if (!(*created <= now + 30s && *expires > now && *expires > *created && (*expires - *created) <= 10min)) {
    return fail("device transfer envelope is expired or invalid");
  }
  auto ad = transfer_associated_data(e.replicationId, e.invitationId, e.bundleDescriptor, e.protection.kind);
  if (!ad) return std::unexpected(ad.error());
  // Decryption authenticates the associatedData string, not the separate fields. Without this
  // comparison the descriptor or ids could differ from the text the cipher vouches for.
  if (*ad != e.associatedData) return fail("device transfer metadata is not authenticated");
  if (auto c = check_portable_source_authorization(e.sourceHostAuthorization, e.invitationId,
                                                   e.bundleDescriptor.sourceHostRef, e.sourceAuthorizationKey,
                                                   trust_keys, now);
      !c) {
    return std::unexpected(c.error());
  }
  // The signature is checked with the key the envelope itself carries, so it says who sent the
  // envelope only together with the authorization check above, which receives that same key and
  // the trust keys.
  return verify_envelope_source_signature(e);
}

}  // namespace

Outcome<ReadEnvelope> read_envelope_frames(const std::vector<CarrierFrame>& frames,
                                           std::string_view typed_comparison_code,
                                           std::string_view typed_transfer_code,
                                           const KeyReplicationInvitation& invitation,
                                           const ActorTrustKeys& trust_keys, UtcTime now) {
  auto carrier = reassemble_carrier_frames(frames);
  if (!carrier) return std::unexpected(carrier.error());
  if (carrier->payloadKind != "envelope") return fail("device transfer carrier does not contain an envelope");
  // Hashes the payload exactly as received, before parsing, so the digest identifies these bytes
  // and not a rewritten form of them.
  std::string digest = sha256_digest_text(carrier->payload);
  auto envelope = deserialize_key_replication_envelope(carrier->payload);
  if (!envelope) return fail("device transfer envelope JSON is invalid");
  if (envelope->replicationId != carrier->transferId) return fail("device transfer envelope carrier identity changed");
  if (auto c = check_envelope_metadata(*envelope, typed_comparison_code, typed_transfer_code, invitation, trust_keys,
                                       now);
      !c) {
    return std::unexpected(c.error());
  }
  return ReadEnvelope{std::move(*envelope), std::move(digest)};
}

Outcome<OpenedTransfer> open_device_transfer(const std::vector<CarrierFrame>& frames,
                                             std::string_view typed_comparison_code,
                                             std::string_view typed_transfer_code, const TargetRecipientState& state,
                                             const ActorTrustKeys& trust_keys, UtcTime now) {
  auto read = read_envelope_frames(frames, typed_comparison_code, typed_transfer_code, state.invitation, trust_keys,
                                   now);
  if (!read) return std::unexpected(read.error());
  const auto& e = read->envelope;
  auto der = decode_canonical_base64(state.privateKeyPkcs8Base64, 512, 16384, "one-use target private key");
  if (!der) return std::unexpected(der.error());
  // Declared after the decoded key, so it is destroyed first and wipes the bytes on every return
  // from here on, including the error paths.
  BytesWipe der_wipe{*der};
  auto key = crypto::RsaPrivateKey::from_pkcs8_der(*der);
  if (!key) return fail("one-use target private key is unavailable");
  // A 3072-bit RSA ciphertext is exactly 3072 / 8 = 384 bytes, so any other length is refused
  // before decryption.
  auto wrapped = decode_canonical_base64(e.wrappedDataKey, 384, 384, "wrapped device-transfer key");
  if (!wrapped) return std::unexpected(wrapped.error());
  auto data_key = key->oaep_sha256_decrypt(*wrapped);
  if (!data_key) return fail("device transfer targets another recipient");
  if (data_key->size() != crypto::aes256_gcm_key_size) return fail("device transfer data key is invalid");
  auto iv = decode_canonical_base64(e.iv, 12, 12, "device transfer IV");
  if (!iv) return std::unexpected(iv.error());
  // The lower bound is the 16-byte GCM tag, which is present even for an empty plaintext; the
  // upper bound is 16 MiB.
  auto ciphertext = decode_canonical_base64(e.ciphertext, 16, 16777216, "device transfer ciphertext");
  if (!ciphertext) return std::unexpected(ciphertext.error());
  auto plaintext = crypto::aes256_gcm_open(data_key->span(), *iv, crypto::as_bytes(e.associatedData), *ciphertext);
  if (!plaintext) return fail("device transfer ciphertext or final code is invalid");
  auto bundle = json::read_text(custody::portable_key_bundle_desc(),
                                std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
  if (!bundle) return fail("device transfer bundle is invalid");
  // From here the parsed bundle holds key material, so both refusals below wipe it before
  // returning.
  if (auto v = validate_portable_key_bundle(*bundle); !v) {
    custody::zeroize_portable_key_bundle(*bundle);
    return std::unexpected(v.error());
  }
  // The descriptor was readable and signed outside the encryption; this proves that it describes
  // what was really inside. Key order in the bundle does not matter, because the summary sorts its
  // references.
  if (describe_portable_key_bundle(*bundle) != e.bundleDescriptor ||
      bundle->sourceHostRef != e.sourceHostAuthorization.sourceHostRef) {
    custody::zeroize_portable_key_bundle(*bundle);
    return fail("device transfer bundle does not match its authenticated descriptor");
  }
  // Ownership of the bundle, and with it the duty to wipe it, passes to the caller.
  return OpenedTransfer{std::move(read->envelope), std::move(read->envelopeSha256), std::move(*bundle)};
}

}  // namespace quillmarsh::key_transfer
