// The contact input rules: bounded identifiers, scopes, origins, proof keys
// and the distinctness of a list's points.

#include "core/contacts/contact_input_rules.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quillmarsh::contacts {
namespace {

// Standard base64 writes 32 bytes as 44 characters, 43 of data and one '='. The two keys differ,
// so that a list can hold both points without breaking the rule that keys are distinct.
const std::string kKeyA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const std::string kKeyB = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";

TEST(BoundedContactId, CountsBytesAndRefusesControlAndWhiteSpace) {
  struct Case {
    std::string text;
    std::size_t max;
    bool ok;
  };
  // The bound is inclusive and counts UTF-8 bytes: 126 letters and a two-byte accented one make
  // 128 and pass, while 127 and the same letter make 129 and fail. The no-break space row splits
  // its literal before 'b' because a hex escape takes in every hex digit that follows it, and 'b'
  // is one.
  const Case cases[] = {
      {std::string(128, 'a'), 128, true},
      {std::string(129, 'a'), 128, false},
      {"", 128, false},
      {std::string(127, 'a') + "\xC3\xA9", 128, false},  // the accented letter counts two bytes
      {std::string(126, 'a') + "\xC3\xA9", 128, true},
      {"a b", 128, false},
      {"a\tb", 128, false},
      {"a\x7F", 128, false},
      {"a\xC2\x85", 128, false},      // U+0085
      {"a\xC2\xA0" "b", 128, false},  // no-break space
      {"a\xE3\x80\x80", 128, false},  // ideographic space
      {"a\xE2\x80\xA8", 128, false},  // line separator
      {"caf\xC3\xA9-\xE6\x97\xA5", 128, true},
      {"a\xFF", 128, false},  // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_bounded_contact_id(c.text, c.max), c.ok);
  }
  // The bool form gives no reason; this form carries the sentence that the scope and point checks
  // below also report for a bad identifier.
  EXPECT_EQ(require_bounded_contact_id("", 3).error().message, kBoundedIdRequired);
}

TEST(ContactScopeRule, KindDecidesTheContext) {
  struct Case {
    ContactScope scope;
    std::string subject;
    std::string_view error;  // empty: passes
  };
  // Kind and context must agree: public has no context, context and relationship need one, and the
  // kind is matched with its case, so "Public" fails. A context that is present but empty is a bad
  // identifier, not a missing context, hence the other sentence.
  const Case cases[] = {
      {{"public", "fam", "lane", std::nullopt}, "subject", ""},
      {{"context", "fam", "lane", "ctx"}, "subject", ""},
      {{"relationship", "fam", "lane", "ctx"}, "subject", ""},
      {{"public", "fam", "lane", "ctx"}, "subject", kInvalidContactScope},
      {{"Public", "fam", "lane", std::nullopt}, "subject", kInvalidContactScope},
      {{"context", "fam", "lane", std::nullopt}, "subject", kInvalidContactScope},
      {{"other", "fam", "lane", std::nullopt}, "subject", kInvalidContactScope},
      {{"context", "fam", "lane", ""}, "subject", kBoundedIdRequired},
      {{"public", "fam", "lane", std::nullopt}, std::string(129, 's'), kBoundedIdRequired},
      {{"public", std::string(257, 'f'), "lane", std::nullopt}, "subject", kBoundedIdRequired},
      {{"public", "fam", "la ne", std::nullopt}, "subject", kBoundedIdRequired},
      // The identifiers are checked before the kind.
      {{"Public", "", "lane", std::nullopt}, "subject", kBoundedIdRequired},
  };
  for (const auto& c : cases) {
    // The subject is cut to ten bytes so that the 129-byte row doesn't flood the trace.
    SCOPED_TRACE(c.scope.kind + "/" + c.subject.substr(0, 10));
    auto checked = validate_contact_subject_scope(c.subject, c.scope);
    if (c.error.empty()) {
      EXPECT_TRUE(checked);
    } else {
      // An assertion, not an expectation: the next line reads the error, which a passing result
      // doesn't have. It ends the whole test, so later rows don't run.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, c.error);
    }
  }
}

TEST(ContactOrigin, OnlyTheExactOriginOfAPublicDomain) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The text must already be in its one accepted spelling; nothing is normalised. Port 443 is the
  // https default and so must be left out, while 8443 may stand. The 64-letter label is one over
  // the DNS limit of 63.
  const Case cases[] = {
      {"https://contact.example", true},
      {"https://contact.example:8443", true},
      {"https://a-b.c0.example", true},
      {"https://contact.example/", false},
      {"https://Contact.example", false},
      {"https://contact.example:443", false},
      {"http://contact.example", false},
      {"https://192.0.2.1", false},
      {"https://[2001:db8::1]", false},
      {"https://localhost", false},
      {"https://contact.localhost", false},
      {"https://printer.local", false},
      {"https://svc.internal", false},
      {"https://example", false},
      {"https://u@contact.example", false},
      {"https://contact.example?q", false},
      {"https://contact.example#f", false},
      {"https://contact.example/path", false},
      {"https://-a.example", false},
      {"https://a_b.example", false},
      {"https://" + std::string(64, 'a') + ".example", false},
      {"https://contact.example.", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_canonical_contact_origin(c.text), c.ok);
  }
}

TEST(ContactPoints, ListRulesInOrder) {
  // Both points name the same actor, so the passing "two" row also shows that a shared actor
  // reference isn't a duplicate.
  const ContactPointInput good{"p1", "actor-1", "https://one.example", kKeyA};
  const ContactPointInput other{"p2", "actor-1", "https://two.example", kKeyB};
  struct Case {
    const char* name;
    std::vector<ContactPointInput> points;
    std::string_view error;
  };
  // Nine copies of one point break both the count and the distinctness rule; the expected sentence
  // shows that the count is checked first.
  const std::vector<ContactPointInput> nine(9, good);
  // Each "same" row repeats just one of id, origin and key, so each rule is tried alone. In the
  // "unused bits set" row, 43 base64 characters hold 258 bits, two more than 32 bytes need; ending
  // in 'B' instead of 'A' sets one of the two.
  const Case cases[] = {
      {"one", {good}, ""},
      {"two", {good, other}, ""},
      {"none", {}, kOneToEightPoints},
      {"nine", nine, kOneToEightPoints},
      {"bad id", {{"p 1", "a", "https://one.example", kKeyA}}, kBoundedIdRequired},
      {"bad actor ref", {{"p1", std::string(257, 'a'), "https://one.example", kKeyA}}, kBoundedIdRequired},
      {"trailing slash", {{"p1", "a", "https://one.example/", kKeyA}}, kCanonicalOriginRequired},
      {"unpadded key", {{"p1", "a", "https://one.example", kKeyA.substr(0, 43)}}, kProofKeyRequired},
      {"unused bits set", {{"p1", "a", "https://one.example", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB="}},
       kProofKeyRequired},
      {"short key", {{"p1", "a", "https://one.example", "AAAA"}}, kProofKeyRequired},
      {"same origin", {good, {"p2", "a", "https://one.example", kKeyB}}, kPointsNotDistinct},
      {"same id", {good, {"p1", "a", "https://two.example", kKeyB}}, kPointsNotDistinct},
      {"same key", {good, {"p2", "a", "https://two.example", kKeyA}}, kPointsNotDistinct},
      // The first fault ends the check.
      {"first fault wins", {{"p1", "a", "http://one.example", kKeyA}, {"p 2", "a", "x", "y"}},
       kCanonicalOriginRequired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = validate_contact_points(c.points);
    if (c.error.empty()) {
      EXPECT_TRUE(checked);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace quillmarsh::contacts
