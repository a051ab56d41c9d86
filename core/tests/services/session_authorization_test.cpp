// The access token's binding to its routing attestation, and the routing
// header on outgoing requests.

#include "core/services/session_authorization.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/crypto/hash.hpp"
#include "base/encoding/base64.hpp"
#include "base/json/reader.hpp"

namespace quillmarsh::services {
namespace {

const std::string kToken(40, 't');

std::string attestation_for(std::string_view token, std::string extra = "") {
  return R"({"version":"quillmarsh-native-session-route-v1","claims":{"bearerSha256":")" +
         crypto::to_hex(crypto::sha256(token)) + "\"" + extra + "}}";
}

bool verified(std::string_view token, std::optional<std::string_view> attestation) {
  return verify_native_session_route(token, attestation).has_value();
}

TEST(NativeSessionRoute, BindsTheAttestationToTheToken) {
  EXPECT_TRUE(verified(kToken, std::nullopt));
  EXPECT_TRUE(verified(kToken, attestation_for(kToken)));
  EXPECT_TRUE(verified(kToken, " \n" + attestation_for(kToken) + "\t "));
  EXPECT_TRUE(verified(kToken, attestation_for(kToken, R"(,"issuer":"u","exp":5)")));

  std::string upper = attestation_for(kToken);
  const auto at = upper.find(crypto::to_hex(crypto::sha256(kToken)));
  for (std::size_t i = at; i < at + 64; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  const std::string padded = attestation_for(kToken) + std::string(2049 - attestation_for(kToken).size(), ' ');
  const struct {
    const char* what;
    std::string attestation;
  } refused[] = {
      {"empty", ""},
      {"upper-case digest", upper},
      {"another token's digest", attestation_for(std::string(40, 'u'))},
      {"2049 bytes", padded},
      {"wrong version", R"({"version":"v2","claims":{"bearerSha256":"x"}})"},
      {"not an object", "[1]"},
      {"trailing text", attestation_for(kToken) + "x"},
      {"claims not an object", R"({"version":"quillmarsh-native-session-route-v1","claims":"x"})"},
  };
  for (const auto& c : refused) {
    const auto result = verify_native_session_route(kToken, c.attestation);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().kind(), CoreErrorKind::StoredSessionInvalid) << c.what;
  }
}

TEST(NativeSessionRoute, ReadsTheAttestationOfAnAnswer) {
  json::Value::Object members;
  members.emplace("routingAttestation", json::Value(attestation_for(kToken)));
  const json::Value answer(members);
  auto read = read_routing_attestation(answer, kToken);
  ASSERT_TRUE(read);
  EXPECT_EQ(**read, attestation_for(kToken));

  EXPECT_EQ(*read_routing_attestation(json::Value(json::Value::Object{}), kToken), std::nullopt);
  json::Value::Object null_member;
  null_member.emplace("routingAttestation", json::Value());
  EXPECT_FALSE(read_routing_attestation(json::Value(null_member), kToken));
  // The token's own format is checked here.
  EXPECT_FALSE(read_routing_attestation(json::Value(json::Value::Object{}), std::string(31, 't')));
}

TEST(SessionAuthorization, AddsTheRoutingHeaderOnlyWithAnAttestation) {
  const std::string attestation = attestation_for(kToken, R"(,"pad":"??>>~~")");
  auto request = attach_session_authorization(HttpRequest{}, kToken, attestation);
  ASSERT_TRUE(request);
  ASSERT_EQ(request->headers.size(), 1U);
  EXPECT_EQ(request->headers[0].name, "X-Quillmarsh-Native-Authority-Routing");
  const auto value = request->headers[0].value.view();
  EXPECT_EQ(value, base64url_encode(attestation));
  EXPECT_EQ(value.find_first_of("+/="), std::string_view::npos);

  auto plain = attach_session_authorization(HttpRequest{}, kToken, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->headers.empty());

  for (const std::string& token : {std::string(31, 'a'), std::string(16385, 'a'), std::string(31, 'a') + "+",
                                  std::string(31, 'a') + "/", std::string(31, 'a') + "=", std::string(31, 'a') + " "}) {
    EXPECT_FALSE(attach_session_authorization(HttpRequest{}, token, std::nullopt)) << token.size();
  }
  EXPECT_TRUE(attach_session_authorization(HttpRequest{}, std::string(32, 'a'), std::nullopt));
  EXPECT_TRUE(attach_session_authorization(HttpRequest{}, std::string(16384, '~'), std::nullopt));
  EXPECT_FALSE(attach_session_authorization(HttpRequest{}, kToken, attestation_for("other-token-000000000000000000000")));
}

TEST(DeviceCredentialAssurance, NeedsAnUnattestedDesktopCredential) {
  const auto answer = [](std::string id, std::string assurance) {
    json::Value::Object members;
    members.emplace("deviceCredentialId", json::Value(std::move(id)));
    members.emplace("assuranceClass", json::Value(std::move(assurance)));
    return json::Value(std::move(members));
  };
  EXPECT_TRUE(read_device_credential_assurance(answer("dnc_" + std::string(128, 'a'), "device_key_unattested_desktop")));
  EXPECT_TRUE(read_device_credential_assurance(answer("dnc_A-_9", "device_key_unattested_desktop")));
  EXPECT_FALSE(read_device_credential_assurance(answer("dnc_", "device_key_unattested_desktop")));
  EXPECT_FALSE(read_device_credential_assurance(answer("dnc_" + std::string(129, 'a'), "device_key_unattested_desktop")));
  EXPECT_FALSE(read_device_credential_assurance(answer("dnc_a.b", "device_key_unattested_desktop")));
  EXPECT_FALSE(read_device_credential_assurance(answer("dnc_ab", "device_key_attested")));
  EXPECT_FALSE(read_device_credential_assurance(json::Value(json::Value::Object{})));
}

}  // namespace
}  // namespace quillmarsh::services
