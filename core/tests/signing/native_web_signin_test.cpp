// The native web sign-in presentation check and the request's address at
// the authentication service.

#include "core/signing/native_web_signin.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/time/rfc3339.hpp"

namespace quillmarsh::signing {
namespace {

// Exercises the native web sign-in request from its JSON value to its web address: reading the
// envelope, checking it against the expected id, realm and clock, and building the address under
// an authority. The check tests go through the Presentation fixture, which changes a valid
// envelope, normally renews its digest, and reduces the outcome to one sentence or "ok". The
// sentences show the order of the stages, since a form fault must win over a digest fault. kId is
// shared by the envelope and by the id asked for, so the two agree unless a test changes one.
constexpr std::string_view kId = "nws_0123456789abcdefghijklmnop";
constexpr std::string_view kRealm = "realm-main";
// The five sentences from here on tell which stage refused. They are compared whole, so a change
// of wording in the check has to be repeated here.
constexpr std::string_view kInvalid = "Native web sign-in presentation is invalid.";
constexpr std::string_view kOrigin = "Native web sign-in origin is invalid.";
constexpr std::string_view kCallback = "Native web sign-in callback is invalid.";
constexpr std::string_view kExpired = "Native web sign-in request has expired.";
constexpr std::string_view kDigest = "Native web sign-in request digest is invalid.";

// Builds an envelope that passes the check at the fixture's clock: it expires at 10:03:00, 180
// seconds after 10:00:00 and within the 240 allowed. actorIntent keeps its default, as the check
// tests do not depend on it.
NativeWebSigninEnvelope presentation() {
  NativeWebSigninEnvelope p;
  p.contract = std::string(kNativeWebSigninPresentationContract);
  p.state = "pending";
  p.request = {std::string(kNativeWebSigninRequestContract),
               std::string(kId),
               "",
               "https://forum.example.org",
               "https://forum.example.org/auth/done?x=1",
               "userauth_browser_session",
               std::string(kRealm),
               "42891307",
               "2026-03-01T10:03:00Z"};
  // Comes last because the digest covers the other request fields; a field set after this line
  // would leave it stale.
  p.request.requestDigest = native_web_signin_request_digest(p.request);
  return p;
}

// Holds the clock and the one path by which the check tests call the verification. GoogleTest
// builds a new fixture for each test, so the clock starts at the same instant in all of them.
class Presentation : public ::testing::Test {
 protected:
  // The sentence for a presentation changed by `change`, or "ok". The digest
  // is recomputed after the change unless `keep_digest`.
  std::string check(const std::function<void(NativeWebSigninEnvelope&)>& change, bool keep_digest = false) {
    auto p = presentation();
    change(p);
    // Without this, a changed request field would also be a digest fault, and no changed request
    // could come out as "ok". Tests of the digest itself pass keep_digest to skip it.
    if (!keep_digest) p.request.requestDigest = native_web_signin_request_digest(p.request);
    auto checked = verify_native_web_signin_presentation(kId, p, kRealm, clock_);
    // Folds both outcomes into one string, so a table row needs a single expected value.
    return checked ? "ok" : checked.error().message;
  }
  ManualClock clock_{*parse_rfc3339("2026-03-01T10:00:00Z")};
};

// Pins the digest of the request built by presentation(). Editing a request field in that helper
// changes the hashed text, so the constant here must then be computed anew.
TEST(NativeWebSigninDigest, IsOverTheRequestWithoutItsDigestInNameOrder) {
  // Computed independently of this code over the sorted compact text.
  EXPECT_EQ(presentation().request.requestDigest, "2a8a1f656cfe6b0609a6f78cd5d35f944985497c20450f541899792825649d27");
}

// The envelope as the authentication service's answer is read: from a
// parsed value, in the object or the array form, its request read by its own
// rules, and its actor intent kept as it stands, null included; an absent
// actor intent is refused. The feature's checks follow only what reads.
TEST(NativeWebSigninEnvelopeValue, ReadingRules) {
  using json::Value;
  // The nine values stand in the record's field order, which the array form relies on. The digest
  // is just 64 letters and does not match the request, which reading accepts: only the later check
  // compares digests.
  const Value::Array request_array = {Value(std::string(kNativeWebSigninRequestContract)),
                                      Value(std::string(kId)),
                                      Value(std::string(64, 'a')),
                                      Value("https://forum.example.org"),
                                      Value("https://forum.example.org/auth/done"),
                                      Value("userauth_browser_session"),
                                      Value(std::string(kRealm)),
                                      Value("42891307"),
                                      Value("2026-03-01T10:03:00Z")};
  // Runs parallel to request_array: the loop below pairs names and values by index, so both need
  // the same nine places in the same order.
  const char* keys[] = {"contract", "requestId",  "requestDigest", "targetOrigin", "callbackUrl",
                        "audience", "actorRealm", "displayCode",   "expiresAt"};
  Value::Object request_object;
  for (std::size_t i = 0; i < request_array.size(); ++i) request_object[keys[i]] = request_array[i];
  // Carries targetOriginHash, a key the request refuses. Inside the actor intent it is kept,
  // because that member is stored as a raw value and not read by the request's rules.
  const Value intent(Value::Object{{"requestId", Value(std::string(kId))}, {"targetOriginHash", Value("h")}});
  // Builds a new envelope on each call and applies the change before handing it over, so rows do
  // not affect one another.
  const auto envelope = [&](std::function<void(Value::Object&)> change) {
    Value::Object e{{"contract", Value(std::string(kNativeWebSigninPresentationContract))},
                    {"state", Value("pending")},
                    {"request", Value(request_object)},
                    {"actorIntent", intent}};
    change(e);
    return Value(std::move(e));
  };
  const auto request_with = [&](std::function<void(Value::Object&)> change) {
    // The change is captured by value because it is a parameter and is gone once request_with
    // returns. The other captures are references to locals of the test, which outlive the rows.
    return [&, change](Value::Object& e) {
      // Edits a copy; changing request_object itself would carry one row's fault into the rows
      // built after it.
      Value::Object r = request_object;
      change(r);
      e["request"] = Value(std::move(r));
    };
  };
  const auto as_array = [](Value::Array items) { return [items](Value::Object& e) { e["request"] = Value(items); }; };
  // Eight and ten values stand on both sides of the nine that fit, giving the two different length
  // errors.
  auto eight = request_array;
  eight.pop_back();
  auto ten = request_array;
  ten.push_back(Value("more"));
  // The error lists the keys in field order, not sorted by name, and this text has to follow it
  // exactly.
  const std::string request_keys =
      "`contract`, `requestId`, `requestDigest`, `targetOrigin`, `callbackUrl`, `audience`, `actorRealm`, "
      "`displayCode`, `expiresAt`";
  // A row with an empty error must also give its intent, since the loop dereferences it. Value()
  // there means a JSON null that was kept, which differs from the nullopt of the refused rows.
  const struct {
    const char* name;
    Value value;
    std::string error;  // empty: read
    std::optional<Value> intent = std::nullopt;
  } rows[] = {
      {"whole", envelope([](auto&) {}), "", intent},
      {"no actor intent", envelope([](auto& e) { e.erase("actorIntent"); }), "missing field `actorIntent`"},
      {"a null actor intent", envelope([](auto& e) { e["actorIntent"] = Value(); }), "", Value()},
      {"an actor intent that is a text", envelope([](auto& e) { e["actorIntent"] = Value("x"); }), "", Value("x")},
      {"an actor intent that is an array", envelope([](auto& e) { e["actorIntent"] = Value(Value::Array{Value(1u)}); }),
       "", Value(Value::Array{Value(1u)})},
      {"the request as nine texts", envelope(as_array(request_array)), "", intent},
      {"the request as eight texts", envelope(as_array(eight)),
       "invalid length 8, expected struct NativeWebSigninRequest with 9 elements"},
      {"the request as ten texts", envelope(as_array(ten)), "invalid length 10, expected fewer elements in array"},
      {"a request with the intent's targetOriginHash",
       envelope(request_with([](auto& r) { r["targetOriginHash"] = Value("h"); })),
       "unknown field `targetOriginHash`, expected one of " + request_keys},
      {"a null request", envelope([](auto& e) { e["request"] = Value(); }),
       "invalid type: null, expected struct NativeWebSigninRequest"},
      {"an expiry that is a number", envelope(request_with([](auto& r) { r["expiresAt"] = Value(5u); })),
       "invalid type: integer `5`, expected a string"},
      {"a display code of letters", envelope(request_with([](auto& r) { r["displayCode"] = Value("abcdefgh"); })), "",
       intent},
      {"the envelope as four values",
       Value(Value::Array{Value(std::string(kNativeWebSigninPresentationContract)), Value("consumed"),
                          Value(request_array), Value()}),
       "", Value()},
      {"the envelope as three values",
       Value(Value::Array{Value(std::string(kNativeWebSigninPresentationContract)), Value("pending"),
                          Value(request_array)}),
       "invalid length 3, expected struct NativeWebSigninEnvelope with 4 elements"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = json::read_value(native_web_signin_envelope_desc(), row.value);
    if (row.error.empty()) {
      ASSERT_TRUE(read) << read.error().message;
      // A null, a text or an array must come back exactly as it went in; no shape is imposed on
      // the actor intent.
      EXPECT_EQ(read->actorIntent, *row.intent);
      EXPECT_EQ(read->request.requestId, kId);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, row.error);
    }
  }
}

TEST_F(Presentation, FormChecksComeFirst) {
  using Change = std::function<void(NativeWebSigninEnvelope&)>;
  // Each change leaves the digest valid, as check() renews it, so the named field is the only
  // fault. The request id is still well formed and differs from kId only in its last letter: it is
  // refused for not being the id that was asked for.
  const struct {
    const char* name;
    Change change;
  } cases[] = {
      {"contract", [](auto& p) { p.contract += "x"; }},
      {"state", [](auto& p) { p.state = "cancelled"; }},
      {"request contract", [](auto& p) { p.request.contract = "x"; }},
      {"request id", [](auto& p) { p.request.requestId = "nws_0123456789abcdefghijklmnoq"; }},
      {"audience", [](auto& p) { p.request.audience = "browser"; }},
      {"realm", [](auto& p) { p.request.actorRealm = "realm-other"; }},
      {"code length", [](auto& p) { p.request.displayCode = "4289130"; }},
      {"code digits", [](auto& p) { p.request.displayCode = "4289130a"; }},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.change), kInvalid) << c.name;
  // approved and consumed pass the check just as pending does; of the states tried, cancelled is
  // the one refused.
  EXPECT_EQ(check([](auto& p) { p.state = "approved"; }), "ok");
  EXPECT_EQ(check([](auto& p) { p.state = "consumed"; }), "ok");
  // Upper-case digits are refused as a form fault, before any digest.
  EXPECT_EQ(check(
                [](auto& p) {
                  // Changes only the letters of the hex text. keep_digest must be true here, or
                  // check() would replace the upper-case digest with a fresh one.
                  for (auto& c : p.request.requestDigest) c = static_cast<char>(std::toupper(c));
                },
                true),
            kInvalid);
}

TEST_F(Presentation, OriginAndCallback) {
  // The origin must be written exactly as a URL's origin is serialized: a trailing slash, an
  // upper-case host or the default port 443 is refused, although a URL parser would reduce them to
  // the same origin. Plain http passes for the loopback hosts tried. The callback must share that
  // origin and may add a path and a query, but no user, password or fragment.
  const struct {
    std::string origin;
    std::string callback;
    std::string_view expected;
  } cases[] = {
      {"https://forum.example.org", "https://forum.example.org/", "ok"},
      {"https://forum.example.org/", "https://forum.example.org/", kOrigin},
      {"https://Forum.example.org", "https://forum.example.org/", kOrigin},
      {"https://forum.example.org:443", "https://forum.example.org/", kOrigin},
      {"http://forum.example.org", "http://forum.example.org/", kOrigin},
      {"http://localhost:5173", "http://localhost:5173/cb", "ok"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/cb", "ok"},
      {"http://[::1]:8080", "http://[::1]:8080/cb", "ok"},
      {"not a url", "https://forum.example.org/", kOrigin},
      {"https://forum.example.org", "https://forum.example.org:8443/", kCallback},
      {"https://forum.example.org", "https://forum.example.org/#done", kCallback},
      {"https://forum.example.org", "https://user@forum.example.org/", kCallback},
      {"https://forum.example.org", "https://:pw@forum.example.org/", kCallback},
      {"https://forum.example.org", "https://other.example.org/", kCallback},
      {"https://forum.example.org", "/relative", kCallback},
      {"https://forum.example.org", "https://forum.example.org/a/b?c=d", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check([&](auto& p) {
                // Both are set before check() renews the digest, so an expected "ok" is not
                // spoiled by a digest fault.
                p.request.targetOrigin = c.origin;
                p.request.callbackUrl = c.callback;
              }),
              c.expected)
        << c.origin << " " << c.callback;
  }
}

TEST_F(Presentation, ExpiryWindowAndDigest) {
  // With the clock at 10:00:00 the expiry must lie later, by at most 240 seconds: 10:04:00 passes
  // and 10:04:01 does not. An expiry too far ahead gives the same sentence as one that has passed.
  // 11:03:00+01:00 is 10:03:00Z, so offsets are applied before comparing.
  const struct {
    std::string expires;
    std::string_view expected;
  } cases[] = {
      {"2026-03-01T10:00:00Z", kExpired},
      {"2026-03-01T10:04:01Z", kExpired},
      {"2026-03-01T10:04:00Z", "ok"},
      {"2026-03-01T10:03:00Z", "ok"},
      {"2026-03-01T11:03:00+01:00", "ok"},
      {"2026-03-01T09:59:59Z", kExpired},
      {"tomorrow", "Native web sign-in expiry is invalid."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check([&](auto& p) { p.request.expiresAt = c.expires; }), c.expected) << c.expires;
  }
  // Eight zeros are a well-formed code, so the form checks pass; the kept digest still belongs to
  // 42891307, and that mismatch is what gets reported.
  EXPECT_EQ(check([](auto& p) { p.request.displayCode = "00000000"; }, true), kDigest);
}

TEST(NativeRequestAddress, ReplacesTheAuthoritysPath) {
  // The authority's path is kept as a base: /base/ stays in front of the fixed path, while its
  // query and fragment are dropped. In the second bad id 23 characters, a dot and two more make
  // the usual 26 after the prefix, so the dot alone is at fault. A mailto address parses as a URL
  // but has no path that could be extended.
  const struct {
    std::string_view authority;
    std::string_view id;
    std::string expected;
  } cases[] = {
      {"https://auth.example/", kId, "https://auth.example/api/auth/keystead/native/requests/" + std::string(kId)},
      {"https://auth.example/base/?q=1#f", kId,
       "https://auth.example/base/api/auth/keystead/native/requests/" + std::string(kId)},
      {"https://auth.example/", "nws_0123456789abcdefghijklm", "Native web sign-in request is invalid."},
      {"https://auth.example/", "nws_0123456789abcdefghijklm.op", "Native web sign-in request is invalid."},
      {"https://auth.example/", "abc_0123456789abcdefghijklmnop", "Native web sign-in request is invalid."},
      {"mailto:auth@example", kId, "Installed Userauth authority URL cannot carry API paths."},
  };
  for (const auto& c : cases) {
    // The authority is dereferenced unchecked, so each row needs one that parses, even a row that
    // expects an error.
    auto url = userauth_native_requests_url(c.id, *Url::parse(c.authority));
    EXPECT_EQ(url ? url->href() : url.error().message, c.expected) << c.authority << " " << c.id;
  }
}

}  // namespace
}  // namespace quillmarsh::signing
