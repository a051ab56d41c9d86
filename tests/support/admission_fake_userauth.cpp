/*
 * Answers the two POST routes of source-absent admission and writes its own canonical JSON for the
 * digests and signatures involved. Both handlers pass the request through check_signed_request,
 * add checks of their own, store the result under the mutex and refuse with 400 unless every flag
 * holds. The recovery target that was issued is kept and an admission is compared with it, so a
 * recovery-target request has to succeed first. The public settings and edit hooks are read
 * without the lock, so a test sets them before it sends the request they should affect.
 */
#include "tests/support/admission_fake_userauth.hpp"

#include <cstdio>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/reader.hpp"

namespace quillmarsh::test_support {
namespace {

void admission_write_string(std::string& out, const std::string& s) {
  out.push_back('"');
  for (const char ch : s) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass the test for control
    // characters below. The cast keeps it at 195.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Recurses through arrays and objects and puts no space between tokens. It does not sort: members
// come out in the order in which the object iterates, and the digests depend on that order.
void write_canonical(std::string& out, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::null: out += "null"; break;
    case json::Kind::boolean: out += v.as_bool() ? "true" : "false"; break;
    case json::Kind::unsigned_integer: out += std::to_string(v.as_unsigned()); break;
    case json::Kind::negative_integer: out += std::to_string(v.as_negative()); break;
    case json::Kind::floating: out += json::format_double(v.as_double()); break;
    case json::Kind::string: admission_write_string(out, v.as_string()); break;
    case json::Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_canonical(out, e);
      }
      out.push_back(']');
      break;
    }
    case json::Kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        admission_write_string(out, k);
        out.push_back(':');
        write_canonical(out, e);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string sha256_text(std::string_view text) { return "sha256:" + lower_hex_encode(crypto::sha256(text)); }

// The pointer leads into the object, so it must not be used after the object is gone. A missing
// member and one of another kind both give null.
const json::String* admission_text_at(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

// Integers are held as two kinds, by sign, and both are brought to one signed type here so that
// times can be compared. A floating value or a text gives none.
std::optional<std::int64_t> admission_integer_at(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (v == nullptr || !v->is_integer()) return std::nullopt;
  return v->kind() == json::Kind::unsigned_integer ? static_cast<std::int64_t>(v->as_unsigned()) : v->as_negative();
}

// The reason is pasted into the JSON without escaping, so it must hold no quote, backslash or
// control character.
ScriptedAnswer refuse(std::string why) { return ScriptedAnswer::json(400, R"({"error":")" + why + R"("})"); }

// When the body is not a JSON object, `body` keeps its default value and shape_ok stays false.
// Handlers therefore test shape_ok before they read members.
struct SignedRequest {
  AdmissionRequestCheck check;
  json::Value body;
};

// The checks both requests share; `signed_keys` are the fields the digest covers.
SignedRequest check_signed_request(const ReceivedRequest& request, std::string_view path, std::string_view contract,
                                   std::string_view digest_domain, std::string_view proof_domain,
                                   const std::vector<std::string_view>& signed_keys, bool wants_no_store) {
  // Each early return below leaves the flags not yet reached at false, so an unfinished check
  // cannot pass all_ok.
  SignedRequest out;
  auto& check = out.check;
  check.path = request.path;
  // Compared as a whole text, so a value with a charset parameter after the type is refused.
  check.content_type_ok = request.header("content-type") == std::optional<std::string>("application/json");
  const auto cache = request.header("cache-control");
  check.cache_control_ok = wants_no_store ? cache == std::optional<std::string>("no-store") : !cache.has_value();
  check.no_bearer = !request.header("authorization").has_value();
  auto body = json::parse(request.body);
  if (!body || !body->is_object()) return out;
  out.body = *body;
  const json::Value& b = out.body;
  // The two extra members are requestDigest and applicationProofSignature, which the digest does
  // not cover. A recovery-target request signs 11 fields and so must have 13 members; an admission
  // signs 13 and must have 15. With the presence tests below, this leaves no room for an unknown
  // member.
  if (b.as_object().size() != signed_keys.size() + 2) return out;
  json::Value::Object signed_fields;
  for (const auto key : signed_keys) {
    const json::Value* v = b.find(key);
    if (v == nullptr) return out;
    signed_fields.emplace(std::string(key), *v);
  }
  const auto* installation = b.find("installation");
  const auto* public_key = installation ? admission_text_at(*installation, "appPublicKey") : nullptr;
  const auto* digest = admission_text_at(b, "requestDigest");
  const auto* signature = admission_text_at(b, "applicationProofSignature");
  // The version is the text "1", so a number 1 fails. The texts must also match the route being
  // served, which stops a request made for one route from passing on the other.
  check.shape_ok = admission_text_at(b, "contract") && *admission_text_at(b, "contract") == contract &&
                   admission_text_at(b, "contractVersion") && *admission_text_at(b, "contractVersion") == "1" &&
                   admission_text_at(b, "requestPath") && *admission_text_at(b, "requestPath") == path &&
                   admission_text_at(b, "audience") && *admission_text_at(b, "audience") == "quillmarsh-rt-userauth" &&
                   public_key && digest && signature && installation->is_object() &&
                   installation->as_object().size() == 7;
  // The body goes on the wire in canonical form.
  check.shape_ok = check.shape_ok && admission_canonical_json(b) == request.body;
  if (!check.shape_ok) return out;
  std::string canonical;
  write_canonical(canonical, json::Value(std::move(signed_fields)));
  // The digest covers the domain text, a line feed and the canonical form of the signed fields
  // alone, since it can cover neither itself nor the signature made over it.
  check.request_digest = sha256_text(std::string(digest_domain) + "\n" + canonical);
  check.digest_ok = *digest == check.request_digest;
  // The message is built from the digest the request states, not the one computed here. A request
  // with a wrong digest that is properly signed thus fails digest_ok but passes signature_ok, and
  // a test can tell the two faults apart.
  const std::string message = std::string(proof_domain) + "\nPOST\n" + std::string(path) +
                              "\nquillmarsh-rt-userauth\n" + *digest + "\n";
  // The key comes from the request's own installation, so the signature shows that the sender
  // holds that key and says nothing about whether the key was known before.
  auto key = crypto::parse_p256_public_key_text(*public_key);
  auto der = base64_decode(*signature);
  check.signature_ok = key && der && key->verify_digest_der(crypto::sha256(message), *der);
  return out;
}

}  // namespace

std::string admission_canonical_json(const json::Value& value) {
  std::string out;
  write_canonical(out, value);
  return out;
}

// The fixed 32-byte seed gives the same issuer key in every run. The handlers below capture
// `this`, so the object must stay in place while the service can still call them.
AdmissionFakeUserauth::AdmissionFakeUserauth(ServiceTls tls) : http_(tls), issuer_seed_(32, 0x5A) {
  http_.handle("POST", "/api/device-native/source-absent-recovery-target",
               [this](const ReceivedRequest& r) { return on_recovery_target(r); });
  http_.handle("POST", "/api/device-native/source-absent-admission",
               [this](const ReceivedRequest& r) { return on_admission(r); });
}

std::array<std::uint8_t, 32> AdmissionFakeUserauth::issuer_public_key() const {
  auto key = crypto::Ed25519PrivateKey::from_seed(issuer_seed_);
  std::array<std::uint8_t, 32> out{};
  std::ranges::copy(key->public_key().bytes(), out.begin());
  return out;
}

std::vector<AdmissionRequestCheck> AdmissionFakeUserauth::checks() const {
  std::lock_guard lock(mutex_);
  return checks_;
}

std::string AdmissionFakeUserauth::last_record() const {
  std::lock_guard lock(mutex_);
  return last_record_;
}

ScriptedAnswer AdmissionFakeUserauth::on_recovery_target(const ReceivedRequest& request) {
  auto [check, body] = check_signed_request(
      request, "/api/device-native/source-absent-recovery-target",
      "quillmarsh.userauth.source-absent-recovery-target-request.v1",
      "quillmarsh.userauth.source-absent-recovery-target-request-digest.v1",
      "quillmarsh.userauth.source-absent-recovery-target-request-proof.v1",
      {"audience", "contract", "contractVersion", "credentialId", "expiresAt", "installation", "issuedAt", "nonce",
       "principalId", "requestPath", "sourceUserauthRealmId"},
      true);
  // Plain numbers rather than optionals: g++ 12 at -O2 cannot follow an
  // optional's engaged flag through the checks below and warns.
  std::int64_t issued_seconds = 0;
  if (check.shape_ok) {
    const auto issued_at = admission_integer_at(body, "issuedAt");
    const auto expires_at = admission_integer_at(body, "expiresAt");
    // The request must live exactly 30 seconds: one issued at 1000 has to expire at 1030, and 1029
    // or 1031 is refused.
    check.shape_ok = issued_at && expires_at && *expires_at == *issued_at + 30;
    if (issued_at) issued_seconds = *issued_at;
  }
  {
    // Recorded before the refusal below, so a test can see which flag failed. The lock lasts just
    // for this block because it is taken again at the end.
    std::lock_guard lock(mutex_);
    checks_.push_back(check);
  }
  if (!check.all_ok()) return refuse("request refused");

  const json::Value& installation = *body.find("installation");
  json::Value::Object record;
  record.emplace("contract", "quillmarsh.userauth.source-absent-recovery-target.v1");
  record.emplace("contractVersion", "1");
  record.emplace("credentialId", *body.find("credentialId"));
  record.emplace("deviceId", *installation.find("deviceId"));
  // Counted from the request's issuedAt, not from a clock. With the default offsets, a request
  // issued at 1000 gets a target that expires at 1060 and a source loss at 990.
  record.emplace("expiresAt", issued_seconds + expires_offset);
  record.emplace("installation", installation);
  record.emplace("principalId", *body.find("principalId"));
  record.emplace("replacementActorMemberId", replacement_actor_member_id);
  record.emplace("replacementActorOrigin", replacement_actor_origin);
  record.emplace("replacementActorRuntimeId", replacement_actor_runtime_id);
  record.emplace("replacementActorTrustKeyRef", replacement_actor_trust_key_ref);
  record.emplace("replacementUserauthOrigin", replacement_userauth_origin.value_or(base_url() + "/"));
  record.emplace("sourceLossBoundaryAt", issued_seconds + source_loss_offset);
  record.emplace("sourceUserauthRealmId", *body.find("sourceUserauthRealmId"));
  record.emplace("witnessDigest", witness_digest);
  // Runs before the digest and the signature are made, so an edit here yields a record that is
  // consistent in itself.
  if (before_signing) before_signing(record);
  // Removes a digest the hook may have put in, so that the hash below covers a record without one.
  record.erase("recordDigest");
  std::string digest_text;
  write_canonical(digest_text, json::Value(record));
  record.emplace("recordDigest", sha256_text(digest_text));
  record.emplace("issuerRealmId", issuer_realm_id);
  record.emplace("issuerRuntimeId", issuer_runtime_id);
  record.emplace("issuerKeyId", issuer_key_id);
  record.emplace("issuerPublicKey", base64_encode(issuer_public_key()));
  // The signature covers the contract name, a line feed and the record with its digest and issuer
  // members, but without the signature, which is added afterwards.
  std::string signed_text = "quillmarsh.userauth.source-absent-recovery-target.v1\n";
  write_canonical(signed_text, json::Value(record));
  auto key = crypto::Ed25519PrivateKey::from_seed(issuer_seed_);
  record.emplace("signature", base64_encode(key->sign(crypto::as_bytes(signed_text))));
  // The digest and signature are not made again, so a changed member no longer agrees with them.
  if (after_signing) after_signing(record);
  const json::Value issued(std::move(record));
  std::string text = admission_canonical_json(issued);
  std::lock_guard lock(mutex_);
  // Keeps the record as edited by both hooks, because that is what the client received. A new
  // target replaces the last one, and admissions are then held against the new one.
  issued_ = issued;
  last_record_ = text;
  return ScriptedAnswer::json(200, std::move(text));
}

ScriptedAnswer AdmissionFakeUserauth::on_admission(const ReceivedRequest& request) {
  auto [check, body] = check_signed_request(
      request, "/api/device-native/source-absent-admission", "quillmarsh.userauth.source-absent-native-admission-request",
      "quillmarsh.userauth.source-absent-native-admission-request-digest.v1",
      "quillmarsh.userauth.source-absent-native-admission-request-proof.v1",
      {"audience", "contract", "contractVersion", "credentialId", "expiresAt", "installation", "issuedAt", "nonce",
       "principalId", "replacementActorMemberId", "requestPath", "sourceLossBoundaryAt", "sourceUserauthRealmId"},
      false);
  // Copied under the lock, so the comparison below can run without holding it.
  std::optional<json::Value> issued;
  {
    std::lock_guard lock(mutex_);
    issued = issued_;
  }
  // The admission must be for the target this service issued, inside its window.
  if (check.shape_ok && issued) {
    const json::Value& t = *issued;
    const auto issued_at = admission_integer_at(body, "issuedAt");
    // These members must equal those of the target, kind included. The admission therefore carries
    // the target's expiresAt, not one of its own.
    for (const auto key : {"credentialId", "principalId", "replacementActorMemberId", "sourceUserauthRealmId",
                           "expiresAt", "sourceLossBoundaryAt"}) {
      if (!(body.find(key) && t.find(key) && *body.find(key) == *t.find(key))) check.shape_ok = false;
    }
    // The start of the window counts and its end does not: for a target with source loss at 990
    // and expiry at 1060, an admission issued at 990 or 1059 passes and one at 1060 is refused.
    check.shape_ok = check.shape_ok && issued_at && *issued_at < *admission_integer_at(t, "expiresAt") &&
                     *issued_at >= *admission_integer_at(t, "sourceLossBoundaryAt");
    // The admission's nonce is its request identifier: the device's own
    // label and nothing after it, so that a retried admission is the same
    // request.
    const json::Value* installation = body.find("installation");
    // For a deviceId of "dev-1" the nonce must be "native-source-absent-dev-1".
    const json::Value* device = installation && installation->is_object() ? installation->find("deviceId") : nullptr;
    const json::Value* nonce = body.find("nonce");
    check.shape_ok = check.shape_ok && device && device->is_string() && nonce && nonce->is_string() &&
                     nonce->as_string() == "native-source-absent-" + std::string(device->as_string());
  } else {
    // Without an issued target the request is refused even when its digest and signature are
    // right.
    check.shape_ok = false;
  }
  {
    std::lock_guard lock(mutex_);
    checks_.push_back(check);
  }
  if (!check.all_ok()) return refuse("admission refused");
  json::Value::Object answer;
  answer.emplace("contract", "quillmarsh.actor.source-absent-native-admission-response");
  answer.emplace("contractVersion", "1");
  // Sends back the digest computed here, which ties the answer to this one request.
  answer.emplace("clientRequestDigest", check.request_digest);
  answer.emplace("validationBundle", json::Value::Object{{"memberId", json::Value(replacement_actor_member_id)}});
  if (edit_admission_answer) edit_admission_answer(answer);
  return ScriptedAnswer::json(200, admission_canonical_json(json::Value(std::move(answer))));
}

}  // namespace quillmarsh::test_support
