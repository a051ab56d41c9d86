/*
 * Turns a binding document and two key files, each with an expected hash, into the set of
 * authorities an installation relies on. validate_authority_binding drives the work: it checks the
 * pins, parses the binding, checks origins and identifiers, picks the named keys from the two
 * tables, and then vets each recovery route against the main authorities and the routes before it.
 * The first failure ends the call, so callers get a complete result or none. The two lookup
 * functions at the end search the routes that passed.
 */
#include "core/authority/authority_binding.hpp"

#include <set>
#include <tuple>
#include <utility>

#include "base/crypto/hash.hpp"
#include "base/encoding/hex.hpp"

namespace quillmarsh::authority {

const json::RecordDesc<ActorAuthority> kActorAuthority = json::record<ActorAuthority>(
    "ActorAuthority", json::field("baseUrl", &ActorAuthority::baseUrl), json::field("realmId", &ActorAuthority::realmId),
    json::field("runtimeId", &ActorAuthority::runtimeId),
    json::field("verificationKeyId", &ActorAuthority::verificationKeyId));

const json::RecordDesc<UserauthAuthority> kUserauthAuthority = json::record<UserauthAuthority>(
    "UserauthAuthority", json::field("baseUrl", &UserauthAuthority::baseUrl),
    json::field("realmId", &UserauthAuthority::realmId), json::field("runtimeId", &UserauthAuthority::runtimeId),
    json::field("receiptKeyId", &UserauthAuthority::receiptKeyId));

// The nested descriptors are used while this one is built, and objects in one source file are
// initialized in order of definition, so the actor and userauth descriptors must stay above this
// one and kBinding.
const json::RecordDesc<RecoveryAuthority> kRecoveryAuthority = json::record<RecoveryAuthority>(
    "RecoveryAuthority", json::field("sourceActorRealmId", &RecoveryAuthority::sourceActorRealmId),
    json::field("actor", &RecoveryAuthority::actor, kActorAuthority),
    json::field("userauth", &RecoveryAuthority::userauth, kUserauthAuthority));

const json::RecordDesc<Binding> kBinding = json::record<Binding>(
    "Binding", json::field("contract", &Binding::contract), json::field("actor", &Binding::actor, kActorAuthority),
    json::field("userauth", &Binding::userauth, kUserauthAuthority),
    json::field("recoveryAuthorities", &Binding::recoveryAuthorities, kRecoveryAuthority));

json::Read<Binding> parse_binding(std::string_view text) { return json::read_text(kBinding, text); }

namespace {

constexpr std::string_view kOriginRule = "authority endpoint must be an exact canonical HTTPS origin (or loopback HTTP)";

// The ranges are spelled out so the answer does not depend on the locale, and bytes outside ASCII
// are refused.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// What remains after the suffix is cut must be a valid identifier itself. An id that is just the
// suffix leaves an empty text and fails.
bool is_receipt_key_id(std::string_view id) {
  if (id.size() < kReceiptKeySuffix.size() || !id.ends_with(kReceiptKeySuffix)) return false;
  if (!is_valid_authority_identifier(id)) return false;
  return is_valid_authority_identifier(id.substr(0, id.size() - kReceiptKeySuffix.size()));
}

// The key id is not free to choose: it must be the fixed prefix followed by the runtime id, so
// changing one means changing the other.
bool is_runtime_key_of(const ActorAuthority& actor) {
  return actor.verificationKeyId == std::string(kActorRuntimeKeyPrefix) + actor.runtimeId;
}

}  // namespace

// Accepts 1 to 128 characters, the first a letter or digit: "a-1" passes, "-a1" does not.
bool is_valid_authority_identifier(std::string_view text) noexcept {
  if (text.empty() || text.size() > 128 || !is_ascii_alnum(text.front())) return false;
  for (char c : text) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

Outcome<Url> check_authority_origin(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return fail("invalid authority origin");
  const auto host = url->host();
  // Plain HTTP is accepted for these three spellings only; the IPv6 form keeps its brackets, as
  // the host of a parsed URL does.
  const bool loopback = host && (*host == "localhost" || *host == "127.0.0.1" || *host == "[::1]");
  const bool scheme_ok = url->scheme() == "https" || (url->scheme() == "http" && loopback);
  const bool parts_ok = !url->has_credentials() && !url->query() && !url->fragment() && url->path() == "/";
  // Comparing the serialized origin with the input leaves one accepted spelling per origin. A
  // trailing slash, an upper-case host or an explicit :443 on HTTPS parses well but differs from
  // the serialization, so it fails. Later code can therefore compare base URLs as plain strings.
  if (text.size() > 2048 || !scheme_ok || !parts_ok || url->origin().ascii_serialization() != text) {
    return fail(std::string(kOriginRule));
  }
  return std::move(*url);
}

// SHA-256 gives 32 bytes, hence 64 hex characters. The digest is written in lower case, so a pin
// with upper-case letters never matches. The size is tested before hashing, which keeps oversized
// input from being hashed.
Outcome<void> check_authority_snapshot_pin(std::string_view bytes, std::string_view pin) {
  if (bytes.empty() || bytes.size() > installation::kPublicResourceMaxBytes || pin.size() != 64 ||
      lower_hex_encode(crypto::sha256(bytes)) != pin) {
    return fail("authority snapshot is missing, oversized or differs from its pin");
  }
  return {};
}

Outcome<InstalledAuthorities> validate_authority_binding(std::string_view binding_bytes,
                                                         std::string_view binding_pin,
                                                         std::string_view actor_key_bytes,
                                                         std::string_view actor_key_pin,
                                                         std::string_view presence_key_bytes,
                                                         std::string_view presence_key_pin) {
  // All three inputs must match their pins before any of them is parsed.
  for (auto [bytes, pin] : {std::pair{binding_bytes, binding_pin}, std::pair{actor_key_bytes, actor_key_pin},
                            std::pair{presence_key_bytes, presence_key_pin}}) {
    if (auto ok = check_authority_snapshot_pin(bytes, pin); !ok) return unexpected(ok.error());
  }
  auto parsed = parse_binding(binding_bytes);
  if (!parsed) return fail("invalid authority binding shape");
  // This is a reference into the parsed result, not a copy; the code below keeps reading through
  // it until the binding is moved out at the end.
  Binding& binding = *parsed;

  if (auto ok = check_authority_origin(binding.actor.baseUrl); !ok) return unexpected(ok.error());
  if (auto ok = check_authority_origin(binding.userauth.baseUrl); !ok) return unexpected(ok.error());

  const bool identifiers_ok =
      binding.contract == kBindingContract && is_valid_authority_identifier(binding.actor.realmId) &&
      is_valid_authority_identifier(binding.actor.runtimeId) &&
      is_valid_authority_identifier(binding.actor.verificationKeyId) && is_runtime_key_of(binding.actor) &&
      is_receipt_key_id(binding.userauth.receiptKeyId) && is_valid_authority_identifier(binding.userauth.realmId) &&
      is_valid_authority_identifier(binding.userauth.runtimeId);
  if (!identifiers_ok) return fail("authority binding identifiers or purpose are invalid");

  auto actor_keys = installation::verify_actor_verification_keys(actor_key_bytes, actor_key_pin);
  if (!actor_keys) return unexpected(actor_keys.error());
  auto selected_actor = actor_keys->find(binding.actor.verificationKeyId);
  if (selected_actor == actor_keys->end()) return fail("selected Actor authority is absent from the release keys");
  // The key table was loaded against its own pin, so the binding can only select a key by id, not
  // bring one of its own.
  const TrustKey actor_key = selected_actor->second;

  auto presence_keys = installation::load_userauth_receipt_trust(presence_key_bytes, presence_key_pin);
  if (!presence_keys) return unexpected(presence_keys.error());
  auto selected_receipt = presence_keys->find(binding.userauth.receiptKeyId);
  if (selected_receipt == presence_keys->end()) {
    return fail("selected Userauth receipt authority is absent from the release keys");
  }
  const TrustKey receipt_key = selected_receipt->second;

  // Searches by key value, not by id, so the same key listed under a different id is still found.
  auto in_actor_table = [&](const TrustKey& key) {
    for (const auto& [id, k] : *actor_keys) {
      if (k == key) return true;
    }
    return false;
  };
  // The receipt key is held against the whole actor table, not just the selected actor key, so one
  // key cannot serve both purposes.
  if (in_actor_table(receipt_key)) return fail("Actor and Userauth receipt authority must not reuse a key");

  InstalledAuthorities out;
  // The same key is entered under two ids, so a lookup by runtime id or by verification key id
  // finds it.
  out.actorKeys.emplace(binding.actor.runtimeId, actor_key);
  out.actorKeys.emplace(binding.actor.verificationKeyId, actor_key);

  // Having no recovery authorities is allowed and yields no routes; the upper bound is checked
  // before the loop does any work.
  if (binding.recoveryAuthorities.size() > kMaxRecoveryAuthorities) {
    return fail("authority binding must declare bounded recovery authorities");
  }
  // These sets live across the loop and catch repeats between routes. Realms are compared as a
  // triple and origins as a pair, so two routes may share a source realm as long as the rest of
  // the triple differs.
  std::set<std::tuple<std::string, std::string, std::string>> seen_realms;
  std::set<std::pair<std::string, std::string>> seen_origins;
  std::set<TrustKey> seen_actor_keys;
  std::set<TrustKey> seen_userauth_keys;
  for (const auto& recovery : binding.recoveryAuthorities) {
    if (auto ok = check_authority_origin(recovery.actor.baseUrl); !ok) return unexpected(ok.error());
    if (auto ok = check_authority_origin(recovery.userauth.baseUrl); !ok) return unexpected(ok.error());
    // A route must lead to a different realm than its source and to other origins than the main
    // ones. The two emplace calls also record the route, with second being false on a repeat; they
    // stand last so that they run only after the other tests pass.
    const bool route_ok =
        is_valid_authority_identifier(recovery.sourceActorRealmId) &&
        recovery.actor.realmId != recovery.sourceActorRealmId && is_valid_authority_identifier(recovery.actor.realmId) &&
        is_valid_authority_identifier(recovery.actor.runtimeId) && is_runtime_key_of(recovery.actor) &&
        is_valid_authority_identifier(recovery.userauth.realmId) &&
        is_valid_authority_identifier(recovery.userauth.runtimeId) && is_receipt_key_id(recovery.userauth.receiptKeyId) &&
        recovery.actor.baseUrl != binding.actor.baseUrl && recovery.userauth.baseUrl != binding.userauth.baseUrl &&
        seen_realms.emplace(recovery.sourceActorRealmId, recovery.actor.realmId, recovery.userauth.realmId).second &&
        seen_origins.emplace(recovery.actor.baseUrl, recovery.userauth.baseUrl).second;
    if (!route_ok) return fail("recovery authority route is invalid or ambiguous");

    auto recovery_actor = actor_keys->find(recovery.actor.verificationKeyId);
    if (recovery_actor == actor_keys->end()) return fail("recovery Actor authority is absent from the release keys");
    auto recovery_userauth = presence_keys->find(recovery.userauth.receiptKeyId);
    if (recovery_userauth == presence_keys->end()) {
      return fail("recovery Userauth authority is absent from the release keys");
    }
    const TrustKey& rk_actor = recovery_actor->second;
    const TrustKey& rk_userauth = recovery_userauth->second;
    // Different ids can carry the same key, so the values are compared. If two routes name
    // different ids that both hold key K, the second insert returns false and the whole binding is
    // refused.
    const bool distinct = rk_actor != actor_key && rk_actor != receipt_key && rk_actor != rk_userauth &&
                          rk_userauth != receipt_key && !in_actor_table(rk_userauth) &&
                          seen_actor_keys.insert(rk_actor).second && seen_userauth_keys.insert(rk_userauth).second;
    if (!distinct) return fail("recovery Actor and Userauth authorities must use distinct keys");
    // The route takes copies of the keys, since the references point into tables that end with
    // this function.
    out.recoveryRoutes.push_back(
        RecoveryRoute{recovery.sourceActorRealmId, recovery.actor, recovery.userauth, rk_actor, rk_userauth});
  }

  // The move has to wait until here, because the loop above still reads the main base URLs and the
  // recovery list from the binding.
  out.binding = std::move(binding);
  // The pins were matched against the actual bytes at the start, so they can be recorded as the
  // hashes of the inputs.
  out.authorityBindingSha256 = std::string(binding_pin);
  out.actorTrustKeysSha256 = std::string(actor_key_pin);
  out.keysteadPresenceTrustKeysSha256 = std::string(presence_key_pin);
  out.userauthReceiptKey = receipt_key;
  return out;
}

// Several routes may share a source realm, so this returns a list, in binding order and empty when
// nothing matches.
std::vector<RecoveryRoute> recovery_routes_for_source_realm(const InstalledAuthorities& authorities,
                                                            std::string_view realm_id) {
  std::vector<RecoveryRoute> out;
  for (const auto& route : authorities.recoveryRoutes) {
    if (route.sourceActorRealmId == realm_id) out.push_back(route);
  }
  return out;
}

// Compares the text exactly, so the caller must pass the canonical origin; one with a trailing
// slash finds nothing. The first match in binding order is returned as a copy.
std::optional<RecoveryRoute> recovery_route_for_actor_origin(const InstalledAuthorities& authorities,
                                                             std::string_view base_url) {
  for (const auto& route : authorities.recoveryRoutes) {
    if (route.actor.baseUrl == base_url) return route;
  }
  return std::nullopt;
}

}  // namespace quillmarsh::authority
