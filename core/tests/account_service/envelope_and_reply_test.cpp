/*
 * Pins the exact bytes that cross the pipe between a client and the account service, in both
 * directions. Request envelopes are read from a table of good and bad texts, and one written
 * envelope is read back to the same record. For replies, write_ipc_response writes the result
 * alone, write_reply_text wraps a result or an error code in an envelope with the identity and
 * both nonces, and write_reply puts a length in front of that text. The tests share constant text
 * only, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/account_service/ipc.hpp"

namespace quillmarsh::account_service {
namespace {

// Spelled out here as a literal of its own. The error reply test passes no contract to
// write_reply_text, so a change to the text the writer fills in by itself shows up there as a
// failure.
const std::string kContract = "quillmarsh.desktop.account-service.windows-ipc-envelope.v1";

// The grant is spliced in as raw JSON text, so a caller can give it any shape or depth. Three
// objects are open where it starts: the request, its payload and the delivery. The grant's own
// brackets therefore begin at level four in a bare request and at level five inside an envelope.
std::string delivery_with_grant(const std::string& grant) {
  return R"({"operation":"record_bootstrap_delivery","payload":{"localRequestId":"l","delivery":{"localRequestId":"l",)"
         R"("grantId":"g","deviceAccountId":"d","audienceApplicationId":"a","audienceAppInstanceId":"i",)"
         R"("audienceSignerIdentity":"s","actorGrantRef":"r","actorGrant":)" +
         grant + R"(,"issuedAt":"t1","expiresAt":"t2","state":"issued"}}})";
}

// nested(3) gives [[[]]]: each array holds the next and the innermost is empty, so the argument is
// exactly the depth that is added.
std::string nested(std::size_t arrays) { return std::string(arrays, '[') + std::string(arrays, ']'); }

// An envelope is read as an object with its members in any order, or as an array of exactly five
// values in the order contract, installation identity, server nonce, request nonce, request.
// Whitespace may follow it, but nothing else. A missing, repeated, unknown or null member is
// refused, and so is an array of four or six values or one with a trailing comma.
TEST(RequestEnvelope, Table) {
  const std::string req = R"({"operation":"list_accounts"})";
  // In the grant rows four levels stand around the grant: envelope, request, payload and delivery.
  // So 123 arrays reach 4 + 123 = 127 levels, which is read, and 124 reach 128, which is not. The
  // last row stays under that limit with 2 + 124 = 126 levels and is refused all the same, because
  // list_accounts takes no payload other than null, even when the payload comes before the
  // operation.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"contract":"c","installationIdentity":"i","serverNonce":"n","requestNonce":"r","request":)" + req + "}", true},
      {R"({"request":)" + req + R"(,"requestNonce":"r","serverNonce":"n","installationIdentity":"i","contract":"c"})", true},
      {R"(["c","i","n","r",)" + req + "]", true},
      {R"(["c","i","n","r",["list_accounts",null]])", true},
      {R"({"contract":"c","installationIdentity":"i","serverNonce":"n","requestNonce":"r","request":)" + req + "}  \r\n\t",
       true},
      {R"({"contract":"c","installationIdentity":"i","serverNonce":"n","requestNonce":"r","request":)" + req + "} x",
       false},
      {R"({"contract":"c","installationIdentity":"i","serverNonce":"n","requestNonce":"r","request":)" + req + "}{}",
       false},
      {R"({"contract":"c","contract":"c","installationIdentity":"i","serverNonce":"n","requestNonce":"r","request":)" +
           req + "}",
       false},
      {R"({"contract":"c","installationIdentity":"i","serverNonce":"n","requestNonce":"r","request":)" + req +
           R"(,"extra":1})",
       false},
      {R"({"contract":"c","installationIdentity":"i","serverNonce":"n","request":)" + req + "}", false},
      {R"({"contract":null,"installationIdentity":"i","serverNonce":"n","requestNonce":"r","request":)" + req + "}",
       false},
      {R"(["c","i","n","r"])", false},
      {R"(["c","i","n","r",)" + req + R"(,1])", false},
      {R"(["c","i","n","r",)" + req + R"(,])", false},
      {"\"envelope\"", false},
      {"", false},
      {R"(["c","i","n","r",)" + delivery_with_grant(nested(123)) + "]", true},   // 127 levels
      {R"(["c","i","n","r",)" + delivery_with_grant(nested(124)) + "]", false},  // 128 levels
      {R"({"contract":"c","installationIdentity":"i","serverNonce":"n","requestNonce":"r","request":{"payload":)" +
           nested(124) + R"(,"operation":"list_accounts"}})",
       false},
  };
  for (const auto& c : cases) {
    auto e = read_request_envelope(c.text);
    // The text is cut to 200 characters to keep the deep rows readable. The error is asked for
    // only when there is one, since a row that was wrongly accepted has none to print.
    EXPECT_EQ(static_cast<bool>(e), c.ok) << c.text.substr(0, 200) << "\n"
                                          << (e ? std::string() : e.error().sentence());
  }
  // The table only shows that 128 levels fail. The message shows that they fail because of the
  // depth and not because of some slip in the text around the grant.
  auto deep = read_request_envelope(R"(["c","i","n","r",)" + delivery_with_grant(nested(124)) + "]");
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

TEST(RequestEnvelope, WriterAndReaderAgree) {
  WindowsIpcRequestEnvelope e{kContract, "inst", "nonce", "req-1", Negotiate{3, 3}};
  const std::string text = write_request_envelope(e);
  // The text is compared before it is read back, because a writer and a reader that shared a
  // mistake, such as a misspelled member name, would still agree with each other.
  EXPECT_EQ(text,
            R"({"contract":"quillmarsh.desktop.account-service.windows-ipc-envelope.v1","installationIdentity":"inst",)"
            R"("serverNonce":"nonce","requestNonce":"req-1","request":{"operation":"negotiate","payload":)"
            R"({"minimumVersion":3,"maximumVersion":3}}})");
  auto back = read_request_envelope(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
}

TEST(Reply, ErrorReplyCarriesTheCodeAndNoResponse) {
  // The last argument is either an error or a response, and it decides which member closes the
  // envelope. An error gives its code and no response member at all, not a null one. An empty
  // request nonce is still written, as an empty text.
  const auto text = write_reply_text("inst", "nonce", "", AccountServiceError(AccountServiceErrorKind::Unauthorized));
  EXPECT_EQ(text, R"({"contract":")" + kContract +
                      R"(","installationIdentity":"inst","serverNonce":"nonce","requestNonce":"","error":"unauthorized"})");
}

TEST(Reply, FrameIsLittleEndianLengthThenText) {
  const auto frame = write_reply("i", "n", "r", IpcResponse(Updated{}));
  const auto text = write_reply_text("i", "n", "r", IpcResponse(Updated{}));
  // The length counts the text alone, without its own four bytes. A text of 300 bytes, 0x012C,
  // would start with 2C 01 00 00.
  ASSERT_EQ(frame.size(), text.size() + 4);
  EXPECT_EQ(frame[0], text.size() & 0xff);
  EXPECT_EQ(frame[1], (text.size() >> 8) & 0xff);
  // The two high bytes are zero because this reply is far shorter than 65536 bytes.
  EXPECT_EQ(frame[2], 0);
  EXPECT_EQ(frame[3], 0);
  EXPECT_EQ(std::string(frame.begin() + 4, frame.end()), text);
  // Updated carries no data, so its result has no payload member, not even null.
  EXPECT_NE(text.find(R"("response":{"result":"updated"}})"), std::string::npos);
  EXPECT_EQ(text.find("error"), std::string::npos);
}

TEST(Reply, ProtocolDescriptor) {
  std::string out;
  write_ipc_response(out, IpcResponse(describe_account_service_protocol()));
  // The whole text is compared, so the order of the members and of the capabilities counts too. A
  // new capability or protocol version has to be entered here as well.
  EXPECT_EQ(out,
            R"({"result":"protocol","payload":{"contract":"quillmarsh.desktop.account-service.ipc.v3",)"
            R"("protocolVersion":3,"minimumClientVersion":3,"registryContract":)"
            R"("quillmarsh.device-account.registry-record.v3","capabilities":["account_discovery",)"
            R"("account_selection","actor_signed_account_synchronization","transactional_vault_migration_and_repair",)"
            R"("app_bootstrap_delivery","app_bootstrap_coordination","app_logout","device_account_removal",)"
            R"("first_native_keystead_host_presence_status","keystead_host_presence_enrollment_protocol",)"
            R"("fresh_identity_logical_credential_slot"],"keysteadPosture":"not_keystead_host"}})");
}

TEST(Reply, RecordsLeaveOutEmptyTexts) {
  // What is left out is an optional that holds nothing. A plain text that is empty is still
  // written as "", as in the credential slot row, and an empty list as []. The revision
  // 18446744073709551615 is the largest unsigned 64-bit number and would lose digits if it went
  // through a double. The grant is built with b before a and comes out with a first, so its keys
  // are written in sorted order.
  struct Case {
    IpcResponse response;
    std::string text;
  } cases[] = {
      {AccountBootstrapDisposition{"device_native_start_available", std::nullopt, std::nullopt},
       R"({"result":"bootstrap_disposition","payload":{"state":"device_native_start_available"}})"},
      {AccountBootstrapDisposition{"ready", "d", "s"},
       R"({"result":"bootstrap_disposition","payload":{"state":"ready","deviceAccountId":"d","sourceAppInstanceId":"s"}})"},
      {std::vector<DeviceAccountRecord>{}, R"({"result":"accounts","payload":[]})"},
      {std::vector<DeviceAccountRecord>{DeviceAccountRecord{"c", "d", "r", "s", 18446744073709551615u, "e", true, false,
                                                            DisplayRecord{"L", std::nullopt}, "f", {}, {}, "aligned",
                                                            "u"}},
       R"({"result":"accounts","payload":[{"contract":"c","deviceAccountId":"d","actorRegistrationId":"r",)"
       R"("actorAccountSpaceId":"s","actorAccountSpaceRevision":18446744073709551615,"actorEndpointId":"e",)"
       R"("selected":true,"defaultAccount":false,"display":{"label":"L"},"deviceFamilyId":"f","enrollmentHosts":[],)"
       R"("appInstances":[],"alignmentState":"aligned","updatedAt":"u"}]})"},
      {FreshIdentityCredentialSlotRecord{"c", "p", "a", "", "", "", "u"},
       R"({"result":"fresh_identity_credential_slot","payload":{"contract":"c","physicalAppInstanceId":"p",)"
       R"("activeAppInstanceId":"a","pendingCandidateAppInstanceId":"","pendingExpiresAt":"",)"
       R"("completedClosureOperationId":"","updatedAt":"u"}})"},
      {FirstNativeKeysteadHostPresenceOutcome{"c", "s", "k", std::nullopt},
       R"({"result":"first_native_keystead_host_presence","payload":{"contract":"c","state":"s","code":"k"}})"},
      {BootstrapDelivery{"l", "g", "d", "a", "i", "s", "r", json::Value(json::Value::Object{{"b", 1}, {"a", "x"}}), "t1",
                         "t2", "issued", std::nullopt},
       R"({"result":"bootstrap_delivery","payload":{"localRequestId":"l","grantId":"g","deviceAccountId":"d",)"
       R"("audienceApplicationId":"a","audienceAppInstanceId":"i","audienceSignerIdentity":"s","actorGrantRef":"r",)"
       R"("actorGrant":{"a":"x","b":1},"issuedAt":"t1","expiresAt":"t2","state":"issued"}})"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_ipc_response(out, c.response);
    EXPECT_EQ(out, c.text);
  }
}

TEST(Reply, ErrorCodes) {
  using K = AccountServiceErrorKind;
  // The code is the short text that goes into a reply, and the message is the longer sentence kept
  // with the error. Codes are coarser: five of these kinds share invalid_request and can be told
  // apart only by their messages. Where a kind carries a detail, it ends the message after a
  // colon, so DurableIo with "x" gives "durable vault I/O failed: x". vault_version(4, 3, 3) takes
  // the version found and then the lowest and highest readable ones.
  struct Case {
    AccountServiceError error;
    const char* code;
    const char* message;
  } cases[] = {
      {{K::InvalidPublicRecord, "IPC message size"}, "invalid_request",
       "invalid public Device Account Vault record: IPC message size"},
      {K::SecretMaterialForbidden, "invalid_request", "secret material is forbidden in the Device Account Vault"},
      {K::Unauthorized, "unauthorized", "verified caller does not own this operation"},
      {K::GrantUnavailable, "grant_unavailable", "bootstrap grant is unavailable, expired, revoked, or already delivered"},
      {K::AccountUnavailable, "account_unavailable", "device account does not exist"},
      {K::AccountChoiceRequired, "account_choice_required", "operation would create ambiguous account selection"},
      {K::RemoteRevocationRequired, "remote_revocation_required",
       "a fresh trusted Actor lifecycle receipt is required before local removal"},
      {K::IncompatibleProtocol, "incompatible_protocol", "protocol version is not compatible"},
      {AccountServiceError::vault_version(4, 3, 3), "incompatible_vault_version",
       "vault schema version 4 is outside the readable range 3..=3"},
      {K::CredentialUnavailable, "credential_unavailable", "protected vault credential is unavailable"},
      {K::InstallationRecoveryRequired, "invalid_request",
       "The older installation identity needs verified recovery; existing vaults and keys have not been replaced"},
      {K::VaultUnavailable, "vault_unavailable", "encrypted vault is corrupt or was copied without its OS credential"},
      {K::VaultBusy, "vault_busy", "another account-service or maintenance process holds the vault lock"},
      {{K::DurableIo, "x"}, "invalid_request", "durable vault I/O failed: x"},
      {{K::Serialization, "y"}, "invalid_request", "vault serialization failed: y"},
      {K::InvalidActorSync, "invalid_actor_sync",
       "Actor account synchronization assertion is invalid, untrusted, expired, or stale"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(account_service_error_code(c.error), c.code);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

}  // namespace
}  // namespace quillmarsh::account_service
