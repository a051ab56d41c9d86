// Records whose checks run only on a record that reads: each as its own
// writer writes an empty one, so the record reads and its check runs, and a
// target's fuzzing starts from a record of the right shape instead of having
// to find every key first.

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/json/record.hpp"
#include "base/encoding/base64.hpp"
#include "base/text/digest_text.hpp"
#include "base/text/utf8.hpp"
#include "core/alignment/pending_alignment.hpp"
#include "core/host/first_native_host.hpp"
#include "core/keystead/failover_configuration.hpp"
#include "core/keystead/transition_completion.hpp"
#include "core/recovery/authority_transition_route.hpp"
#include "core/session/installed_session.hpp"
#include "core/recovery/authority_transition_preparation.hpp"
#include "core/recovery/recovery_promotion_records.hpp"
#include "core/key_transfer/carrier_frames.hpp"
#include "core/private_objects/carrier.hpp"
#include "core/private_objects/recipient.hpp"
#include "core/host/presence_enrollment.hpp"
#include "core/key_transfer/replication_envelope.hpp"
#include "core/key_transfer/transfer_records.hpp"
#include "core/security_inventory/device_access_closure.hpp"
#include "core/security_inventory/protected_credential_status.hpp"
#include "core/security_inventory/security_dependency_inventory.hpp"
#include "core/session/transition_response.hpp"
#include "core/signing/signing_records.hpp"
#include "base/crypto/aead.hpp"
#include "fuzz/carrier_key.hpp"
#include "fuzz/seeds/seed_writer.hpp"
#include "fuzz/source_absent.hpp"

namespace quillmarsh::fuzz {
namespace {

// Turns record descriptors and hand-built JSON into starting inputs, handing them to one
// SeedWriter that the functions here share. make_records_seeds drives them: a record is filled or
// value-initialised, written as text by its own descriptor, and stored under a target's name and a
// seed name. Two helpers also pass a pick number, for targets that choose a reader by it. The
// carrier, replica and recovery-target groups start from a well-formed input and change one thing
// at a time, so a new rule needs its own variant beside them.
template <class T>
void empty_record(SeedWriter& out, std::string_view target, std::string_view name, const json::RecordDesc<T>& desc) {
  // T{} value-initialises the record, so members with default initialisers keep those values and
  // the others come out empty, zero or false. The "made-empty-" head keeps these names apart from
  // filled records of the same target, such as "made-closure-summary" in searched.cpp.
  out.write(target, "made-empty-" + std::string(name), json::write_text(desc, T{}));
}

// A private-object carrier of one chunk of these bytes, its content of the
// size and digest given.
std::string private_object_carrier_of(std::string_view file_name, const std::string& ciphertext,
                                      std::string_view content) {
  using namespace private_objects;
  NativePrivateObjectCarrier c;
  c.contractFamily = std::string(kContractFamily);
  c.contractVersion = std::string(kContractVersion);
  c.encryptionProfile = std::string(kEncryptionProfile);
  // The digest and size are taken from the raw ciphertext, not from its base64 text. They
  // therefore agree with whatever bytes a caller passes, and a badly sealed chunk still matches
  // its own description.
  c.chunks = {NativePrivateObjectChunk{0, "chk_000000000001", sha256_prefixed_hex(ciphertext), ciphertext.size(),
                                       base64_encode(ciphertext)}};
  auto& m = c.manifest;
  m.attachmentManifestId = "att_000000000001";
  m.attachmentKind = "file";
  m.channelId = "channel-1";
  // The root is computed from the chunk list, so this has to come after c.chunks is filled; a root
  // taken earlier would describe an empty list.
  m.chunkHashRoot = compute_private_object_chunk_root(c.chunks);
  m.contentType = "text/plain";
  m.createdAt = "2026-03-01T10:00:00Z";
  m.grantMode = std::string(kGrantMode);
  // This digest and originalSize below come from the content argument and are not compared with
  // what the ciphertext holds. That lets a caller state one content and seal another, as
  // "made-sealed-other-digest" does.
  m.integrityRoot = sha256_prefixed_hex(content);
  m.originalFilename = std::string(file_name);
  m.originalSize = content.size();
  // The wrapped key is filler of the exact length and wraps nothing. The sealed carriers hold the
  // same filler, as their chunks are sealed under a key built from carrier_content_key() instead.
  c.contentKeyEnvelope = {std::string(kEnvelopeAlgorithm), "ckr_000000000001", base64_encode(std::string(kWrappedContentKeyBytes, 'k'))};
  return json::write_text(kNativePrivateObjectCarrier, c);
}

// A private-object carrier of one small chunk that passes every check
// before its content key is used.
std::string private_object_carrier(std::string_view file_name = "hello.txt") {
  // The 5 is the length of "hello", so the chunk's size less the overhead equals the stated
  // originalSize. Change the content and this number together. The x bytes were never sealed, so
  // the chunk stands in for a ciphertext by its length alone.
  return private_object_carrier_of(file_name, std::string(5 + private_objects::kChunkOverheadBytes, 'x'), "hello");
}

// Carriers of "hello" sealed as the private-object target's recipient opens
// them (fuzz/carrier_key.hpp), and one off in each of the opening's rules:
// sealed under another key, for another ordinal, another size or another
// manifest, a content of another digest, and a name the folder holds.
void sealed_carriers(SeedWriter& out) {
  const std::string content = "hello";
  // Seals the content under a key, manifest id, ordinal and size that the caller chooses, while
  // private_object_carrier_of goes on stating att_000000000001, ordinal 0 and the size of the
  // content it is given. An argument that differs from those makes a chunk sealed for another
  // place than the one it is found in.
  const auto sealed = [&](std::uint8_t key_byte, std::string_view manifest_id, std::uint64_t ordinal,
                          std::uint64_t size) {
    auto key = carrier_content_key();
    // fill overwrites every byte, so carrier_content_key() gives just the type and length here.
    // Passing its first byte rebuilds that key only as long as the key is a single byte repeated.
    key.fill(key_byte);
    // The nonce is fixed so that the same arguments give the same chunk, and so the same seed, on
    // each run.
    const std::vector<std::uint8_t> nonce(crypto::aes256_gcm_nonce_size, 0x24);
    std::string aad(private_objects::kChunkAssociatedDataHead);
    // The zero bytes are added as characters because a "\0" literal would be read as an empty
    // string and the separators would vanish. For the first seed the text is the head, then
    // att_000000000001, 0 and 5, with a zero byte before each of the three.
    aad += '\0' + std::string(manifest_id) + '\0' + std::to_string(ordinal) + '\0' + std::to_string(size);
    auto body = crypto::aes256_gcm_seal(key, nonce, crypto::as_bytes(aad), crypto::as_bytes(content));
    // The nonce goes in front of the sealed body, so the chunk's digest and size in the carrier
    // cover both.
    return std::string(nonce.begin(), nonce.end()) + std::string(body->begin(), body->end());
  };
  const auto k = carrier_content_key()[0];
  // The second argument is the content the manifest claims, which by default is what sealed()
  // encrypts.
  const auto carrier = [&](const std::string& ciphertext, std::string_view said = "hello") {
    return private_object_carrier_of("hello.txt", ciphertext, said);
  };
  out.write("private_objects_and_replicas", "made-sealed", carrier(sealed(k, "att_000000000001", 0, 5)));
  // k + 1 is narrowed back to one byte, so even 255 would wrap to 0 and still give a different
  // key.
  out.write("private_objects_and_replicas", "made-sealed-other-key",
            carrier(sealed(k + 1, "att_000000000001", 0, 5)));
  // The chunk is bound to ordinal 1 while the carrier lists it as 0. Its digest and size still
  // match, so the mismatch shows when the chunk is opened.
  out.write("private_objects_and_replicas", "made-sealed-other-ordinal",
            carrier(sealed(k, "att_000000000001", 1, 5)));
  out.write("private_objects_and_replicas", "made-sealed-other-size", carrier(sealed(k, "att_000000000001", 0, 6)));
  out.write("private_objects_and_replicas", "made-sealed-other-manifest",
            carrier(sealed(k, "att_000000000002", 0, 5)));
  // "hellp" is five bytes like "hello", so the stated size stays right and the digest alone
  // disagrees with the opened content.
  out.write("private_objects_and_replicas", "made-sealed-other-digest",
            carrier(sealed(k, "att_000000000001", 0, 5), "hellp"));
  out.write("private_objects_and_replicas", "made-sealed-name-taken",
            private_object_carrier_of("carrier.quillmarsh-private-object", sealed(k, "att_000000000001", 0, 5),
                                      content));
}

// The page's replica approval and exchange requests: each action taken, and
// one off in each rule (a consent digest one short, a review displayed that
// is not the ceremony's, words one off, a role not one of the two, an
// operation without its "sha256:", a replica file name one off, a preview
// digest in capitals).
void replica_approvals(SeedWriter& out) {
  // One 64-digit value serves as consent id, ceremony id and review digest alike. A displayed
  // digest of hex thus equals the ceremony's, and a seed meant to mismatch has to use another
  // letter.
  const std::string hex(64, 'a');
  // Gives a bare member without outer braces, like peer and ceremony below, so that callers join
  // the pieces with commas.
  const auto scope = [](std::string_view role) {
    return R"("scope":{"role":")" + std::string(role) + R"(","runtimeFamilyId":"family-1","runtimeNetworkLaneId":"lane-1"})";
  };
  const std::string peer = R"("peer":{"peerConsentId":")" + hex + R"("})";
  // The caller names the member, since some actions carry it as "ceremony" and others as
  // "localCeremony" with the same contents.
  const auto ceremony = [&](std::string_view name) {
    return "\"" + std::string(name) + R"(":{"ceremonyId":")" + hex + R"(","reviewDigest":")" + hex + R"("})";
  };
  const std::string file = "rpcf_" + std::string(32, 'b') + ".quillmarsh-replica.json";
  // Puts the action first and the joined members after a comma, so members must not be empty or
  // start with a comma: list becomes {"action":"list","scope":{...}}.
  const auto request = [&](std::string name, std::string_view action, const std::string& members) {
    out.write("private_objects_and_replicas", "made-replica-" + name,
              R"({"action":")" + std::string(action) + "\"," + members + "}");
  };
  const std::string source = scope("source");
  request("issue", "issue", source + "," + peer);
  // substr(1) drops one digit, which leaves 63 of the 64.
  request("issue-consent-short", "issue", source + R"(,"peer":{"peerConsentId":")" + hex.substr(1) + R"("})");
  request("issue-role-other", "issue", scope("sources") + "," + peer);
  request("resume", "resume", source + "," + peer + "," + ceremony("ceremony"));
  request("list", "list", scope("target"));
  // The displayed digest and the confirmation words are the two things that vary; the ceremony's
  // own reviewDigest stays hex. With hex and the exact words the request is consistent in itself.
  const auto approve = [&](std::string_view displayed, std::string_view words) {
    return source + "," + peer + "," + ceremony("ceremony") + R"(,"displayedReviewDigest":")" + std::string(displayed) +
           R"(","confirmation":")" + std::string(words) + "\"";
  };
  request("approve", "approve", approve(hex, "APPROVE READ-ONLY REPLICA"));
  // This digest is well formed, 64 lower-case digits, so it differs from the ceremony's in value
  // and not in shape.
  request("approve-other-review", "approve", approve(std::string(64, 'b'), "APPROVE READ-ONLY REPLICA"));
  request("approve-words-off", "approve", approve(hex, "APPROVE READ-ONLY REPLICa"));
  request("cancel", "cancel", source + "," + ceremony("ceremony") + R"(,"confirmation":"CANCEL REPLICA APPROVAL")");
  request("cancel-words-off", "cancel", source + "," + ceremony("ceremony") + R"(,"confirmation":"CANCEL REPLICA APPROVA")");
  const std::string local = ceremony("localCeremony");
  request("list-retained", "list_retained", source + "," + local);
  // The operation is passed whole, prefix included, so that the bare form can be made with the
  // same words and members.
  const auto retry = [&](std::string_view operation) {
    return source + "," + peer + "," + local + R"(,"operation":")" + std::string(operation) +
           R"(","confirmation":"RETRY RETAINED REPLICA PREPARATION")";
  };
  request("retry-retained", "retry_retained", retry("sha256:" + hex));
  request("retry-retained-bare-operation", "retry_retained", retry(hex));
  request("prepare-files", "prepare_files", source);
  request("list-files", "list_files", source);
  request("list-files-role-other", "list_files", scope("sources"));
  request("export-approval", "export_approval", source + "," + peer + "," + local);
  request("preview-peer-approval", "preview_peer_approval",
          source + "," + peer + "," + local + R"(,"fileName":")" + file + "\"");
  // substr(1) turns the leading "rpcf_" into "pcf_" and leaves the rest of the name whole.
  request("preview-peer-approval-file-off", "preview_peer_approval",
          source + "," + peer + "," + local + R"(,"fileName":")" + file.substr(1) + "\"");
  // Takes the preview digest alone as its argument; file name and words stay right, so the
  // capitals variant is off in one member.
  const auto prepare = [&](std::string_view digest) {
    return source + "," + peer + "," + local + R"(,"fileName":")" + file + R"(","previewDigest":")" +
           std::string(digest) + R"(","confirmation":"PREPARE READ-ONLY REPLICA")";
  };
  request("prepare", "prepare", prepare(hex));
  request("prepare-digest-capitals", "prepare", prepare(std::string(64, 'A')));
}

// Carriers whose file names stand on the edges of what a name may hold: each
// edge of the characters that break or hide a name, taken one before or
// after it and refused at it, and the name's other bounds. A one-byte change
// of a taken name reaches a refused character (U+202F in a name, U+202E).
void carrier_name_edges(SeedWriter& out) {
  // Both ends of a pair belong to the range. The gap between the last two, U+E0100 to U+E01EF, is
  // left out on purpose of the table's shape: its ends are reached as neighbours, and U+E01EF is
  // tried again by name below.
  static constexpr std::pair<char32_t, char32_t> kEdges[] = {
      {0x80, 0x9F},     {0x34F, 0x34F},     {0x61C, 0x61C},     {0x115F, 0x1160},   {0x17B4, 0x17B5},
      {0x180B, 0x180F}, {0x200B, 0x200B},   {0x200E, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x206F},
      {0x3164, 0x3164}, {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0000, 0xE00FF}, {0xE01F0, 0xE0FFF},
  };
  // Eight hex digits and the closing zero are the most an unsigned of 32 bits needs, so 16 bytes
  // cannot be overrun.
  char hex[16];
  for (const auto& [first, last] : kEdges) {
    // For {0x2028, 0x202E} this gives U+2027, U+2028, U+202E and U+202F. Where a range is one
    // character, as U+034F, first and last are equal and the same seed is written twice with the
    // same bytes. No range starts at 0, so first - 1 cannot wrap.
    for (const char32_t c : {char32_t(first - 1), first, last, char32_t(last + 1)}) {
      // Four digits are the least, not the most: U+007F is padded, while U+E1000 keeps its five.
      std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(c));
      out.write("private_objects_and_replicas", "made-carrier-name-U+" + std::string(hex),
                private_object_carrier("a" + utf8_of(c) + "b.txt"));
    }
  }
  // The length pair counts bytes: 508 letters and ".txt" make 512, and 509 make 513. Windows
  // reserves device names such as CON, NUL and COM1 to COM9 in either letter case and also before
  // an extension, but COM10 is an ordinary name, so it tells an exact match from a match on the
  // first letters. The dot after \x7F and \x1F ends the escape; a hex digit there would be taken
  // into it.
  const std::pair<std::string_view, std::string> kNames[] = {
      {"selector-after-letter", "heart" + utf8_of(0x2764) + utf8_of(0xFE0F) + ".txt"},
      {"selector-first", utf8_of(0xFE0F) + "heart.txt"},
      {"selector-after-selector", "a" + utf8_of(0xFE0F) + utf8_of(0xFE0E) + ".txt"},
      {"selector-last-plane-14", "a" + utf8_of(0xE01EF) + ".txt"},
      {"joiner", "a" + utf8_of(0x200D) + "b.txt"},
      {"soft-hyphen", "a" + utf8_of(0xAD) + "b.txt"},
      {"512-bytes", std::string(508, 'n') + ".txt"},
      {"513-bytes", std::string(509, 'n') + ".txt"},
      {"hidden", ".profile"},
      {"trailing-dot", "hello.txt."},
      {"trailing-blank", "hello.txt "},
      {"colon", "hello:txt"},
      {"backslash", "a\\b.txt"},
      {"del", "a\x7F.txt"},
      {"unit-separator", "a\x1F.txt"},
      {"device-con", "con.txt"},
      {"device-com9", "COM9"},
      {"device-com10", "COM10"},
      {"device-lpt-superscript", "lpt" + utf8_of(0xB3) + ".log"},
      {"device-blank-stem", "NUL .txt"},
      {"device-conout", "CONOUT$"},
  };
  for (const auto& [name, file_name] : kNames)
    out.write("private_objects_and_replicas", "made-carrier-name-" + std::string(name),
              private_object_carrier(file_name));
}

// A key-replication envelope with an identity, alone and as the frames it
// travels in.
void key_transfer_envelope(SeedWriter& out) {
  // Members other than the two ids keep their defaults. The replication id is needed again below,
  // where the split takes it along with the text.
  key_transfer::KeyReplicationEnvelope envelope;
  envelope.replicationId = "krt_0123456789abcdef";
  envelope.invitationId = "kri_0123456789abcdef";
  const std::string text = json::write_text(key_transfer::key_replication_envelope_desc(), envelope);
  out.write("key_transfer", "made-envelope-with-id", text);
  // The frames are cut from the very text written above, so the two seeds describe the same
  // envelope in two forms.
  auto frames = key_transfer::split_into_carrier_frames(text, envelope.replicationId, "envelope");
  // The loop below dereferences frames, so a split that fails has to be caught before it.
  require(frames.has_value(), "an envelope splits into frames");
  std::string list = "[";
  for (std::size_t i = 0; i < frames->size(); ++i) {
    // The comma goes before every frame but the first, which keeps the array valid JSON whether
    // there is one frame or several.
    if (i != 0) list += ',';
    list += json::write_text(key_transfer::carrier_frame_desc(), (*frames)[i]);
  }
  list += ']';
  out.write("key_transfer", "made-envelope-frames", list);
}

// The recovery records the exchange-answers target checks, each after the
// byte that picks the recovery reader.
template <class T>
void recovery_record(SeedWriter& out, std::string_view name, const json::RecordDesc<T>& desc) {
  // 10 is also the pick of the transition seed in make_records_seeds and of
  // kSearchedRecoveryRecords in searched.cpp; if the target's picks are renumbered, all of them
  // have to follow.
  out.write_picked("exchange_answers", "made-recovery-" + std::string(name), 10, json::write_text(desc, T{}));
}

// The stored records the stored-state target's loaders read, each after the
// byte that picks its entry.
template <class T>
void stored_record(SeedWriter& out, std::string_view name, std::uint8_t pick, const json::RecordDesc<T>& desc) {
  // The pick must belong to the entry whose loader reads this kind of record, since nothing here
  // ties the number to the descriptor.
  out.write_picked("stored_state", "made-empty-" + std::string(name), pick, json::write_text(desc, T{}));
}

// A recovery target signed by the issuer at each bound of its rules, and one
// past it: taken at the bound, refused past it.
void recovery_target_bounds(SeedWriter& out) {
  using R = admission::SourceAbsentRecoveryTargetRecord;
  namespace sa = source_absent;
  // Each entry changes one member of a valid record, so a refusal points at one rule. Times are
  // set relative to sa::kNow, for example a longest life of 60 seconds beside one of 61. The
  // lambdas capture nothing, which is what lets them be held as plain function pointers.
  const std::pair<std::string_view, void (*)(R&)> kChanges[] = {
      {"expiring-60-s-ahead", [](R& r) { r.expiresAt = sa::kNow + 60; }},
      {"expiring-61-s-ahead", [](R& r) { r.expiresAt = sa::kNow + 61; }},
      {"expiring-now", [](R& r) { r.expiresAt = sa::kNow; }},
      {"expiring-1-s-ahead", [](R& r) { r.expiresAt = sa::kNow + 1; }},
      {"boundary-now", [](R& r) { r.sourceLossBoundaryAt = sa::kNow; }},
      {"boundary-1-s-ahead", [](R& r) { r.sourceLossBoundaryAt = sa::kNow + 1; }},
      {"witness-capitals", [](R& r) { r.witnessDigest = "sha256:" + std::string(64, 'A'); }},
      {"witness-63", [](R& r) { r.witnessDigest = "sha256:" + std::string(63, 'a'); }},
      {"other-issuer-realm", [](R& r) { r.issuerRealmId = "realm-other"; }},
      {"other-issuer-runtime", [](R& r) { r.issuerRuntimeId = "runtime-other"; }},
      {"other-principal", [](R& r) { r.principalId = "prn_0002"; }},
      {"other-source-realm", [](R& r) { r.sourceUserauthRealmId = "realm-2"; }},
      {"other-actor-origin", [](R& r) { r.replacementActorOrigin = "https://actor.other.example/"; }},
      {"other-userauth-origin", [](R& r) { r.replacementUserauthOrigin = "https://auth.other.example/"; }},
      {"other-runtime", [](R& r) { r.replacementActorRuntimeId = "runtime-3"; }},
      {"other-trust-key", [](R& r) { r.replacementActorTrustKeyRef = "ed25519:trust-key-3"; }},
      {"other-app-instance", [](R& r) { r.installation.appInstanceId = "inst-0002"; }},
      {"other-signer", [](R& r) { r.installation.signerIdentity = "signer-2"; }},
      {"other-platform", [](R& r) { r.installation.platform = "linux"; }},
      {"other-version", [](R& r) { r.contractVersion = "2"; }},
  };
  for (const auto& [name, change] : kChanges) {
    // A fresh record is made on each pass, so one entry's change does not carry over into the
    // next.
    R r = sa::valid_record();
    change(r);
    // Signing has to follow the change. Were it done first, the signature would cover the old
    // values and the record could be refused for that instead of for the rule its name gives.
    sa::sign(r);
    out.write("recovery_target", "made-target-" + std::string(name),
              json::write_text(admission::kSourceAbsentRecoveryTargetRecord, r));
  }
}

void make_records_seeds(SeedWriter& out) {
  // The picks of this group are 0, 1, 2 and 5. searched.cpp uses 5 for filled completion evidence
  // and 4 for a retained preparation, so the numbers must stay in step between the two files.
  stored_record(out, "installed-session", 0, session::kDesktopInstalledSessionCredential);
  stored_record(out, "pending-alignment", 1, alignment::kDesktopPendingAlignment);
  stored_record(out, "transition-route", 2, recovery::kAuthorityTransitionRouteBinding);
  stored_record(out, "completion-evidence", 5, keystead::kAuthorityTransitionCompletionEvidence);
  recovery_record(out, "prepare-request", recovery::kAuthorityTransitionPrepareRequest);
  recovery_record(out, "preparation-authorization", recovery::kPreparationAuthorization);
  recovery_record(out, "retained-preparation", recovery::kRetainedPreparationApproval);
  recovery_record(out, "promotion-result", recovery::kRecoveryPromotionResult);
  // Written by hand because it joins two members around one request. configurationJson is a string
  // that itself holds JSON text, hence "{}" in quotes, while nativeApproval is an empty object.
  out.write_picked("exchange_answers", "made-recovery-transition", 10,
                   "{\"transition\":{\"configurationJson\":\"{}\"},\"nativeApproval\":{}}");
  // The record goes out as valid_record() makes it, the starting point that recovery_target_bounds
  // changes.
  out.write("recovery_target", "made-signed-record",
            json::write_text(admission::kSourceAbsentRecoveryTargetRecord, source_absent::valid_record()));
  recovery_target_bounds(out);
  out.write("private_objects_and_replicas", "made-carrier", private_object_carrier());
  carrier_name_edges(out);
  sealed_carriers(out);
  replica_approvals(out);
  key_transfer_envelope(out);
  // The neighbouring literals are joined by the language, so accessToken is one unbroken string
  // although the source splits it after "tok_".
  out.write("service_answers", "made-endpoint-and-route",
            "{\"endpoint\":\"https://auth.quillmarsh.example/api/presence\",\"accessToken\":\"tok_"
            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\"routingAttestation\":\"eyJ2ZXJzaW9uIjoxfQ\"}");
  // The first name picks the target and has to match the one that reads this kind of record; a
  // descriptor paired with the wrong target would still compile.
  empty_record(out, "signing", "home-native-request", signing::kHomeNativeKeysteadRequest);
  empty_record(out, "transition_response", "transition-response", session::kTransitionResponse);
  empty_record(out, "first_native_host", "challenge", host::kFirstNativeKeysteadHostChallenge);
  empty_record(out, "first_native_host", "pending-activation", host::kPendingFirstNativeKeysteadHostActivation);
  empty_record(out, "first_native_host", "activation-receipt", host::kFirstNativeKeysteadHostActivationReceipt);
  empty_record(out, "service_answers", "presence-challenge", host::kPresenceEnrollmentChallenge);
  empty_record(out, "service_answers", "credential-status", security_inventory::kProtectedNativeCredentialStatus);
  empty_record(out, "service_answers", "closure-inventory", security_inventory::kDeviceAccessClosureInventory);
  empty_record(out, "service_answers", "closure-summary", security_inventory::kDeviceAccessClosureSummary);
  empty_record(out, "service_answers", "owner-closure", security_inventory::kSecuritySeparationOwnerClosure);
  empty_record(out, "service_answers", "dependency-inventory", security_inventory::kSecurityDependencyInventory);
  empty_record(out, "service_answers", "dependency-owner", security_inventory::kSecurityDependencyOwnerSummary);
  // The key-transfer descriptors are functions and are called here, unlike the constants above.
  // The empty envelope is a separate seed from "made-envelope-with-id", which has its two ids set.
  empty_record(out, "key_transfer", "invitation", key_transfer::key_replication_invitation_desc());
  empty_record(out, "key_transfer", "import-receipt", key_transfer::key_replication_import_receipt_desc());
  empty_record(out, "key_transfer", "envelope", key_transfer::key_replication_envelope_desc());
}

// Nothing else in this file refers to make_records_seeds. It is handed to this object's
// constructor when the program's static objects are set up, so removing the object would leave
// these seeds unmade.
const SeedMaker records_seeds(make_records_seeds);

}  // namespace
}  // namespace quillmarsh::fuzz
