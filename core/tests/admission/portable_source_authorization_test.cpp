// Portable source authorization records: reading, writing and their failures.

#include "core/admission/portable_source_authorization.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace quillmarsh::admission {
namespace {

// Reading succeeds with x as "xx" and y as "yy", so a successful read says nothing about whether
// the key is a usable curve point.
constexpr std::string_view kJwk = R"({"kty":"EC","crv":"P-256","x":"xx","y":"yy"})";

// roles is spliced in as raw JSON, so a caller can pass an array or, to force a type error, a
// quoted string.
std::string authorization(std::string_view roles, bool with_signature = true) {
  std::string text = R"({"contract":"c","authorizationId":"a","actorRef":"r","actorRuntimeId":"rt",)"
                     R"("actorTrustKeyRef":"t","actorRegistrationId":"reg","sourceAppInstanceId":"inst",)"
                     R"("sourceApplicationIdentity":{"platform":"windows","applicationId":"app","signerIdentity":"s"},)"
                     R"("sourceApplicationInstancePublicKey":"pk","sourceHostRef":"host",)"
                     R"("sourceAuthorizationKey":{"keyId":"k","algorithm":"ES256","publicKeyJwk":)" +
                     std::string(kJwk) + R"(},"invitationId":"inv","roles":)" + std::string(roles) +
                     R"(,"inventoryStatus":"ready","issuedAt":"2026-03-01T12:00:00Z","expiresAt":"2026-03-01T12:05:00Z")";
  // The signature is the last member and brings its own comma, so leaving it out still yields
  // valid JSON.
  if (with_signature) text += R"(,"actorSignature":"sig")";
  return text + "}";
}

TEST(PortableSourceAuthorization, ReadsAndWritesBack) {
  const auto value = *json::parse(authorization(R"(["source","witness"])"));
  const auto read = read_portable_source_authorization(value);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->roles, (std::vector<std::string>{"source", "witness"}));
  EXPECT_EQ(read->sourceAuthorizationKey.publicKeyJwk.crv, "P-256");
  const json::Value written = portable_source_authorization_value(*read);
  // Comparing with the parsed input catches a member that is lost, added or renamed on the way
  // through the struct, which a struct-to-struct comparison alone could miss.
  EXPECT_EQ(written, value);
  const auto again = read_portable_source_authorization(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *read);
}

// An empty roles list must be written as an empty array; a writer that skipped empty lists would
// change the record.
TEST(PortableSourceAuthorization, EmptyRolesStayAnEmptyArray) {
  const auto read = read_portable_source_authorization(*json::parse(authorization("[]")));
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->roles.empty());
  const json::Value written = portable_source_authorization_value(*read);
  // This check is fatal because the next line dereferences the pointer that find returns.
  ASSERT_NE(written.find("roles"), nullptr);
  EXPECT_EQ(*written.find("roles"), json::Value(json::Value::Array{}));
}

TEST(PortableSourceAuthorization, Failures) {
  const auto missing = read_portable_source_authorization(*json::parse(authorization("[]", false)));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `actorSignature`");

  // All four required members are present here, so the unknown one is the sole cause of the error.
  const auto extra_value = read_portable_source_authorization_jwk(*json::parse(R"({"kty":"EC","crv":"P-256","x":"a","y":"b","use":"sig"})"));
  ASSERT_FALSE(extra_value);
  EXPECT_EQ(extra_value.error().message, "unknown field `use`, expected one of `kty`, `crv`, `x`, `y`");
  // The text overload gives the same message. It names the unknown use although crv, x and y are
  // missing as well, so the unknown field is reported ahead of the missing ones.
  const auto extra_text = read_portable_source_authorization_jwk(std::string_view(R"({"kty":"EC","use":"sig"})"));
  ASSERT_FALSE(extra_text);
  EXPECT_EQ(extra_text.error().message, "unknown field `use`, expected one of `kty`, `crv`, `x`, `y`");
  EXPECT_EQ(extra_text.error().line, 1u);

  // The view points into a temporary string that lives until the end of this statement, which is
  // long enough for the call.
  const auto key_text = read_portable_source_authorization_key(
      std::string_view(R"({"keyId":"k","algorithm":"ES256","publicKeyJwk":)" + std::string(kJwk) + "}"));
  ASSERT_TRUE(key_text);
  EXPECT_EQ(portable_source_authorization_key_value(*key_text), *json::parse(R"({"keyId":"k","algorithm":"ES256","publicKeyJwk":)" + std::string(kJwk) + "}"));
  // A repeated key is refused even when both values are equal, and is reported before the missing
  // algorithm.
  const auto dup = read_portable_source_authorization_key(std::string_view(R"({"keyId":"k","keyId":"k"})"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `keyId`");

  const auto key_extra = read_portable_source_authorization_key(*json::parse(R"({"keyId":"k","kid":"k"})"));
  ASSERT_FALSE(key_extra);
  EXPECT_EQ(key_extra.error().message, "unknown field `kid`, expected one of `keyId`, `algorithm`, `publicKeyJwk`");

  // The roles argument carries its own quotes, so the member becomes a JSON string; it is not
  // taken as a list of one.
  const auto wrong_kind = read_portable_source_authorization(*json::parse(authorization(R"("source")")));
  ASSERT_FALSE(wrong_kind);
  EXPECT_EQ(wrong_kind.error().message, "invalid type: string \"source\", expected a sequence");
}

}  // namespace
}  // namespace quillmarsh::admission
