/*
 * Plays the two services of an alignment: an actor that holds one session and one grant, and the
 * exchange routes that turn the actor's assertion into a session. The handlers that expect a proof
 * rebuild the signed text line by line, verify it with the P-256 key named in the data, store the
 * check and then answer. A session goes from awaiting_approval at creation to approved, which a
 * test sets through set_state, and to consumed. Each class guards its state with its own mutex,
 * which its handlers hold from start to end.
 */
#include "tests/support/alignment_fake_services.hpp"

#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace quillmarsh::test_support {
namespace {

constexpr const char* kSessionsPath = "/actor/desktop/keystead/alignment/v1/sessions";

// Gives a member as a line of a proof text: a string as it is, an unsigned number in decimal, so a
// revision of 7 becomes "7". A missing member or another kind gives an empty text, so the proof is
// still built and then fails to verify.
std::string text(const json::Value& object, const char* key) {
  const auto* member = object.is_object() ? object.find(key) : nullptr;
  if (member == nullptr) return {};
  if (member->is_string()) return member->as_string();
  if (member->kind() == json::Kind::unsigned_integer) return std::to_string(member->as_unsigned());
  return {};
}

// An entry that is not a string keeps its place as an empty text, so the number of lines in the
// proof still matches the array.
std::vector<std::string> families(const json::Value& object) {
  std::vector<std::string> out;
  const auto* member = object.is_object() ? object.find("runtimeFamilies") : nullptr;
  if (member == nullptr || !member->is_array()) return out;
  for (const auto& f : member->as_array()) out.push_back(f.is_string() ? f.as_string() : std::string());
  return out;
}

// Lines joined as the proof texts are written: each ends with a line feed.
std::string lines(std::initializer_list<std::string> values, const std::vector<std::string>& tail) {
  // The values {a, b} with the tail {c} give a, b and c on three lines, the last one ended too.
  std::string out;
  for (const auto& v : values) out += v + "\n";
  for (const auto& v : tail) out += v + "\n";
  return out;
}

// The signature is base64 of a DER signature over the SHA-256 of the message. A key or signature
// that cannot be read counts as a failed check, not as an error of its own.
bool signed_by(const std::string& public_key_text, const std::string& message, const std::string& signature) {
  auto key = crypto::parse_p256_public_key_text(public_key_text);
  auto der = base64_decode(signature);
  return key && der && key->verify_digest_der(crypto::sha256(message), *der);
}

// A body that does not parse becomes a null value, which the helpers above read as empty members,
// so bad JSON ends in a refusal like any bad proof.
json::Value parse_or_null(const std::string& body) {
  auto parsed = json::parse(body);
  return parsed ? *parsed : json::Value();
}

AlignmentRequestCheck new_check(const char* route, const ReceivedRequest& request, bool with_body) {
  AlignmentRequestCheck check;
  check.route = route;
  check.target = request.target;
  if (with_body) check.body = parse_or_null(request.body);
  return check;
}

// The reason goes into the JSON unescaped, so it has to be plain text without quotes or
// backslashes.
ScriptedAnswer alignment_service_refused(int status, const char* why) {
  return ScriptedAnswer::json(status, std::string(R"({"error":")") + why + R"("})");
}

}  // namespace

AlignmentFakeActor::AlignmentFakeActor(FakeUserauth& userauth, ServiceTls tls, int preferred_port)
    : userauth_(userauth), http_(tls, preferred_port) {
  // The handlers capture `this`, so the object must not move or go away while requests can arrive.
  // Session and grant identifiers are fixed, and a request for another one matches none of these
  // routes.
  http_.handle("POST", kSessionsPath, [this](const ReceivedRequest& r) { return on_create(r); });
  http_.handle("GET", std::string(kSessionsPath) + "/" + kSessionId,
               [this](const ReceivedRequest& r) { return on_poll(r); });
  http_.handle("POST", std::string(kSessionsPath) + "/" + kSessionId + "/consume",
               [this](const ReceivedRequest& r) { return on_consume(r); });
  http_.handle("POST", std::string("/actor/public/device-account/bootstrap-grants/") + kGrantId + "/consume",
               [this](const ReceivedRequest& r) { return on_grant(r); });
}

// This is how an approval happens, since no handler sets "approved". The text is not checked, and
// the handlers compare it letter by letter.
void AlignmentFakeActor::set_state(std::string state) {
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
}

// An empty optional brings back the assertion that on_consume builds.
void AlignmentFakeActor::set_consume_answer(std::optional<json::Value> answer) {
  std::lock_guard lock(mutex_);
  consume_answer_ = std::move(answer);
}

// `grant` supplies the values and the key the proof is checked against, and `answer` is what an
// accepted proof gets.
void AlignmentFakeActor::set_grant(json::Value grant, json::Value answer) {
  std::lock_guard lock(mutex_);
  grant_ = std::move(grant);
  grant_answer_ = std::move(answer);
}

std::vector<AlignmentRequestCheck> AlignmentFakeActor::checks() const {
  std::lock_guard lock(mutex_);
  return checks_;
}

std::string AlignmentFakeActor::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::optional<AlignmentFakeActor::Creation> AlignmentFakeActor::creation() const {
  std::lock_guard lock(mutex_);
  // The creator and the body belong together, so nothing is given out until a creation was
  // accepted.
  if (!creator_ || created_.is_null()) return std::nullopt;
  return Creation{*creator_, created_};
}

// The proof header must be the one the authentication service answered for
// a request it vouched for (bearer, routing header and signature all
// accepted) that named exactly this method, target and body digest.
bool AlignmentFakeActor::gateway_proof_ok(const ReceivedRequest& request) const {
  // Takes no lock, because the handlers call it with mutex_ already held.
  return userauth_.vouched_for(request).has_value();
}

// Call it with mutex_ held and after created_ is set. It reads state_ directly because state()
// would lock the same mutex a second time.
json::Value AlignmentFakeActor::session_record() const {
  const std::string key = text(created_, "targetPublicKey");
  json::Value::Object m;
  m.emplace("contractFamily", json::Value("keystead-identity-alignment-session"));
  m.emplace("contractVersion", json::Value("1"));
  m.emplace("alignmentSessionId", json::Value(kSessionId));
  // The record shows just the hash of the nonce; the nonce itself is handed out once, in the
  // rendezvous of the creation answer.
  m.emplace("rendezvousNonceHash", json::Value("sha256:" + crypto::to_hex(crypto::sha256(std::string(kNonce)))));
  m.emplace("initiatorSurface", json::Value(text(created_, "initiatorSurface")));
  m.emplace("approverSurface", json::Value(text(created_, "approverSurface")));
  m.emplace("requestedOutcome", json::Value(text(created_, "requestedOutcome")));
  m.emplace("targetAppInstanceId", json::Value(text(created_, "targetAppInstanceId")));
  m.emplace("targetApplicationIdentity", *created_.find("targetApplicationIdentity"));
  m.emplace("targetPublicKey", json::Value(key));
  m.emplace("targetPublicKeyHash", json::Value(crypto::to_hex(crypto::sha256(key))));
  m.emplace("audience", json::Value(text(created_, "audience")));
  m.emplace("runtimeFamilies", *created_.find("runtimeFamilies"));
  m.emplace("state", json::Value(state_));
  m.emplace("actorRef", json::Value("actor:https://actor.example"));
  m.emplace("actorRuntimeId", json::Value("actor-rt-1"));
  m.emplace("actorTrustKeyRef", json::Value("trust-key-1"));
  m.emplace("rendezvousSignature", json::Value("cmVuZGV6dm91cw=="));
  m.emplace("createdAt", json::Value("2026-03-01T12:00:00Z"));
  m.emplace("expiresAt", json::Value(text(created_, "expiresAt")));
  // The challenge appears once the session is approved, so a client has to poll before it can sign
  // a consumption. The same text is written out in on_consume, and the two must stay equal.
  if (state_ == "approved" || state_ == "consumed") m.emplace("consumeChallenge", json::Value("consume-ch-0001"));
  return json::Value(std::move(m));
}

ScriptedAnswer AlignmentFakeActor::on_create(const ReceivedRequest& request) {
  std::lock_guard lock(mutex_);
  auto check = new_check("create", request, true);
  check.gateway_proof_ok = gateway_proof_ok(request);
  const auto& b = check.body;
  const auto* identity = b.is_object() ? b.find("targetApplicationIdentity") : nullptr;
  // `id` is a reference, so this empty value has to live as long as it does. It stands in for a
  // missing identity and lets the proof text be built all the same.
  const json::Value none;
  const auto& id = identity != nullptr ? *identity : none;
  // The order of the lines is part of the proof, and the runtime families follow as the tail
  // because their number varies.
  check.signed_text = lines({"quillmarsh.keystead.alignment-create-proof.v1", text(b, "clientNonce"),
                             text(b, "initiatorSurface"), text(b, "approverSurface"), text(b, "requestedOutcome"),
                             text(b, "targetAppInstanceId"), text(id, "platform"), text(id, "applicationId"),
                             text(id, "signerIdentity"), text(b, "targetPublicKey"), text(b, "audience"),
                             text(b, "expiresAt")},
                            families(b));
  check.signature_ok = signed_by(text(b, "targetPublicKey"), check.signed_text, text(b, "creationProofSignature"));
  // Stored before any refusal, so a test can look at the flags and the signed text of a request
  // that was turned down.
  checks_.push_back(check);
  // The gateway proof is judged first, so a request that fails both checks gets 401 and not 400.
  if (!check.gateway_proof_ok) return alignment_service_refused(401, "gateway proof refused");
  if (!check.signature_ok || identity == nullptr) return alignment_service_refused(400, "creation proof refused");
  created_ = b;
  // Reading the result directly is possible because gateway_proof_ok found a value for this
  // request above.
  creator_ = userauth_.vouched_for(request)->caller;
  // A second accepted creation starts over under the same session id, replacing the stored body
  // and the state.
  state_ = "awaiting_approval";
  json::Value::Object rendezvous;
  const std::string key = text(b, "targetPublicKey");
  rendezvous.emplace("contractFamily", json::Value("keystead-identity-alignment-rendezvous"));
  rendezvous.emplace("contractVersion", json::Value("1"));
  rendezvous.emplace("alignmentSessionId", json::Value(kSessionId));
  rendezvous.emplace("rendezvousNonce", json::Value(kNonce));
  rendezvous.emplace("actorRef", json::Value("actor:https://actor.example"));
  rendezvous.emplace("actorRuntimeId", json::Value("actor-rt-1"));
  rendezvous.emplace("actorTrustKeyRef", json::Value("trust-key-1"));
  rendezvous.emplace("targetPublicKeyHash", json::Value(crypto::to_hex(crypto::sha256(key))));
  rendezvous.emplace("expiresAt", json::Value(text(b, "expiresAt")));
  rendezvous.emplace("actorSignature", json::Value("YWN0b3I+c2ln/w=="));
  json::Value::Object answer;
  // Reads created_ and state_, so both had to be stored before this point.
  answer.emplace("session", session_record());
  answer.emplace("rendezvous", json::Value(std::move(rendezvous)));
  answer.emplace("shortCode", json::Value(kShortCode));
  return ScriptedAnswer::json(201, json::write_compact(json::Value(std::move(answer))));
}

ScriptedAnswer AlignmentFakeActor::on_poll(const ReceivedRequest& request) {
  std::lock_guard lock(mutex_);
  auto check = new_check("poll", request, false);
  check.gateway_proof_ok = gateway_proof_ok(request);
  // The target is compared as it was sent, with each colon of the nonce written as %3A. A client
  // that leaves the colons bare is refused.
  check.nonce_ok = request.target.ends_with("?nonce=rdv%3Anonce%3A0001");
  // A poll carries no signature of its own, so this flag has nothing to fail on.
  check.signature_ok = true;
  checks_.push_back(check);
  if (!check.gateway_proof_ok) return alignment_service_refused(401, "gateway proof refused");
  // A wrong nonce and a session that was not created get the same answer.
  if (!check.nonce_ok || created_.is_null()) return alignment_service_refused(404, "no such session");
  return ScriptedAnswer::json(200, json::write_compact(session_record()));
}

ScriptedAnswer AlignmentFakeActor::on_consume(const ReceivedRequest& request) {
  std::lock_guard lock(mutex_);
  auto check = new_check("consume", request, true);
  check.gateway_proof_ok = gateway_proof_ok(request);
  check.nonce_ok = request.target.ends_with("/consume?nonce=rdv%3Anonce%3A0001");
  const std::string key = text(created_, "targetPublicKey");
  // Built from the stored creation and not from this request, so the client must sign the same
  // instance, key, expiry and families it created the session with. The request itself supplies
  // just the signature.
  check.signed_text = lines({"quillmarsh.keystead.alignment-consume-proof.v1", kSessionId,
                             "sha256:" + crypto::to_hex(crypto::sha256(std::string(kNonce))),
                             text(created_, "targetAppInstanceId"), key, "quillmarsh-rt-userauth", "consume-ch-0001",
                             text(created_, "expiresAt")},
                            families(created_));
  check.signature_ok = signed_by(key, check.signed_text, text(check.body, "proofSignature"));
  checks_.push_back(check);
  if (!check.gateway_proof_ok) return alignment_service_refused(401, "gateway proof refused");
  // Consumption works once with the built-in assertion: it sets the state to "consumed" below, and
  // a repeat then gets 409.
  if (!check.nonce_ok || state_ != "approved") return alignment_service_refused(409, "session is not approved");
  if (!check.signature_ok) return alignment_service_refused(400, "consume proof refused");
  // Returns before the state changes, so with a set answer the session stays approved and can be
  // consumed again.
  if (consume_answer_) return ScriptedAnswer::json(200, json::write_compact(*consume_answer_));
  json::Value::Object a;
  a.emplace("contractFamily", json::Value("actor-alignment-session-bootstrap-assertion"));
  a.emplace("contractVersion", json::Value("1"));
  a.emplace("requestedOutcome", json::Value("align_account"));
  a.emplace("alignmentSessionId", json::Value(kSessionId));
  a.emplace("accountSpaceId", json::Value("as_space1"));
  // A number here, which the exchange proof writes as the line "7".
  a.emplace("accountSpaceRevision", json::Value(7));
  a.emplace("actorRegistrationId", json::Value("reg-0002"));
  a.emplace("principalId", json::Value("prn_0002"));
  a.emplace("audience", json::Value("quillmarsh-rt-userauth"));
  a.emplace("targetAppInstanceId", json::Value(text(created_, "targetAppInstanceId")));
  a.emplace("targetPublicKey", json::Value(key));
  a.emplace("targetApplicationIdentity", *created_.find("targetApplicationIdentity"));
  a.emplace("actorRuntimeId", json::Value("actor-rt-1"));
  a.emplace("actorSignature", json::Value("YWN0b3Itc2ln"));
  // The actor names itself, so the session it bootstraps lives here.
  a.emplace("actorRef", json::Value("actor:" + http_.base_url()));
  a.emplace("expiresAt", json::Value("2026-03-01T12:10:00Z"));
  a.emplace("runtimeFamilies", *created_.find("runtimeFamilies"));
  state_ = "consumed";
  return ScriptedAnswer::json(200, json::write_compact(json::Value(json::Value::Object{
                                       {"actorAssertion", json::Value(std::move(a))}})));
}

ScriptedAnswer AlignmentFakeActor::on_grant(const ReceivedRequest& request) {
  std::lock_guard lock(mutex_);
  auto check = new_check("grant", request, true);
  const auto& g = grant_;
  // Every line comes from the grant the test set, so a client that misread a member of it signs
  // another text and is refused.
  check.signed_text = lines({"quillmarsh.device-account.app-bootstrap-proof.v1", text(g, "grantId"),
                             text(g, "requestId"), text(g, "actorRegistrationId"), text(g, "targetAppInstanceId"),
                             text(g, "audience"), text(g, "challenge"), text(g, "challengeHash"),
                             text(g, "expiresAt")},
                            families(g));
  check.signature_ok = signed_by(text(g, "targetPublicKey"), check.signed_text, text(check.body, "proofSignature"));
  checks_.push_back(check);
  // Since the signature was read from proofSignature, a body with one member holds that and
  // nothing else.
  const bool one_member = check.body.is_object() && check.body.as_object().size() == 1;
  if (!check.signature_ok || !one_member) return alignment_service_refused(403, "grant proof refused");
  return ScriptedAnswer::json(200, json::write_compact(grant_answer_));
}

AlignmentFakeUserauthExchanges::AlignmentFakeUserauthExchanges(FakeUserauth& userauth) {
  // Adds the routes to a service that already exists. It keeps handlers that point at this object,
  // which therefore has to remain while requests can arrive.
  userauth.http().handle("POST", "/api/session-bootstrap/alignment",
                         [this](const ReceivedRequest& r) { return on_exchange(r, true); });
  userauth.http().handle("POST", "/api/session-bootstrap/device-account",
                         [this](const ReceivedRequest& r) { return on_exchange(r, false); });
}

void AlignmentFakeUserauthExchanges::set_answer(std::optional<json::Value> answer) {
  // This answer serves both routes, though a maker set for alignments goes before it on that one.
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

void AlignmentFakeUserauthExchanges::set_alignment_answer_maker(
    std::function<std::optional<json::Value>(const json::Value& assertion)> make) {
  std::lock_guard lock(mutex_);
  // The maker runs while mutex_ is held, so it must not call this object's setters or checks().
  make_alignment_answer_ = std::move(make);
}

std::vector<AlignmentRequestCheck> AlignmentFakeUserauthExchanges::checks() const {
  std::lock_guard lock(mutex_);
  return checks_;
}

ScriptedAnswer AlignmentFakeUserauthExchanges::on_exchange(const ReceivedRequest& request, bool alignment) {
  std::lock_guard lock(mutex_);
  auto check = new_check(alignment ? "alignment-exchange" : "device-exchange", request, true);
  const json::Value none;
  const auto* found = check.body.is_object() ? check.body.find("actorAssertion") : nullptr;
  // Without an assertion the empty value stands in, its key text is empty and the signature check
  // fails.
  const json::Value& a = found != nullptr ? *found : none;
  const std::string key = text(a, "targetPublicKey");
  if (alignment) {
    check.signed_text = lines({"quillmarsh.userauth.alignment-exchange.v1", text(a, "alignmentSessionId"),
                               text(a, "accountSpaceId"), text(a, "accountSpaceRevision"),
                               text(a, "actorRegistrationId"), text(a, "targetAppInstanceId"), key,
                               text(a, "audience"), text(a, "actorRuntimeId"), text(a, "actorSignature"),
                               text(a, "expiresAt")},
                              families(a));
  } else {
    // Differs from the alignment text in its first line, in naming the grant in place of the
    // session, and in the deviceId line after the registration. A proof made for one route
    // therefore does not verify on the other.
    check.signed_text = lines({"quillmarsh.userauth.device-account-exchange.v1", text(a, "bootstrapGrantId"),
                               text(a, "accountSpaceId"), text(a, "accountSpaceRevision"),
                               text(a, "actorRegistrationId"), text(a, "deviceId"), text(a, "targetAppInstanceId"),
                               key, text(a, "audience"), text(a, "actorRuntimeId"), text(a, "actorSignature"),
                               text(a, "expiresAt")},
                              families(a));
  }
  check.signature_ok = signed_by(key, check.signed_text, text(check.body, "targetExchangeSignature"));
  checks_.push_back(check);
  // The exchange is what yields a session, so a request that already carries an authorization
  // header is refused even when its proof is right.
  if (!check.signature_ok || request.header("authorization"))
    return alignment_service_refused(401, "exchange proof refused");
  // An alignment asks the maker first, and an empty result means refusal, with no fall back to the
  // answers below. Otherwise a set answer comes next and the built-in session last.
  if (alignment && make_alignment_answer_) {
    auto made = make_alignment_answer_(a);
    if (!made) return alignment_service_refused(401, "assertion refused");
    return ScriptedAnswer::json(200, json::write_compact(*made));
  }
  if (answer_) return ScriptedAnswer::json(200, json::write_compact(*answer_));
  const std::string family = alignment ? "userauth-alignment-session-bootstrap" : "userauth-native-session-bootstrap";
  return ScriptedAnswer::json(200, json::write_compact(session_answer_for(a, family, "tok_" + std::string(40, 'z'))));
}

json::Value session_answer_for(const json::Value& assertion, const std::string& family, const std::string& token) {
  json::Value::Object m;
  m.emplace("accessToken", json::Value(token));
  m.emplace("contractFamily", json::Value(family));
  m.emplace("contractVersion", json::Value("1"));
  for (const char* key : {"principalId", "accountSpaceId", "accountSpaceRevision", "actorRegistrationId", "deviceId",
                          "runtimeFamilies"}) {
    // A member the assertion lacks is left out, not written as null. The assertion built in
    // on_consume has no deviceId, so a session made from it has none either.
    if (const auto* v = assertion.find(key)) m.emplace(key, *v);
  }
  // The assertion's targetAppInstanceId is renamed to appInstanceId here, which is why it is not
  // in the list above.
  m.emplace("appInstanceId", json::Value(text(assertion, "targetAppInstanceId")));
  const auto* identity = assertion.find("targetApplicationIdentity");
  m.emplace("applicationId", json::Value(identity != nullptr ? text(*identity, "applicationId") : std::string()));
  m.emplace("expiresAt", json::Value("2030-01-01T00:00:00Z"));
  return json::Value(std::move(m));
}

}  // namespace quillmarsh::test_support
