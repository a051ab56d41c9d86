// The route binding and completion evidence of a completed authority
// transition: their write-once storage, every check on them, the Actor a
// session resolves to, and the evidence file.

#include "core/recovery/authority_transition_route.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

#include "base/json/record.hpp"
#include "core/tests/recovery/recovery_test_support.hpp"

namespace quillmarsh::recovery {
namespace {

using namespace testing;

// Gives the raw text of the entry named prefix, colon, kInstance. A read that finds nothing gives
// an empty string, so the tests compare with "" to show that no entry was written or that it is
// gone. An entry holding an empty text would look the same.
std::string stored(const custody::CredentialStore& store, std::string_view prefix) {
  auto read = custody::read_stored_credential(store, kRouteServiceName, std::string(prefix) + ":" + std::string(kInstance));
  if (!read.found()) return {};
  // Pointer and length together copy the bytes out before read is destroyed, zero bytes included.
  return {reinterpret_cast<const char*>(read.bytes().data()), read.bytes().size()};
}

// Writes the entry directly, past the write-once rule and the checks of the retain functions, so a
// test can plant text that retaining would refuse. It returns void because ASSERT_TRUE needs that;
// a failure ends this helper but not the calling test.
void put(const custody::CredentialStore& store, std::string_view prefix, std::string_view text) {
  ASSERT_TRUE(custody::write_stored_credential(
      store, kRouteServiceName, std::string(prefix) + ":" + std::string(kInstance),
      SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))));
}

// The binding that old_session() and expectation() should produce: the old Actor's side comes from
// the session, the new one's from the expectation. The members are filled by position, so the
// order here must stay that of the struct.
AuthorityTransitionRouteBinding route() {
  const auto s = old_session();
  const auto e = expectation();
  return {std::string(kAuthorityTransitionRouteContract), s.principalId, s.accountSpaceId, s.applicationId,
          s.appInstanceId, s.actorBaseUrl, s.actorRegistrationId, e.newActorBaseUrl, e.newActorRegistrationId,
          e.newActorRuntimeId, e.requestDigest};
}

// Each row changes one member of a route that is valid as built. The first row proves that
// starting point, so a refusal further down comes from the row's own change.
TEST(AuthorityTransitionRoute, ValidityOfEveryMember) {
  using R = AuthorityTransitionRouteBinding;
  const struct {
    const char* what;
    std::function<void(R&)> change;
    bool valid;
  } rows[] = {
      {"as built", [](R&) {}, true},
      {"other contract", [](R& r) { r.contract += "x"; }, false},
      {"empty principal", [](R& r) { r.principalId.clear(); }, false},
      {"empty account space", [](R& r) { r.accountSpaceId.clear(); }, false},
      {"another application", [](R& r) { r.applicationId = "com.other.app"; }, false},
      {"empty app instance", [](R& r) { r.appInstanceId.clear(); }, false},
      {"same origins", [](R& r) { r.newActorOrigin = r.oldActorOrigin; }, false},
      {"origin with a slash", [](R& r) { r.newActorOrigin += "/"; }, false},
      {"origin with the default port", [](R& r) { r.newActorOrigin = "https://actor-two.example:443"; }, false},
      {"http elsewhere than loopback", [](R& r) { r.newActorOrigin = "http://actor-two.example"; }, false},
      {"http on loopback", [](R& r) { r.newActorOrigin = "http://127.0.0.1:8080"; }, true},
      {"empty old registration", [](R& r) { r.oldActorRegistrationId.clear(); }, false},
      {"empty new registration", [](R& r) { r.newActorRegistrationId.clear(); }, false},
      {"empty runtime", [](R& r) { r.newActorRuntimeId.clear(); }, false},
      {"digest in capitals", [](R& r) { r.requestDigest = "sha256:" + std::string(64, 'B'); }, false},
  };
  for (const auto& row : rows) {
    // Built anew for each row, so that one change does not carry over into the next.
    auto r = route();
    row.change(r);
    EXPECT_EQ(is_valid_authority_transition_route(r), row.valid) << row.what;
  }
}

// The length bounds are 1 and 256: 256 letters pass, 257 letters and the empty string do not. The
// marks + - . : @ _ are accepted, a slash or a blank is not.
TEST(AuthorityTransitionRoute, AppInstanceScope) {
  EXPECT_TRUE(is_valid_transition_scope(std::string(256, 'a')));
  EXPECT_TRUE(is_valid_transition_scope("a+b-c.d:e@f_g"));
  for (const std::string& bad : {std::string(257, 'a'), std::string("a/b"), std::string("a b"), std::string()}) {
    EXPECT_FALSE(is_valid_transition_scope(bad)) << bad;
    // The store is empty, and a valid scope without an entry loads as a success, so the error
    // asserted here comes from the scope itself.
    auto store = memory_store();
    auto loaded = load_authority_transition_route(store, bad);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, kScopeInvalid);
  }
}

// Follows one entry from absent to retained, retained again, contested by another route and read
// back. The order matters: the later steps compare with the text that the first retain left.
TEST(AuthorityTransitionRoute, RetainedOnceAndReadBack) {
  auto store = memory_store();
  auto none = load_authority_transition_route(store, kInstance);
  // The result has two layers. The outer one tells whether loading worked, the inner optional
  // whether there is an entry, so an absent route is a success with no value.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // Without a route the answer is a plain false, not an error, even for the session that matches
  // further down.
  EXPECT_EQ(completed_authority_transition_route_matches(store, new_session()).value(), false);

  ASSERT_TRUE(retain_authority_transition_route(store, expectation(), old_session()));
  const std::string first = stored(store, kRouteEntryPrefix);
  // The stored bytes are exactly the record's written text, in the declared order of its members.
  EXPECT_EQ(first, json::write_text(kAuthorityTransitionRouteBinding, route()));
  // The same route again succeeds and writes nothing new.
  ASSERT_TRUE(retain_authority_transition_route(store, expectation(), old_session()));
  // A route that differs in one character is refused; the first stays.
  auto other = expectation();
  // The expectation's own runtime is runtime-2, so the two routes differ in this last character
  // and nowhere else.
  other.newActorRuntimeId = "runtime-3";
  auto refused = retain_authority_transition_route(store, other, old_session());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kAnotherRouteRetained);
  EXPECT_EQ(stored(store, kRouteEntryPrefix), first);

  auto loaded = load_authority_transition_route(store, kInstance);
  ASSERT_TRUE(loaded && loaded->has_value());
  // The first star opens the result and the second the optional; the assertion above makes both
  // valid.
  EXPECT_EQ(**loaded, route());
  // Only the replacement session is covered by the route.
  EXPECT_EQ(completed_authority_transition_route_matches(store, new_session()).value(), true);
  // The old session supplied half of the route and still does not match, because the match is with
  // the new Actor's side.
  EXPECT_EQ(completed_authority_transition_route_matches(store, old_session()).value(), false);
}

// Retaining checks the route it builds before it writes, so neither refusal leaves an entry
// behind.
TEST(AuthorityTransitionRoute, RefusesRoutesTheSessionCannotMake) {
  auto store = memory_store();
  auto same = expectation();
  // The new Actor now equals the old one. That gives two equal origins, which the validity check
  // refuses.
  same.newActorBaseUrl = std::string(kOldActor);
  EXPECT_EQ(retain_authority_transition_route(store, same, old_session()).error().message, kValidatedRouteInvalid);
  auto foreign = old_session();
  foreign.applicationId = "com.other.app";
  EXPECT_EQ(retain_authority_transition_route(store, expectation(), foreign).error().message, kValidatedRouteInvalid);
  // One look covers both refusals. An entry left by either would stand in the way of the right
  // route later.
  EXPECT_EQ(stored(store, kRouteEntryPrefix), "");
}

// Loading checks the stored text again and does not rely on what retaining let through. Text that
// cannot be read as a route, or that breaks a route rule, is reported apart from a store that
// cannot be read at all.
TEST(AuthorityTransitionRoute, StoredRoutesThatAreNotRead) {
  // The extra member goes in at index 1, just behind the opening brace, and brings its own comma.
  // The text therefore stays valid JSON and is refused for the unknown key alone.
  const struct {
    const char* what;
    std::string text;
    std::string_view sentence;
  } rows[] = {
      {"equal origins",
       [] {
         // The lambda runs at once, so the row holds finished text. Writing does not check the
         // route, which is what makes an invalid one possible here.
         auto r = route();
         r.newActorOrigin = r.oldActorOrigin;
         return json::write_text(kAuthorityTransitionRouteBinding, r);
       }(),
       kRoutingInvalid},
      {"an extra member", json::write_text(kAuthorityTransitionRouteBinding, route()).insert(1, R"("extra":"x",)"),
       kRoutingInvalid},
      {"not JSON", "route", kRoutingInvalid},
  };
  for (const auto& row : rows) {
    auto store = memory_store();
    put(store, kRouteEntryPrefix, row.text);
    auto loaded = load_authority_transition_route(store, kInstance);
    ASSERT_FALSE(loaded) << row.what;
    EXPECT_EQ(loaded.error().message, row.sentence) << row.what;
  }
  // A separate store, since break_store makes it useless for the rows above. Retaining reports the
  // same sentence as loading.
  auto store = memory_store();
  break_store(store);
  EXPECT_EQ(load_authority_transition_route(store, kInstance).error().message, kRoutingUnavailable);
  EXPECT_EQ(retain_authority_transition_route(store, expectation(), old_session()).error().message, kRoutingUnavailable);
}

// Reading goes by member name, writing by declared order, and retaining by the stored bytes. The
// three together explain why the same route can load well and yet conflict.
TEST(AuthorityTransitionRoute, MembersInAnotherOrderAreWrittenInTheirOwn) {
  auto store = memory_store();
  const auto r = route();
  // requestDigest moves from the last place to the first. The values spelled out here, such as
  // inst-0001 and runtime-2, must equal those of route(), or the comparison after loading fails.
  const std::string shuffled = R"({"requestDigest":")" + r.requestDigest + R"(","contract":")" + r.contract +
                               R"(","principalId":"prn_0001","accountSpaceId":"as_0001","applicationId":")" +
                               r.applicationId + R"(","appInstanceId":"inst-0001","oldActorOrigin":")" +
                               r.oldActorOrigin + R"(","oldActorRegistrationId":"reg-0001","newActorOrigin":")" +
                               r.newActorOrigin + R"(","newActorRegistrationId":"reg-0002","newActorRuntimeId":"runtime-2"})";
  // Retaining would write the declared order, so the shuffled text has to go in through put.
  put(store, kRouteEntryPrefix, shuffled);
  auto loaded = load_authority_transition_route(store, kInstance);
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ(json::write_text(kAuthorityTransitionRouteBinding, **loaded),
            json::write_text(kAuthorityTransitionRouteBinding, r));
  // Stored in another order, the bytes differ: retaining the same route is a conflict.
  EXPECT_EQ(retain_authority_transition_route(store, expectation(), old_session()).error().message, kAnotherRouteRetained);
}

// Clearing takes the route that the caller believes is stored and removes the entry when it is
// that one. With nothing stored it succeeds as well, so a caller may repeat it.
TEST(AuthorityTransitionRoute, ClearedOnlyWhenItIsTheSameRoute) {
  auto store = memory_store();
  ASSERT_TRUE(retain_authority_transition_route(store, expectation(), old_session()));
  auto other = route();
  other.newActorRuntimeId = "runtime-3";
  EXPECT_EQ(clear_authority_transition_route(store, other).error().message, kAnotherRouteRetained);
  EXPECT_NE(stored(store, kRouteEntryPrefix), "");
  ASSERT_TRUE(clear_authority_transition_route(store, route()));
  EXPECT_EQ(stored(store, kRouteEntryPrefix), "");
  EXPECT_TRUE(clear_authority_transition_route(store, route()));
}

// The check gets the text and the application, with no key and no clock. It can judge the form,
// not who signed or whether the expiry has passed.
TEST(SessionRouteAttestation, FormOnly) {
  const std::string token = "tok_" + std::string(40, 'r');
  const std::string good = full_attestation(token);
  // Copies the good text and replaces the first occurrence of from. If from is absent, the
  // expectation fails and replace then throws std::out_of_range for npos, so a row cannot quietly
  // test the unchanged text.
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // The sample's signature is 84 letters A for 63 bytes plus AA== for the 64th. In AB== the B sets
  // a bit that belongs to no byte, a second spelling of the same bytes, and is refused. Turning
  // 1800000000 into 1900000000 makes issue and expiry equal, so expiry has to be later than issue.
  const struct {
    const char* what;
    std::string text;
    bool valid;
  } rows[] = {
      {"as issued", good, true},
      {"a seventh claim", with(R"("realmId":"realm-1")", R"("realmId":"realm-1","x":1)"), false},
      {"a fourth member", with(R"("version")", R"("x":1,"version")"), false},
      {"URL-safe signature", with(std::string(84, 'A') + "AA==", std::string(83, 'A') + "-AA=="), false},
      {"63-byte signature", with(std::string(84, 'A') + "AA==", std::string(84, 'A')), false},
      {"non-zero trailing bits", with(std::string(84, 'A') + "AA==", std::string(84, 'A') + "AB=="), false},
      {"issued equals expiry", with("1800000000", "1900000000"), false},
      {"issued 0", with("1800000000", "0"), false},
      {"expiry as text", with("1900000000", "\"1900000000\""), false},
      {"other application", with(std::string(kApp), "com.other.app"), false},
      {"bearer in capitals", with(crypto::to_hex(crypto::sha256(token)).substr(0, 8),
                                  "ABCDEF01"), false},
      {"issuer with a slash", with("key-1", "key/1"), false},
      {"other version", with("route-v1", "route-v2"), false},
      {"not JSON", "{", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(verify_session_route_attestation(row.text, kApp), row.valid) << row.what;
  }
}

// Evidence is judged by its own form, against the retained route and against the replacement
// session. Each row breaks one of these in evidence that passes as built, apart from the rows
// marked valid.
TEST(CompletionEvidence, EveryCheck) {
  using E = AuthorityTransitionCompletionEvidence;
  // Some refused values are well formed and fail by disagreement, such as runtime-3, reg-0003 and
  // prn_0002. An expiry of 7 June is later than the application on 1 June, but the session's own
  // is 8 June. An application time equal to the expiry is refused, so it must come strictly
  // before.
  const struct {
    const char* what;
    std::function<void(E&)> change;
    bool valid;
  } rows[] = {
      {"as built", [](E&) {}, true},
      {"contract", [](E& e) { e.contract += "x"; }, false},
      {"transition id of 128", [](E& e) { e.transitionId = std::string(128, 't'); }, true},
      {"transition id of 129", [](E& e) { e.transitionId = std::string(129, 't'); }, false},
      {"transition id with a slash", [](E& e) { e.transitionId = "../x"; }, false},
      {"request digest", [](E& e) { e.requestDigest = "sha256:" + std::string(64, 'd'); }, false},
      {"evidence digest of 63", [](E& e) { e.evidenceDigest.pop_back(); }, false},
      {"configuration digest bare", [](E& e) { e.configurationDigest = std::string(64, 'c'); }, false},
      {"promotion term 0", [](E& e) { e.promotionTerm = 0; }, false},
      {"log position 0", [](E& e) { e.committedLogPosition = 0; }, false},
      {"runtime", [](E& e) { e.newActorRuntimeId = "runtime-3"; }, false},
      {"registration", [](E& e) { e.newActorRegistrationId = "reg-0003"; }, false},
      {"source principal", [](E& e) { e.sourcePrincipalId = "prn_0002"; }, false},
      {"actor", [](E& e) { e.newActorBaseUrl += "/"; }, false},
      {"app instance", [](E& e) { e.appInstanceId = "inst-0002"; }, false},
      {"expiry equals application", [](E& e) { e.appliedAt = e.sessionExpiresAt; }, false},
      {"applied unreadable", [](E& e) { e.appliedAt = "then"; }, false},
      {"expiry not the session's", [](E& e) { e.sessionExpiresAt = "2029-06-07T00:00:00Z"; }, false},
      {"attestation", [](E& e) { e.routingAttestation = "{}"; }, false},
  };
  for (const auto& row : rows) {
    auto e = evidence();
    row.change(e);
    EXPECT_EQ(verify_completion_evidence(e, route(), new_session()), row.valid) << row.what;
  }
}

TEST(CompletionEvidence, RetainedOnceAndShownOnlyToTheReplacementSession) {
  auto store = memory_store();
  // Without the route nothing is kept.
  EXPECT_EQ(retain_completion_evidence(store, evidence(), new_session()).error().message, kCompletedRouteUnavailable);
  // The route has to be retained first, because the evidence is checked against it. The same call
  // just above was refused for want of it.
  ASSERT_TRUE(retain_authority_transition_route(store, expectation(), old_session()));
  auto broken = evidence();
  broken.promotionTerm = 0;
  EXPECT_EQ(retain_completion_evidence(store, broken, new_session()).error().message, kEvidenceInvalid);
  // Evidence that fails the check leaves no entry, so the valid evidence below can still be the
  // first one retained.
  EXPECT_EQ(stored(store, kEvidenceEntryPrefix), "");

  // The second, identical call succeeds like the first. Evidence with another log position is then
  // refused, so a retained entry is not replaced.
  ASSERT_TRUE(retain_completion_evidence(store, evidence(), new_session()));
  ASSERT_TRUE(retain_completion_evidence(store, evidence(), new_session()));
  auto different = evidence();
  different.committedLogPosition = 18;
  EXPECT_EQ(retain_completion_evidence(store, different, new_session()).error().message, kDifferentEvidence);

  auto shown = read_completion_evidence(store, new_session());
  ASSERT_TRUE(shown && shown->has_value());
  EXPECT_EQ(**shown, evidence());
  // The old session gets a success with no value, not an error, although evidence is stored.
  auto hidden = read_completion_evidence(store, old_session());
  ASSERT_TRUE(hidden);
  EXPECT_FALSE(hidden->has_value());

  // put replaces the valid entry with an object that lacks every member. Reading checks what it
  // finds and reports it as invalid, not as absent.
  put(store, kEvidenceEntryPrefix, "{}");
  EXPECT_EQ(read_completion_evidence(store, new_session()).error().message, kEvidenceInvalid);
}

// The exported file holds this text byte for byte. A change of indent, order or final line feed
// would make files exported earlier differ from the same evidence exported again.
TEST(CompletionEvidence, IndentedFormInTheRecordOrder) {
  const std::string text = indented_completion_evidence(evidence());
  EXPECT_TRUE(text.starts_with("{\n  \"contract\": \"quillmarsh.desktop.authority-transition-completion-evidence.v1\",\n"
                               "  \"transitionId\": \"tr-1\",\n"));
  EXPECT_NE(text.find("  \"appInstanceId\": \"inst-0001\",\n  \"appliedAt\": \"2029-06-01T00:00:00Z\",\n"
                      "  \"sessionExpiresAt\": \"2029-06-08T00:00:00Z\",\n  \"routingAttestation\": "),
            std::string::npos);
  // The attestation is the last member and a string, so the text ends with its quote, the closing
  // brace and a line feed.
  EXPECT_TRUE(text.ends_with("\"\n}\n"));
}

// Gives each test a home folder of its own, which the exporter receives as an argument, so no test
// sees another's files.
class EvidenceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/qm-evidence-XXXXXX";
    home_ = mkdtemp(pattern);
  }
  // remove_all deletes a symbolic link itself and does not follow it to its target.
  void TearDown() override { std::filesystem::remove_all(home_); }
  // Spelled out here and not taken from the exporter's answer, so a changed folder or file name
  // fails the tests. tr-1 is the transition id of evidence().
  std::string path() const {
    return home_ + "/Quillmarsh Recovery Evidence/quillmarsh-authority-transition-tr-1.json";
  }
  std::string home_;
};

TEST_F(EvidenceFile, WrittenOnceAndFoundIdenticalAfterwards) {
  auto first = write_recovery_evidence_file(evidence(), home_);
  ASSERT_TRUE(first) << first.error().message;
  const std::string content = indented_completion_evidence(evidence());
  EXPECT_EQ(first->filePath, path());
  // The count is in bytes and covers the whole text, its final line feed included.
  EXPECT_EQ(first->byteCount, content.size());
  EXPECT_EQ(first->transitionId, "tr-1");
  EXPECT_EQ(first->appliedAt, "2029-06-01T00:00:00Z");
  std::ifstream in(path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
  // The second export finds its own file with the same bytes and reports success again, with the
  // same count.
  auto second = write_recovery_evidence_file(evidence(), home_);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->byteCount, first->byteCount);
  // The path can be pasted in as it is because it has no character that JSON escapes. byteCount is
  // written as a number.
  EXPECT_EQ(json::write_text(kRecoveryEvidenceExport, *second),
            R"({"transitionId":"tr-1","filePath":")" + path() + R"(","byteCount":)" +
                std::to_string(content.size()) + R"(,"appliedAt":"2029-06-01T00:00:00Z"})");
}

TEST_F(EvidenceFile, ExistingPathsThatAreNotThisEvidence) {
  ASSERT_TRUE(write_recovery_evidence_file(evidence(), home_));
  // The temporary stream closes at the end of the statement, so the added blank is in the file
  // before the next export looks at it.
  std::ofstream(path(), std::ios::app) << " ";
  EXPECT_EQ(write_recovery_evidence_file(evidence(), home_).error().message, kExistingDiffers);

  std::filesystem::remove(path());
  std::filesystem::create_directory(path());
  EXPECT_EQ(write_recovery_evidence_file(evidence(), home_).error().message, kExistingUnsafe);

  std::filesystem::remove(path());
  const std::string target = home_ + "/elsewhere";
  // The target holds exactly the right evidence, so the refusal is for the link and not for the
  // content.
  std::ofstream(target) << indented_completion_evidence(evidence());
  std::filesystem::create_symlink(target, path());
  EXPECT_EQ(write_recovery_evidence_file(evidence(), home_).error().message, kExistingUnsafe);
  // A link with a dangling target is never followed to create a file either.
  std::filesystem::remove(target);
  EXPECT_EQ(write_recovery_evidence_file(evidence(), home_).error().message, kExistingUnsafe);
  // Opening the dangling link for writing could have created its target; its absence shows that
  // this did not happen.
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(EvidenceFile, WhatACutShortExportLeftIsCompletedAndOtherEvidenceStays) {
  // Evidence longer than a page, so that a cut can fall inside it.
  auto long_evidence = evidence();
  // The 6000 characters push the text well beyond 4096 bytes, the longest cut in the table.
  long_evidence.routingAttestation = std::string(6000, 'r');
  const std::string content = indented_completion_evidence(long_evidence);
  auto other_evidence = long_evidence;
  // Differs from the first evidence in the attestation alone. The first 4096 bytes already reach
  // into it, so even the cut form of this text is no prefix of the other.
  other_evidence.routingAttestation = std::string(6000, 's');
  const std::string other = indented_completion_evidence(other_evidence);
  struct Case {
    const char* name;
    std::optional<std::string> existing;  // none: no file at the name
    std::string_view written;             // empty: the export succeeds
    std::string read;                     // what the file holds afterwards
  };
  // An existing file that is a prefix of the new text counts as a cut export and is completed,
  // from the empty file up to 4096 bytes. Any other content is refused and stays as it was.
  const Case cases[] = {
      {"absent", std::nullopt, "", content},
      {"empty", std::string(), "", content},
      {"cut at 1 byte", content.substr(0, 1), "", content},
      {"cut at 4096 bytes", content.substr(0, 4096), "", content},
      {"other content", other, kExistingDiffers, other},
      {"other content, shorter", other.substr(0, 4096), kExistingDiffers, other.substr(0, 4096)},
      {"the same content", content, "", content},
  };
  const std::string folder = home_ + "/Quillmarsh Recovery Evidence";
  for (const auto& c : cases) {
    // Clears the previous row's file. For the absent row the folder is missing too, so the
    // exporter has to create it.
    std::filesystem::remove_all(folder);
    if (c.existing) {
      std::filesystem::create_directory(folder);
      std::ofstream(path(), std::ios::binary) << *c.existing;
    }
    auto written = write_recovery_evidence_file(long_evidence, home_);
    if (c.written.empty()) {
      ASSERT_TRUE(written) << c.name << ": " << written.error().message;
      EXPECT_EQ(written->filePath, path()) << c.name;
      EXPECT_EQ(written->byteCount, content.size()) << c.name;
    } else {
      ASSERT_FALSE(written) << c.name;
      EXPECT_EQ(written.error().message, c.written) << c.name;
    }
    std::ifstream in(path(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.read) << c.name;
    // One entry means that the export left no helper file beside the evidence, whether it
    // succeeded or was refused.
    const auto entries = std::distance(std::filesystem::directory_iterator(folder), {});
    EXPECT_EQ(entries, 1) << c.name;
  }
}

TEST_F(EvidenceFile, FolderAndNameFailures) {
  EXPECT_EQ(write_recovery_evidence_file(evidence(), std::nullopt).error().message, kNoEvidenceFolder);
  // A plain file now takes the folder's name, so the folder cannot be created.
  std::ofstream(home_ + "/Quillmarsh Recovery Evidence") << "a file";
  EXPECT_EQ(write_recovery_evidence_file(evidence(), home_).error().message, kEvidenceFolderFailed);
  auto hostile = evidence();
  // Used in a file name, this id would lead out of the folder. The plain file still blocks the
  // folder here, yet the answer is kEvidenceInvalid, so the evidence is checked before the folder
  // is touched.
  hostile.transitionId = "../../escape";
  EXPECT_EQ(write_recovery_evidence_file(hostile, home_).error().message, kEvidenceInvalid);
  auto large = evidence();
  // The other home does not have the blocking file, which leaves the size as the reason for the
  // refusal.
  large.routingAttestation = std::string(70'000, 'x');
  EXPECT_EQ(write_recovery_evidence_file(large, home_ + "/other").error().message, kEvidenceTooLarge);
}

// Colons are allowed in a transition id and go into the file name unchanged, with no replacement
// character.
TEST_F(EvidenceFile, TheFileIsNamedWithTheTransitionIdAsItIs) {
  auto colon = evidence();
  colon.transitionId = "tr:2:x";
  auto written = write_recovery_evidence_file(colon, home_);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(written->filePath, home_ + "/Quillmarsh Recovery Evidence/quillmarsh-authority-transition-tr:2:x.json");
  EXPECT_EQ(written->transitionId, "tr:2:x");
  EXPECT_TRUE(std::filesystem::is_regular_file(written->filePath));
}

// A session resolves to the installed Actor when it names that one, otherwise to the new Actor of
// a retained route that covers it, otherwise to an error.
TEST(SessionActorAuthority, InstalledTheRouteOrNothing) {
  auto store = memory_store();
  const Url installed = *Url::parse(std::string(kOldActor));
  // The installed Actor apart from a trailing "/": no route is read, even a
  // broken one.
  put(store, kRouteEntryPrefix, "broken");
  auto same = old_session();
  same.actorBaseUrl += "/";
  EXPECT_EQ(resolve_session_actor_authority(store, installed, same)->href(), installed.href());
  // The same broken entry does matter for a session on another Actor, which shows that the call
  // above succeeded without reading it.
  EXPECT_EQ(resolve_session_actor_authority(store, installed, new_session()).error().message, kRoutingInvalid);

  auto empty = memory_store();
  // With no route retained, the error says that another Actor is installed, not that the routing
  // is invalid.
  EXPECT_EQ(resolve_session_actor_authority(empty, installed, new_session()).error().message, kOtherInstalledActor);
  ASSERT_TRUE(retain_authority_transition_route(empty, expectation(), old_session()));
  auto routed = resolve_session_actor_authority(empty, installed, new_session());
  ASSERT_TRUE(routed) << routed.error().message;
  // The parsed URL has an empty path, which href() writes as "/", hence the added slash.
  EXPECT_EQ(routed->href(), std::string(kNewActor) + "/");
  // Another installed Actor, or a session the route does not cover.
  EXPECT_EQ(resolve_session_actor_authority(empty, *Url::parse("https://actor-three.example"), new_session()).error().message,
            kNotCovered);
  auto stranger = new_session();
  // This session names the new Actor but another registration, so a matching address alone is not
  // enough.
  stranger.actorRegistrationId = "reg-0009";
  EXPECT_EQ(resolve_session_actor_authority(empty, installed, stranger).error().message, kNotCovered);
}

}  // namespace
}  // namespace quillmarsh::recovery
