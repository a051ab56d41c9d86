/*
 * Plays both ends of a private-object exchange in memory: two HTTP routes list a caller's personas
 * and accept recipient keys, and a sender encrypts a file to a key accepted that way. A POST that
 * passes the checks in register_key is appended to the registrations; send_to_subject later takes
 * the newest entry for a subject and gives its key to encrypt_private_object. One mutex guards the
 * subject list and the registrations. The public override members are read without taking it for
 * them, so they need to be set while no request is being handled.
 */
#include "tests/support/fake_private_object_runtime.hpp"

#include <algorithm>

#include "base/crypto/aead.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/random.hpp"
#include "base/crypto/rsa.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace quillmarsh::test_support {
namespace {

// Counts plaintext bytes. A 10,000,000 byte file becomes chunks of 4,194,304, 4,194,304 and
// 1,611,392 bytes; the bytes sent per chunk are more, because the nonce travels with them.
constexpr std::size_t kChunk = 4'194'304;
constexpr std::string_view kSubjectsPath = "/actor/desktop/keystead/runtime-recipient-subjects/chatterly/local";
constexpr std::string_view kKeysPath = "/actor/desktop/keystead/runtime-recipient-keys";

// The one digest form of the carrier: "sha256:" and 64 lower-case hex digits, used for chunk
// hashes, the chunk root and the plaintext alike.
std::string digest_text(std::span<const std::uint8_t> bytes) {
  return "sha256:" + lower_hex_encode(crypto::sha256(bytes));
}

ScriptedAnswer private_object_refusal(int status, std::string_view why) {
  json::Value::Object body;
  body["error"] = json::Value(why);
  return ScriptedAnswer::json(status, json::write_compact(json::Value(std::move(body))));
}

// Null covers a value that is no object, an absent member and one that is not text. The pointer
// leads into the given object, so that object must outlive it.
const json::String* private_object_text_member(const json::Value& object, std::string_view key) {
  const json::Value* found = object.is_object() ? object.find(key) : nullptr;
  return found != nullptr && found->is_string() ? &found->as_string() : nullptr;
}

// The members every registration of a private-object recipient key carries
// with the same value, whoever sends it.
constexpr std::pair<std::string_view, std::string_view> kFixedMembers[] = {
    {"exclusiveUse", "true"},
    {"keyAlgorithm", "RSA_OAEP_256"},
    {"keyPurpose", "private_object_content_key_wrap"},
    {"recipientKind", "keystead_private_object"},
    {"runtimeFamilyId", "chatterly"},
    {"runtimeNetworkLaneId", "local"},
    {"runtimeScope", "chatterly:local"},
    {"source", "keystead_non_exportable_device"},
    {"subjectKind", "persona"},
    {"usageScope", "persona_private_object_recovery_and_delivery"},
};
// The members whose text the sender fills in.
constexpr std::string_view kTextMembers[] = {"keyRef",    "managedByPrincipalId", "principalId", "publicKeyMaterial",
                                             "recipientRef", "subjectId"};

// Exactly the registration's members: the fixed ones with their values,
// the sender's texts (none empty) and version 1; nothing else.
bool registration_is_whole(const json::Value& body) {
  // 10 fixed members, 6 texts and the version make 17. As each of those names is looked up below,
  // the exact count is what rules out an extra member. The caller must already know that the body
  // is an object.
  if (body.as_object().size() != std::size(kFixedMembers) + std::size(kTextMembers) + 1) return false;
  for (const auto& [key, value] : kFixedMembers) {
    const auto* found = private_object_text_member(body, key);
    if (found == nullptr || *found != value) return false;
  }
  for (std::string_view key : kTextMembers) {
    const auto* found = private_object_text_member(body, key);
    if (found == nullptr || found->empty()) return false;
  }
  const json::Value* version = body.find("version");
  // The version must be a JSON number: the text "1" is refused here, though a carrier's
  // contractVersion is text.
  return version != nullptr && version->kind() == json::Kind::unsigned_integer && version->as_unsigned() == 1;
}

}  // namespace

// Seals the chunks while collecting the text for the chunk root, then wraps the content key, and
// fills in the manifest last because it needs the finished root. The public key must be valid
// base64 of an RSA SPKI, since the decoded results are dereferenced directly.
std::string encrypt_private_object(const PrivateObjectSend& send) {
  std::vector<std::uint8_t> content_key(32);
  crypto::system_random(content_key);
  json::Value::Array chunks;
  std::string root_text = "quillmarsh-cdn-private-chunk-root-v1\n";
  const std::size_t size = send.plaintext.size();
  // Empty plaintext skips the loop: the carrier then has an empty chunk list, and its root is the
  // digest of the heading line alone.
  for (std::size_t i = 0, at = 0; at < size; ++i, at += kChunk) {
    const std::size_t n = std::min(kChunk, size - at);
    // One content key seals all the chunks, so each needs its own nonce; repeating a nonce under
    // the same GCM key breaks both secrecy and authentication.
    std::vector<std::uint8_t> nonce(12);
    crypto::system_random(nonce);
    std::string aad = "quillmarsh-private-object-aes-gcm-chunk-v1";
    // Zero bytes keep the fields apart: without them ordinal 1 with size 23 would read the same as
    // ordinal 12 with size 3. They are pushed as characters because a zero inside a plain literal
    // would end the appended text early.
    aad.push_back('\0');
    aad += send.attachmentManifestId;
    aad.push_back('\0');
    aad += std::to_string(i);
    aad.push_back('\0');
    aad += std::to_string(size);
    auto sealed = crypto::aes256_gcm_seal(content_key, nonce, crypto::as_bytes(aad),
                                          std::span(send.plaintext).subspan(at, n));
    // The nonce goes in front of the sealed bytes, so the chunk's hash and byte count below cover
    // both.
    std::vector<std::uint8_t> bytes = nonce;
    bytes.insert(bytes.end(), sealed->begin(), sealed->end());
    // Pads the ordinal to 12 digits: ordinal 7 gives chk_000000000007. The padding length is a
    // subtraction, so it holds for ordinals of up to 12 digits.
    const std::string chunk_id = "chk_" + std::string(12 - std::to_string(i).size(), '0') + std::to_string(i);
    const std::string hash = digest_text(bytes);
    json::Value::Object chunk;
    chunk["ordinal"] = json::Value(static_cast<std::uint64_t>(i));
    chunk["chunkId"] = json::Value(chunk_id);
    chunk["ciphertextHash"] = json::Value(hash);
    chunk["ciphertextBytes"] = json::Value(static_cast<std::uint64_t>(bytes.size()));
    chunk["ciphertextBase64"] = json::Value(base64_encode(bytes));
    chunks.emplace_back(std::move(chunk));
    // One line per chunk, in ordinal order: ordinal, id, hash and byte count, parted by zero
    // bytes. A reader must rebuild it byte for byte, so reordering chunks or fields gives another
    // root.
    root_text += std::to_string(i) + std::string(1, '\0') + chunk_id + std::string(1, '\0') + hash +
                 std::string(1, '\0') + std::to_string(bytes.size()) + "\n";
  }
  auto spki = base64_decode(send.publicKeySpki);
  auto key = crypto::RsaPublicKey::from_spki_der(*spki);
  // OAEP with SHA-256 takes up 66 bytes of the modulus, so the 32 byte key fits easily: a 2048 bit
  // key has room for 190.
  auto wrapped = key->oaep_sha256_encrypt(content_key);

  json::Value::Object manifest;
  manifest["attachmentManifestId"] = json::Value(send.attachmentManifestId);
  manifest["attachmentKind"] = json::Value(send.attachmentKind);
  manifest["channelId"] = json::Value("chn_private-room");
  // The root is built from ciphertext hashes and can be checked before decrypting; integrityRoot
  // below covers the plaintext and can only be checked afterwards.
  manifest["chunkHashRoot"] = json::Value(digest_text(crypto::as_bytes(root_text)));
  manifest["contentType"] = json::Value(send.contentType);
  manifest["createdAt"] = json::Value("2026-12-17T12:00:00Z");
  manifest["grantMode"] = json::Value("keystead_key_per_participant");
  manifest["integrityRoot"] = json::Value(digest_text(send.plaintext));
  manifest["originalFilename"] = json::Value(send.originalFilename);
  manifest["originalSize"] = json::Value(static_cast<std::uint64_t>(size));
  json::Value::Object envelope;
  envelope["algorithm"] = json::Value("RSA_OAEP_256");
  envelope["recipientKeyRef"] = json::Value(send.recipientKeyRef);
  envelope["wrappedContentKey"] = json::Value(base64_encode(*wrapped));
  json::Value::Object carrier;
  carrier["contractFamily"] = json::Value("chatterly-private-attachment-download");
  carrier["contractVersion"] = json::Value("1");
  // The same text opens the additional data of each chunk, so the two have to change together.
  carrier["encryptionProfile"] = json::Value("quillmarsh-private-object-aes-gcm-chunk-v1");
  carrier["manifest"] = json::Value(std::move(manifest));
  carrier["chunks"] = json::Value(std::move(chunks));
  carrier["contentKeyEnvelope"] = json::Value(std::move(envelope));
  if (send.spoil) send.spoil(carrier);
  return json::write_compact(json::Value(std::move(carrier)));
}

// Delegates with a check that knows one principal. The lambda holds its own share of the proofs,
// which keeps them alive as long as the check, and the null subjects_of makes subjects_for use the
// list from set_subjects.
FakePrivateObjectRuntime::FakePrivateObjectRuntime(FakeHttpService& service, std::shared_ptr<HmacGatewayProofs> proofs,
                                                   std::string principal_id)
    : FakePrivateObjectRuntime(
          service,
          [proofs, principal_id](const ReceivedRequest& request) -> std::optional<std::string> {
            const auto proof = request.header("x-quillmarsh-userauth-keystead-proof");
            if (!proof || *proof != proofs->proof_for(request.method, request.path, request.body)) return std::nullopt;
            return principal_id;
          },
          nullptr) {}

// Both handlers capture this, so the object must stay alive for as long as the service may call
// them.
FakePrivateObjectRuntime::FakePrivateObjectRuntime(FakeHttpService& service, CallerCheck caller,
                                                   std::function<SubjectList(const std::string&)> subjects_of)
    : caller_(std::move(caller)), subjects_of_(std::move(subjects_of)) {
  service.handle("GET", std::string(kSubjectsPath), [this](const ReceivedRequest& r) { return subjects(r); });
  service.handle("POST", std::string(kKeysPath), [this](const ReceivedRequest& r) { return register_key(r); });
}

void FakePrivateObjectRuntime::set_subjects(SubjectList subjects) {
  std::lock_guard hold(lock_);
  subjects_ = std::move(subjects);
}

std::vector<FakePrivateObjectRuntime::Registration> FakePrivateObjectRuntime::registrations() const {
  std::lock_guard hold(lock_);
  return registrations_;
}

// Writes the same five member names that restore_registrations reads; a name changed in one place
// must change in the other.
json::Value FakePrivateObjectRuntime::saved_registrations() const {
  std::lock_guard hold(lock_);
  json::Value::Array saved;
  for (const auto& registered : registrations_) {
    json::Value::Object entry;
    entry.emplace("principalId", json::Value(registered.principalId));
    entry.emplace("subjectId", json::Value(registered.subjectId));
    entry.emplace("recipientRef", json::Value(registered.recipientRef));
    entry.emplace("publicKeySpki", json::Value(registered.publicKeySpki));
    entry.emplace("body", registered.body);
    saved.emplace_back(std::move(entry));
  }
  return json::Value(std::move(saved));
}

// Builds the whole list aside and swaps it in at the end, so a bad last entry leaves the current
// registrations as they were. Empty texts count as missing, the body need only be present, and an
// empty array is valid and clears the list.
bool FakePrivateObjectRuntime::restore_registrations(const json::Value& saved) {
  if (!saved.is_array()) return false;
  std::vector<Registration> restored;
  for (const auto& entry : saved.as_array()) {
    const auto text = [&entry](const char* name) -> std::optional<std::string> {
      const json::Value* found = entry.is_object() ? entry.find(name) : nullptr;
      if (found == nullptr || !found->is_string() || found->as_string().empty()) return std::nullopt;
      return found->as_string();
    };
    const json::Value* body = entry.is_object() ? entry.find("body") : nullptr;
    auto principal = text("principalId");
    auto subject = text("subjectId");
    auto ref = text("recipientRef");
    auto spki = text("publicKeySpki");
    if (!principal || !subject || !ref || !spki || body == nullptr) return false;
    restored.push_back({*principal, *subject, *ref, *spki, *body});
  }
  std::lock_guard hold(lock_);
  registrations_ = std::move(restored);
  return true;
}

// Takes the lock only for its own list, and calls subjects_of_ without it. Callers must not hold
// lock_, because a std::mutex cannot be locked twice by one thread.
FakePrivateObjectRuntime::SubjectList FakePrivateObjectRuntime::subjects_for(const std::string& principal_id) const {
  if (subjects_of_) return subjects_of_(principal_id);
  std::lock_guard hold(lock_);
  return subjects_;
}

// The proof is checked first, so an override never hides a 401. If both overrides are set,
// subjects_refusal wins over subjects_answer.
ScriptedAnswer FakePrivateObjectRuntime::subjects(const ReceivedRequest& request) {
  const auto principal = caller_(request);
  if (!principal) return private_object_refusal(401, "gateway proof does not hold");
  if (subjects_refusal) return *subjects_refusal;
  if (subjects_answer) return ScriptedAnswer::json(200, json::write_compact(*subjects_answer));
  json::Value::Array list;
  for (const auto& [kind, id] : subjects_for(*principal)) {
    json::Value::Object subject;
    subject["subjectKind"] = json::Value(kind);
    subject["subjectId"] = json::Value(id);
    list.emplace_back(std::move(subject));
  }
  json::Value::Object body;
  body["contract"] = json::Value("quillmarsh.actor.runtime-private-object-subjects.v1");
  body["principalId"] = json::Value(*principal);
  body["runtimeFamilyId"] = json::Value("chatterly");
  body["runtimeNetworkLaneId"] = json::Value("local");
  body["subjects"] = json::Value(std::move(list));
  return ScriptedAnswer::json(200, json::write_compact(json::Value(std::move(body))));
}

// The order of the checks decides which status a request with several errors gets, and nothing is
// stored until all have passed.
ScriptedAnswer FakePrivateObjectRuntime::register_key(const ReceivedRequest& request) {
  const auto principal = caller_(request);
  if (!principal) return private_object_refusal(401, "gateway proof does not hold");
  if (registration_refusal) return *registration_refusal;
  // Compares the whole header value, so "application/json; charset=utf-8" also gets 415.
  if (request.header("content-type") != "application/json") return private_object_refusal(415, "not JSON");
  auto body = json::parse(request.body);
  if (!body || !body->is_object()) return private_object_refusal(400, "body is not a JSON object");
  if (!registration_is_whole(*body)) return private_object_refusal(400, "registration is incomplete");
  // These point into body and cannot be null, as registration_is_whole has found each of them to
  // be a non-empty text.
  const auto* subject = private_object_text_member(*body, "subjectId");
  const auto* ref = private_object_text_member(*body, "recipientRef");
  const auto* spki = private_object_text_member(*body, "publicKeyMaterial");
  // A caller registers keys for its own principal only.
  if (*private_object_text_member(*body, "principalId") != *principal ||
      *private_object_text_member(*body, "managedByPrincipalId") != *principal) {
    return private_object_refusal(403, "another principal");
  }
  if (*private_object_text_member(*body, "keyRef") != *ref)
    return private_object_refusal(400, "keyRef differs from recipientRef");
  auto der = base64_decode(*spki);
  if (!der || !crypto::RsaPublicKey::from_spki_der(*der)) return private_object_refusal(400, "public key is not RSA");
  // The reference is "ckr_" and the first 24 hex digits, 12 bytes, of the SHA-256 of the decoded
  // DER, not of its base64 text: 28 characters in all.
  if (*ref != "ckr_" + lower_hex_encode(crypto::sha256(*der)).substr(0, 24))
    return private_object_refusal(400, "ref mismatch");
  // Has to come before lock_ is taken below, since subjects_for may lock it itself.
  const auto listed_subjects = subjects_for(*principal);
  const bool listed = std::any_of(listed_subjects.begin(), listed_subjects.end(), [&](const auto& s) {
    return s.first == "persona" && s.second == *subject;
  });
  if (!listed) return private_object_refusal(404, "no such persona");
  std::lock_guard hold(lock_);
  // Appends even if the subject already has a key; the older entry stays in the list, and
  // send_to_subject finds the newer one first.
  registrations_.push_back({*principal, *subject, *ref, *spki, *body});

  json::Value::Object key;
  key["recipientRef"] = json::Value(*ref);
  key["subjectId"] = json::Value(*subject);
  key["runtimeFamilyId"] = json::Value("chatterly");
  key["runtimeNetworkLaneId"] = json::Value("local");
  key["algorithm"] = json::Value("RSA_OAEP_256");
  key["publicKeySpki"] = json::Value(*spki);
  // Changes only the answer, as the registration is already stored. It runs with lock_ held, so
  // the callback must not call this object's locking methods.
  if (spoil_echo) spoil_echo(key);
  json::Value::Object answer;
  answer["recipientKey"] = json::Value(std::move(key));
  return ScriptedAnswer::json(200, json::write_compact(json::Value(std::move(answer))));
}

// Searches from the newest registration back and overwrites the recipient fields of its own copy
// of send, so whatever the caller put there is ignored. Encryption runs under lock_, so the spoil
// callback must not call back into this object either.
std::optional<std::string> FakePrivateObjectRuntime::send_to_subject(const std::string& subject_id,
                                                                     PrivateObjectSend send) const {
  std::lock_guard hold(lock_);
  for (auto it = registrations_.rbegin(); it != registrations_.rend(); ++it) {
    if (it->subjectId != subject_id) continue;
    send.recipientKeyRef = it->recipientRef;
    send.publicKeySpki = it->publicKeySpki;
    return encrypt_private_object(send);
  }
  return std::nullopt;
}

}  // namespace quillmarsh::test_support
