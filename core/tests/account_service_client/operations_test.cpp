// The typed operations over a real pipe to a scripted service: the result
// kind each accepts, the checks of negotiate, host presence and the slot,
// the secret screen both ways, and the response reader.

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "core/tests/account_service_client/client_fixture.hpp"

namespace quillmarsh::account_service {
namespace {

using json::Value;

// Builds the object form of an answer, with the kind under "result" and its data under "payload".
// Tests pass the pieces through here so that a wrong kind or a malformed payload is the only thing
// that varies.
Value response(std::string_view kind, Value payload) {
  return Value(Value::Object{{"result", std::string(kind)}, {"payload", std::move(payload)}});
}
// The one kind used here without a payload member, which is why response() does not build it.
const Value kUpdated = Value(Value::Object{{"result", "updated"}});

std::string sentence(const services::CoreError& e) { return e.sentence(); }
const std::string kUnexpected = "desktop account service returned an unexpected response";

// A descriptor that negotiate accepts, from which each row departs. The order of the capabilities
// matters to the rows: the slot word is last, so pop_back removes exactly that one, and index 0 is
// account_discovery.
AccountServiceProtocol good_protocol() {
  return {"quillmarsh.desktop.account-service.ipc.v3",
          3,
          3,
          "quillmarsh.device-account.registry-record.v3",
          {"account_discovery", "app_bootstrap_delivery", "app_bootstrap_coordination",
           "fresh_identity_logical_credential_slot"},
          "not_keystead_host"};
}

// The contract, registry and posture must match exactly and the protocol version must be 3. The
// minimum client version may be lower than 3 but not higher: 1 is accepted and 4 is refused.
TEST_F(ClientFixture, NegotiateChecksTheDescriptor) {
  struct Row {
    const char* name;
    std::function<void(AccountServiceProtocol&)> change;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {"as served", [](AccountServiceProtocol&) {}, true},
      {"older clients welcome", [](AccountServiceProtocol& p) { p.minimumClientVersion = 1; }, true},
      {"more words in another order",
       [](AccountServiceProtocol& p) {
         // Required words are looked up as a set: another order, the unknown "x" and a repeated
         // account_discovery do no harm. Letter case does count, as the last row shows.
         p.capabilities = {"fresh_identity_logical_credential_slot", "x", "app_bootstrap_coordination",
                           "account_discovery", "account_discovery", "app_bootstrap_delivery"};
       },
       true},
      {"contract", [](AccountServiceProtocol& p) { p.contract += "x"; }, false},
      {"version 4", [](AccountServiceProtocol& p) { p.protocolVersion = 4; }, false},
      {"needs newer client", [](AccountServiceProtocol& p) { p.minimumClientVersion = 4; }, false},
      {"registry", [](AccountServiceProtocol& p) { p.registryContract = "other"; }, false},
      {"posture", [](AccountServiceProtocol& p) { p.keysteadPosture = "keystead_host"; }, false},
      {"missing slot word", [](AccountServiceProtocol& p) { p.capabilities.pop_back(); }, false},
      {"word in other case",
       [](AccountServiceProtocol& p) { p.capabilities[0] = "Account_Discovery"; }, false},
  };
  // The handler holds a copy of this pointer, so one running service can give a new answer for
  // each row. The value must be set before the client call that is to receive it.
  auto current = std::make_shared<Value>();
  serve([current](const testing::FakeRequest& r) {
    return testing::FakeAnswer::frame(testing::reply_with_response(r, *current));
  });
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto protocol = good_protocol();
    row.change(protocol);
    *current = response("protocol", json::to_value(kAccountServiceProtocol, protocol));
    auto got = client().negotiate();
    if (row.accepted) {
      ASSERT_TRUE(got) << got.error().sentence();
      // The descriptor comes back whole, so extra, repeated or reordered capabilities reach the
      // caller as they were served.
      EXPECT_EQ(*got, protocol);
    } else {
      ASSERT_FALSE(got);
      // Every refused row yields the same sentence, so the trace with the row name is what tells
      // them apart.
      EXPECT_EQ(sentence(got.error()), kUnexpected);
    }
  }
  // Client and service must meet at version 3 exactly, since both ends of the offered range are 3.
  // The last closing brace in the pattern ends the envelope, so the request is also its final
  // member.
  EXPECT_NE(fake_->requests().back().find(R"("request":{"operation":"negotiate","payload":{"maximumVersion":3,"minimumVersion":3}}})"),
            std::string::npos);
}

// The same well-formed "updated" answer goes to every call. Operations that only report completion
// succeed with it, while those that owe the caller data refuse it instead of returning something
// empty.
TEST_F(ClientFixture, EachOperationInsistsOnItsResultKind) {
  answer_with(kUpdated);
  auto accounts = client().list_accounts();
  ASSERT_FALSE(accounts);
  EXPECT_EQ(sentence(accounts.error()), kUnexpected);
  EXPECT_TRUE(client().reject_bootstrap("lr", "2026-01-01T00:00:00Z"));
  EXPECT_TRUE(client().synchronize_actor_account(desktop::ActorAccountSyncAssertion{}));
  EXPECT_FALSE(client().describe_caller());
}

TEST_F(ClientFixture, RecordsComeBackAsRead) {
  LocalApplicationIdentity caller{"linux", "com.example.app", "inst-1", "signer"};
  // The answer is produced from the record by the same field table that describes it, so equality
  // below shows that no field is lost or swapped on the way back.
  answer_with(response("caller", json::to_value(kLocalApplicationIdentity, caller)));
  auto got = client().describe_caller();
  ASSERT_TRUE(got) << got.error().sentence();
  EXPECT_EQ(*got, caller);
}

// Having no accounts is a success with an empty list, distinct from the failure that a wrong kind
// gives.
TEST_F(ClientFixture, AnEmptyAccountListIsAnEmptyList) {
  answer_with(response("accounts", Value(Value::Array{})));
  auto got = client().list_accounts();
  ASSERT_TRUE(got) << got.error().sentence();
  EXPECT_TRUE(got->empty());
}

// The inbound secret sits one level down, in an object where the record holds a string. Expecting
// the secret sentence, not a type error, shows that the screen runs before the record is read.
TEST_F(ClientFixture, SecretsAreStoppedBothWays) {
  answer_with(response("caller", Value(Value::Object{{"platform", "linux"},
                                                     {"applicationId", "a"},
                                                     {"appInstanceId", "b"},
                                                     {"signerIdentity", Value(Value::Object{{"privateKey", "x"}})}})));
  auto inbound = client().describe_caller();
  ASSERT_FALSE(inbound);
  EXPECT_EQ(sentence(inbound.error()), "secret-bearing data is forbidden at the desktop broker boundary");
  // Taken after the inbound call, so any growth later would come from the outbound request.
  const auto seen = fake_->requests().size();

  BootstrapDelivery delivery;
  // The forbidden key is nested and written with capitals and an underscore, so the screen must
  // search in depth and see through such spellings.
  delivery.actorGrant = Value(Value::Object{{"nested", Value(Value::Object{{"Pass_Phrase", "x"}})}});
  auto outbound = send_account_service_request(client(), RecordBootstrapDelivery{"lr", delivery});
  ASSERT_FALSE(outbound);
  EXPECT_EQ(sentence(outbound.error()), "secret-bearing data is forbidden at the desktop broker boundary");
  EXPECT_EQ(fake_->requests().size(), seen);  // nothing reached the pipe
}

// A code sent by the service is kept at the end of the sentence, after the general failure prefix
// and the words saying that the service rejected the request.
TEST_F(ClientFixture, FailuresCarryTheirSentences) {
  serve([](const testing::FakeRequest& r) { return testing::FakeAnswer::frame(testing::reply_with_error(r, "vault_busy")); });
  auto rejected = client().list_accounts();
  ASSERT_FALSE(rejected);
  EXPECT_EQ(sentence(rejected.error()),
            "desktop account service request failed: account-service rejected the request: vault_busy");
}

// An answer that cannot be read at all has its own prefix, different from the sentence for a
// readable answer of the wrong kind.
TEST_F(ClientFixture, UnreadableAnswersAreInvalidContracts) {
  auto current = std::make_shared<Value>();
  serve([current](const testing::FakeRequest& r) {
    return testing::FakeAnswer::frame(testing::reply_with_response(r, *current));
  });
  struct Row {
    Value answer;
    // Empty means that only the prefix is checked, for rows whose detailed wording is not pinned.
    std::string text;
  };
  // The rows go from the outside inwards: an unknown kind, a missing payload, a payload of the
  // wrong type, and then answers that are not objects. The last row gives the caller record as an
  // array of three values, one fewer than its four fields, and is refused as well.
  const std::vector<Row> rows = {
      {response("nope", Value(1)),
       "unknown variant `nope`, expected one of `protocol`, `accounts`, `caller`, `first_native_keystead_host_presence`, "
       "`keystead_host_presence_enrollment_descriptor`, `keystead_host_presence_enrollment_preparation`, "
       "`fresh_identity_credential_slot`, `bootstrap_request`, `bootstrap_requests`, `bootstrap_disposition`, "
       "`bootstrap_delivery`, `updated`"},
      {Value(Value::Object{{"result", "caller"}}), "missing field `payload`"},
      // Other members are passed over; the payload still has to be the kind's record.
      {Value(Value::Object{{"result", "caller"}, {"payload", Value(1)}, {"extra", Value(1)}}),
       "invalid type: integer `1`, expected struct LocalApplicationIdentity"},
      {Value("caller"), "invalid type: string \"caller\", expected adjacently tagged enum AccountServiceResponse"},
      {Value(Value::Array{Value("updated")}), "invalid length 1, expected adjacently tagged enum AccountServiceResponse"},
      {response("accounts", Value(Value::Object{})), ""},
      {response("caller", Value(Value::Array{Value("linux"), Value("a"), Value("b")})), ""},
  };
  for (const auto& row : rows) {
    *current = row.answer;
    // Some rows answer with the "caller" kind although accounts are asked for. They still fail as
    // invalid contracts, because reading the payload comes before comparing the kind with the
    // operation.
    auto got = client().list_accounts();
    ASSERT_FALSE(got);
    const std::string prefix = "actor-hub returned an invalid public contract: ";
    EXPECT_TRUE(sentence(got.error()).starts_with(prefix)) << sentence(got.error());
    if (!row.text.empty()) {
      EXPECT_EQ(sentence(got.error()), prefix + row.text);
    }
  }
  // The array form of the response reads like the object form.
  *current = Value(Value::Array{Value("accounts"), Value(Value::Array{})});
  // An array holds the kind first and the payload second, so this is an accounts answer with an
  // empty list.
  EXPECT_TRUE(client().list_accounts());
  *current = Value(Value::Array{Value("updated"), Value()});
  // The kind without data takes null as its second element; the one-element array in the rows
  // above was refused for its length.
  EXPECT_TRUE(client().reject_bootstrap("a", "b"));
}

// Takes the state, the code and the presence of an assertion separately, so rows can combine them
// in ways that contradict each other.
FirstNativeKeysteadHostPresenceOutcome outcome(std::string state, std::string code, bool with_assertion) {
  FirstNativeKeysteadHostPresenceOutcome o;
  o.contract = std::string(kHostPresenceOutcomeContract);
  o.state = std::move(state);
  o.code = std::move(code);
  if (with_assertion) {
    // The optional must be given a value before the next line writes through it. Only the contract
    // is filled in, as a mark to recognise the assertion by.
    o.assertion = FirstNativeKeysteadHostUserPresenceAssertion{};
    o.assertion->contract = "assertion-contract";
  }
  return o;
}

TEST_F(ClientFixture, HostPresenceOutcomes) {
  auto current = std::make_shared<Value>();
  serve([current](const testing::FakeRequest& r) {
    return testing::FakeAnswer::frame(testing::reply_with_response(r, *current));
  });
  const std::string asserted = "first_native_keystead_host_presence_asserted";
  struct Row {
    FirstNativeKeysteadHostPresenceOutcome outcome;
    // Holds the whole expected sentence, so a row also tells the unavailable outcome, which passes
    // its code on, from an outcome that is refused outright.
    std::string failure;  // empty: the assertion is returned
  };
  // Everything except the contract is right, so the contract check alone must refuse this outcome.
  auto wrong_contract = outcome("asserted", asserted, true);
  wrong_contract.contract = "other";
  // An asserted outcome needs both the fixed code and an assertion. An unavailable one must carry
  // no assertion, and its code is shown only if well formed: a capital letter, an empty code or
  // 129 characters gives the unexpected-response sentence instead. Any other state, such as
  // "pending", is refused.
  const std::vector<Row> rows = {
      {outcome("asserted", asserted, true), ""},
      {outcome("asserted", asserted, false), kUnexpected},
      {outcome("asserted", "other", true), kUnexpected},
      {wrong_contract, kUnexpected},
      {outcome("unavailable", "no_presence_device", false),
       "first native Keystead host user presence is unavailable: no_presence_device"},
      {outcome("unavailable", "No_presence", false), kUnexpected},
      {outcome("unavailable", std::string(129, 'a'), false), kUnexpected},
      {outcome("unavailable", "", false), kUnexpected},
      {outcome("unavailable", "no_presence", true), kUnexpected},
      {outcome("pending", "x", false), kUnexpected},
  };
  for (const auto& row : rows) {
    *current = response("first_native_keystead_host_presence",
                        json::to_value(kFirstNativeKeysteadHostPresenceOutcome, row.outcome));
    // Binding the returned client to a const reference keeps it alive until the end of this
    // iteration, so the call on the next line is valid. It also checks that the client can be used
    // through the provider interface.
    const FirstNativeKeysteadHostPresenceProvider& provider = client();
    auto got = provider.first_native_keystead_host_presence(FirstNativeKeysteadHostPresenceRequest{});
    if (row.failure.empty()) {
      ASSERT_TRUE(got) << got.error().sentence();
      // The mark set by outcome() shows that the caller gets the inner assertion, not the outcome
      // around it.
      EXPECT_EQ(got->contract, "assertion-contract");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(sentence(got.error()), row.failure);
    }
  }
}

// A valid slot with nothing pending and no completed closure: the three empty strings mean absent.
// Its update time, the start of 2026-01-01, is the point from which the pending rows measure
// expiry.
FreshIdentityCredentialSlotRecord slot() {
  return {std::string(kFreshIdentitySlotContract), "phys-1", "active-1", "", "", "", "2026-01-01T00:00:00Z"};
}

// A pending candidate and its expiry must come together or not at all, and the expiry must be
// later than the update by no more than seven days.
TEST(FreshIdentitySlot, ValidationRules) {
  struct Row {
    const char* name;
    std::function<void(FreshIdentityCredentialSlotRecord&)> change;
    bool valid;
  };
  // The accepted form is "fic_" and 48 lower-case characters, 52 in all. The short row drops the
  // first character, which breaks the prefix as well as the length.
  const std::string closure = "fic_" + std::string(48, 'a');
  const std::vector<Row> rows = {
      {"plain", [](auto&) {}, true},
      {"contract", [](auto& s) { s.contract = "other"; }, false},
      {"short physical", [](auto& s) { s.physicalAppInstanceId = "ab"; }, false},
      {"active starts with symbol", [](auto& s) { s.activeAppInstanceId = "_abc"; }, false},
      {"active with all symbols", [](auto& s) { s.activeAppInstanceId = "a+-.:@_b"; }, true},
      {"active too long", [](auto& s) { s.activeAppInstanceId = std::string(193, 'a'); }, false},
      {"bad updatedAt", [](auto& s) { s.updatedAt = "yesterday"; }, false},
      {"pending without expiry", [](auto& s) { s.pendingCandidateAppInstanceId = "cand-1"; }, false},
      {"expiry without pending", [](auto& s) { s.pendingExpiresAt = "2026-01-02T00:00:00Z"; }, false},
      {"pending",
       [](auto& s) {
         s.pendingCandidateAppInstanceId = "cand-1";
         // Exactly seven days after the update, the longest accepted time; the next row is one
         // second over and is refused.
         s.pendingExpiresAt = "2026-01-08T00:00:00Z";
       },
       true},
      {"pending a second too long",
       [](auto& s) {
         s.pendingCandidateAppInstanceId = "cand-1";
         s.pendingExpiresAt = "2026-01-08T00:00:01Z";
       },
       false},
      {"pending expires at update",
       [](auto& s) {
         s.pendingCandidateAppInstanceId = "cand-1";
         // Equal to the update time, so the candidate would have no lifetime; the expiry must be
         // strictly later.
         s.pendingExpiresAt = "2026-01-01T00:00:00Z";
       },
       false},
      {"pending is active",
       [](auto& s) {
         // The candidate has to differ from the active instance, even when its expiry is within
         // range.
         s.pendingCandidateAppInstanceId = "active-1";
         s.pendingExpiresAt = "2026-01-02T00:00:00Z";
       },
       false},
      {"closure", [&](auto& s) { s.completedClosureOperationId = closure; }, true},
      {"closure upper", [&](auto& s) { s.completedClosureOperationId = "fic_" + std::string(48, 'A'); }, false},
      {"closure short", [&](auto& s) { s.completedClosureOperationId = closure.substr(1); }, false},
  };
  for (const auto& row : rows) {
    // Each row changes a fresh copy, so the order of the rows does not matter.
    auto s = slot();
    row.change(s);
    EXPECT_EQ(validate_fresh_identity_credential_slot(s), row.valid) << row.name;
  }
}

// The client applies the slot rules to what the service returns, so a record that reads correctly
// can still be refused.
TEST_F(ClientFixture, SlotOperationsReturnOnlyValidSlots) {
  auto good = slot();
  auto bad = slot();
  bad.updatedAt = "not a time";
  auto current = std::make_shared<Value>(response("fresh_identity_credential_slot",
                                                  json::to_value(kFreshIdentityCredentialSlotRecord, good)));
  serve([current](const testing::FakeRequest& r) {
    return testing::FakeAnswer::frame(testing::reply_with_response(r, *current));
  });
  auto described = client().describe_fresh_identity_credential_slot("2026-01-01T00:00:00Z");
  ASSERT_TRUE(described) << described.error().sentence();
  EXPECT_EQ(*described, good);
  *current = response("fresh_identity_credential_slot", json::to_value(kFreshIdentityCredentialSlotRecord, bad));
  // The one-letter arguments are not what fails here: the expected sentence blames the slot that
  // the service returned, whose update time is no time. A different operation from the first call
  // shows that both check their answer.
  auto refused = client().activate_fresh_identity_credential_slot("a", "b", "c", "d");
  ASSERT_FALSE(refused);
  EXPECT_EQ(sentence(refused.error()),
            "desktop account service request failed: Account Service returned an invalid fresh identity credential slot");
}

// Settings are checked by form alone: "/opt/service" only has to be an absolute path. The accepted
// case has an upper-case digest and a hyphen in the nonce, while a slash in the nonce is refused.
TEST(ClientSettings, ValidationRefusesMalformedSettings) {
  const std::string pipe = std::string(kClientPipePrefix) + std::string(32, 'a');
  const std::string sha(64, 'A');
  EXPECT_TRUE(validate_account_service_client(pipe, "id", "/opt/service", sha, "nonce-1"));
  const std::string policy = "account-service Windows identity policy is invalid";
  // The five strings are in the order of the function's arguments: pipe, identity, executable,
  // digest, nonce. The limits are probed from just outside, with 63 digest characters, a "g" that
  // is not hex, and 129 nonce characters.
  const std::vector<std::array<std::string, 5>> bad = {
      {std::string(kClientPipePrefix).substr(1), "id", "/opt/service", sha, "n"},
      {"\\\\.\\pipe\\quillmarsh-device-account-v2-" + std::string(32, 'a'), "id", "/opt/service", sha, "n"},
      {pipe, "", "/opt/service", sha, "n"},
      {pipe, "id", "opt/service", sha, "n"},
      {pipe, "id", "/opt/service", std::string(63, 'a'), "n"},
      {pipe, "id", "/opt/service", std::string(63, 'a') + "g", "n"},
      {pipe, "id", "/opt/service", sha, ""},
      {pipe, "id", "/opt/service", sha, std::string(129, 'n')},
      {pipe, "id", "/opt/service", sha, "nonce/1"},
  };
  for (const auto& b : bad) {
    auto c = validate_account_service_client(b[0], b[1], b[2], b[3], b[4]);
    ASSERT_FALSE(c);
    // All malformed settings share one sentence, so the failure does not tell which of them was
    // wrong.
    EXPECT_EQ(c.error(), policy);
  }
}

}  // namespace
}  // namespace quillmarsh::account_service
