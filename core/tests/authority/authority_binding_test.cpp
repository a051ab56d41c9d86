/*
 * Checks the authority binding validator, its recovery lookups and the binding parser against
 * small JSON values built in memory. Fixture holds a binding and two key maps that agree with one
 * another; its validate() writes each to text and hashes that same text for the pin, so a test can
 * edit the values and still get past the pin check. The refusal table gives each case a new
 * Fixture, makes one change and expects one exact message. The pin and size test calls the
 * validator directly, because Fixture cannot produce a wrong pin, and the last test compares two
 * forms of a binding straight from the parser.
 */
#include "core/authority/authority_binding.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/json/writer.hpp"

namespace quillmarsh::authority {
namespace {

using json::Value;

// Hashes the exact bytes, so the pin has to come from the very string that is passed on; the same
// JSON with different spacing has a different pin.
std::string pin_of(std::string_view bytes) { return lower_hex_encode(crypto::sha256(bytes)); }
// The key is one byte repeated 32 times, so its first byte identifies it after decoding:
// key_text(11) gives a key whose [0] is 11.
std::string key_text(std::uint8_t fill) { return base64_encode(std::vector<std::uint8_t>(32, fill)); }

// Derives the verification key id from the runtime, "k1" giving "actor-runtime:k1", so the two
// agree until a test edits one of them.
Value actor(const std::string& url, const std::string& realm, const std::string& runtime) {
  return Value(Value::Object{{"baseUrl", url},
                             {"realmId", realm},
                             {"runtimeId", runtime},
                             {"verificationKeyId", "actor-runtime:" + runtime}});
}
// The receipt argument is only a prefix: "u1" becomes "u1-keystead-host-enrollment-receipt", the
// name under which Fixture stores that key. The runtime id is the same for every result.
Value userauth(const std::string& url, const std::string& realm, const std::string& receipt) {
  return Value(Value::Object{{"baseUrl", url},
                             {"realmId", realm},
                             {"runtimeId", "ua-runtime"},
                             {"receiptKeyId", receipt + "-keystead-host-enrollment-receipt"}});
}
// With n = "2" the route refers to k2 and u2, which Fixture's key maps contain. The default source
// is the realm of Fixture's selected actor.
Value recovery(const std::string& n, const std::string& source = "realm-a") {
  return Value(Value::Object{{"sourceActorRealmId", source},
                             {"actor", actor("https://actor-" + n + ".example", "realm-" + n, "k" + n)},
                             {"userauth", userauth("https://ua-" + n + ".example", "ua-realm-" + n, "u" + n)}});
}

struct Fixture {
  // The selected userauth address is loopback HTTP, so the valid case also covers the exception to
  // the HTTPS rule.
  Value binding = Value(Value::Object{{"contract", "quillmarsh.desktop.authority-binding.v2"},
                                      {"actor", actor("https://actor.example", "realm-a", "k1")},
                                      {"userauth", userauth("http://127.0.0.1:8443", "ua-realm", "u1")},
                                      {"recoveryAuthorities", Value::Array{recovery("2")}}});
  // Each actor key is stored under two names with equal bytes, so a case that removes or replaces
  // a key has to change both entries.
  Value actor_keys = Value(Value::Object{{"k1", key_text(1)},
                                         {"actor-runtime:k1", key_text(1)},
                                         {"k2", key_text(2)},
                                         {"actor-runtime:k2", key_text(2)}});
  Value presence_keys = Value(Value::Object{{"u1-keystead-host-enrollment-receipt", key_text(11)},
                                            {"u2-keystead-host-enrollment-receipt", key_text(12)}});

  // Pins are computed at the time of the call, after any edit, so a refusal seen through this
  // method comes from the content and not from a stale pin.
  Outcome<InstalledAuthorities> validate() const {
    const std::string b = json::write_compact(binding), a = json::write_compact(actor_keys),
                      p = json::write_compact(presence_keys);
    return validate_authority_binding(b, pin_of(b), a, pin_of(a), p, pin_of(p));
  }
};

// Walks a dotted path and returns a reference into v, so callers can assign through it.
// "recoveryAuthorities.0.actor.baseUrl" goes through a key, array element 0 and two more keys.
Value& member(Value& v, std::string_view path) {
  Value* at = &v;
  while (!path.empty()) {
    const auto dot = path.find('.');
    const std::string part(path.substr(0, dot));
    if (!part.empty() && part[0] >= '0' && part[0] <= '9') {
      at = &at->as_array()[static_cast<std::size_t>(std::stoul(part))];
    } else {
      // A key that does not exist is added, which the "extra key" case relies on. A misspelt path
      // would therefore change the shape of the document instead of failing here.
      at = &at->as_object()[part];
    }
    // The last part has no dot. Since npos + 1 wraps to 0, substr would return the whole remainder
    // again and the loop would not end without this test.
    path = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
  }
  return *at;
}

TEST(AuthorityBinding, ValidBindingYieldsTheSelectedKeysAndRoutes) {
  Fixture f;
  auto out = f.validate();
  ASSERT_TRUE(out) << out.error().message;
  // Both entries belong to the selected actor, one for each name of its key. The recovery actor's
  // key is delivered in its route instead.
  ASSERT_EQ(out->actorKeys.size(), 2u);
  EXPECT_EQ(out->actorKeys.at("k1")[0], 1);
  EXPECT_EQ(out->actorKeys.at("actor-runtime:k1")[0], 1);
  EXPECT_EQ(out->userauthReceiptKey[0], 11);
  ASSERT_EQ(out->recoveryRoutes.size(), 1u);
  EXPECT_EQ(out->recoveryRoutes[0].actorKey[0], 2);
  EXPECT_EQ(out->recoveryRoutes[0].userauthReceiptKey[0], 12);
  EXPECT_EQ(recovery_routes_for_source_realm(*out, "realm-a").size(), 1u);
  EXPECT_TRUE(recovery_route_for_actor_origin(*out, "https://actor-2.example"));
  EXPECT_FALSE(recovery_route_for_actor_origin(*out, "https://actor.example"));
}

TEST(AuthorityBinding, Refusals) {
  struct Case {
    const char* what;
    std::function<void(Fixture&)> change;
    const char* message;
  } cases[] = {
      {"no recovery list", [](Fixture& f) { f.binding.as_object().erase("recoveryAuthorities"); },
       "invalid authority binding shape"},
      {"null recovery list", [](Fixture& f) { member(f.binding, "recoveryAuthorities") = Value(); },
       "invalid authority binding shape"},
      {"extra key", [](Fixture& f) { member(f.binding, "actor.receiptKeyId") = "x"; }, "invalid authority binding shape"},
      {"slash", [](Fixture& f) { member(f.binding, "actor.baseUrl") = "https://actor.example/"; },
       "authority endpoint must be an exact canonical HTTPS origin (or loopback HTTP)"},
      {"plain http", [](Fixture& f) { member(f.binding, "actor.baseUrl") = "http://actor.example"; },
       "authority endpoint must be an exact canonical HTTPS origin (or loopback HTTP)"},
      {"default port", [](Fixture& f) { member(f.binding, "actor.baseUrl") = "https://actor.example:443"; },
       "authority endpoint must be an exact canonical HTTPS origin (or loopback HTTP)"},
      {"upper host", [](Fixture& f) { member(f.binding, "userauth.baseUrl") = "https://UA.example"; },
       "authority endpoint must be an exact canonical HTTPS origin (or loopback HTTP)"},
      {"not a url", [](Fixture& f) { member(f.binding, "userauth.baseUrl") = "ua"; }, "invalid authority origin"},
      {"contract", [](Fixture& f) { member(f.binding, "contract") = "quillmarsh.desktop.authority-binding.v1"; },
       "authority binding identifiers or purpose are invalid"},
      {"key id", [](Fixture& f) { member(f.binding, "actor.verificationKeyId") = "actor-runtime:k2"; },
       "authority binding identifiers or purpose are invalid"},
      {"bare suffix",
       [](Fixture& f) { member(f.binding, "userauth.receiptKeyId") = "-keystead-host-enrollment-receipt"; },
       "authority binding identifiers or purpose are invalid"},
      {"actor key absent",
       [](Fixture& f) {
         // Both fields move together; changing the runtime alone would break its tie to the key id
         // and give the identifier message instead.
         member(f.binding, "actor.runtimeId") = "k9";
         member(f.binding, "actor.verificationKeyId") = "actor-runtime:k9";
       },
       "selected Actor authority is absent from the release keys"},
      {"receipt key absent",
       [](Fixture& f) { member(f.binding, "userauth.receiptKeyId") = "u9-keystead-host-enrollment-receipt"; },
       "selected Userauth receipt authority is absent from the release keys"},
      {"reused key",
       [](Fixture& f) { member(f.presence_keys, "u1-keystead-host-enrollment-receipt") = key_text(1); },
       "Actor and Userauth receipt authority must not reuse a key"},
      {"nine routes",
       [](Fixture& f) {
         // One route is there already and i runs from 3 to 10, adding eight, which makes nine. No
         // keys exist for the added ones, so the expected message also shows that the count is
         // checked before the keys.
         auto& list = member(f.binding, "recoveryAuthorities").as_array();
         for (int i = 3; i <= 10; ++i) list.push_back(recovery(std::to_string(i)));
       },
       "authority binding must declare bounded recovery authorities"},
      {"own realm", [](Fixture& f) { member(f.binding, "recoveryAuthorities.0.sourceActorRealmId") = "realm-2"; },
       "recovery authority route is invalid or ambiguous"},
      {"same origin as selected",
       [](Fixture& f) { member(f.binding, "recoveryAuthorities.0.actor.baseUrl") = "https://actor.example"; },
       "recovery authority route is invalid or ambiguous"},
      {"same triple twice",
       [](Fixture& f) {
         // The twin gets another actor address so that a repeated actor origin is not the cause;
         // its realms, runtimes and key ids still equal those of the first route.
         auto twin = recovery("2");
         member(twin, "actor.baseUrl") = "https://other.example";
         member(f.binding, "recoveryAuthorities").as_array().push_back(twin);
       },
       "recovery authority route is invalid or ambiguous"},
      {"recovery actor key absent",
       [](Fixture& f) { f.actor_keys.as_object().erase("actor-runtime:k2"), f.actor_keys.as_object().erase("k2"); },
       "recovery Actor authority is absent from the release keys"},
      {"recovery receipt key absent",
       [](Fixture& f) { f.presence_keys.as_object().erase("u2-keystead-host-enrollment-receipt"); },
       "recovery Userauth authority is absent from the release keys"},
      {"recovery shares the actor key",
       [](Fixture& f) {
         member(f.actor_keys, "k2") = key_text(1);
         member(f.actor_keys, "actor-runtime:k2") = key_text(1);
       },
       "recovery Actor and Userauth authorities must use distinct keys"},
  };
  for (const auto& c : cases) {
    // A new Fixture for each case keeps the changes from adding up.
    Fixture f;
    c.change(f);
    auto out = f.validate();
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().message, c.message) << c.what;
  }
}

TEST(AuthorityBinding, PinsAndSizesComeFirst) {
  Fixture f;
  const std::string b = json::write_compact(f.binding), a = json::write_compact(f.actor_keys),
                    p = json::write_compact(f.presence_keys);
  std::string upper = pin_of(b);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const char* kPin = "authority snapshot is missing, oversized or differs from its pin";
  EXPECT_EQ(validate_authority_binding(b, upper, a, pin_of(a), p, pin_of(p)).error().message, kPin);
  // The pin is right for the empty text, so it is the emptiness that is refused.
  EXPECT_EQ(validate_authority_binding("", pin_of(""), a, pin_of(a), p, pin_of(p)).error().message, kPin);
  // One byte more than 16 * 1024. The pin matches and the text is not JSON, so this message shows
  // that the size is checked before parsing.
  const std::string big(16385, ' ');
  EXPECT_EQ(validate_authority_binding(b, pin_of(b), big, pin_of(big), p, pin_of(p)).error().message, kPin);
}

TEST(AuthorityBinding, ArrayFormReadsLikeTheObjectForm) {
  // The recovery entry is an object whose actor and userauth are arrays, so the two forms can be
  // mixed level by level. Values such as "c" for the contract pass because only the shape is read
  // here.
  const std::string object =
      R"({"contract":"c","actor":{"baseUrl":"a","realmId":"b","runtimeId":"c","verificationKeyId":"d"},)"
      R"("userauth":{"baseUrl":"e","realmId":"f","runtimeId":"g","receiptKeyId":"h"},"recoveryAuthorities":[)"
      R"({"sourceActorRealmId":"s","actor":["a","b","c","d"],"userauth":["e","f","g","h"]}]})";
  const std::string array = R"(["c",["a","b","c","d"],["e","f","g","h"],[["s",["a","b","c","d"],["e","f","g","h"]]]])";
  auto a = parse_binding(object);
  auto b = parse_binding(array);
  ASSERT_TRUE(a) << a.error().sentence();
  ASSERT_TRUE(b) << b.error().sentence();
  EXPECT_EQ(*a, *b);
  auto short_actor = parse_binding(R"(["c",["a","b","c"],["e","f","g","h"],[]])");
  ASSERT_FALSE(short_actor);
  EXPECT_EQ(short_actor.error().message, "invalid length 3, expected struct ActorAuthority with 4 elements");
  EXPECT_EQ(parse_binding(array + " x").error().message, "trailing characters");
}

}  // namespace
}  // namespace quillmarsh::authority
