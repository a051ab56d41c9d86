// Reading and checking the security dependency inventory.

#include "core/security_inventory/security_dependency_inventory.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/record_check_documents.hpp"

namespace quillmarsh::security_inventory {
namespace {

using test_docs::parse;
using test_docs::with;
using test_docs::without;

// A complete owner whose fields agree with each other: both cardinalities are above none and both
// matching categories are listed, and expiresAt lies an hour after observedAt. The reading tests
// derive their documents from it by changing a key or two, so a change here moves the starting
// point of all of those. It stays raw text because the list test also splices it into a larger
// array.
constexpr std::string_view kOwnerText = R"({
  "ownerFamily": "userauth", "ownerLane": "primary", "evidenceStatus": "fresh_complete",
  "categories": ["active_credentials", "active_sessions"],
  "activeCredentialCardinality": "one", "activeSessionCardinality": "multiple",
  "observedAt": "2026-03-01T10:00:00Z", "expiresAt": "2026-03-01T11:00:00Z"})";

json::Value owner_value() { return parse(kOwnerText); }

// Wraps one owner in an otherwise complete inventory. The owner may be any JSON value, so tests
// can pass the array form or a broken shape. The default argument is evaluated afresh at each
// call, so no edit leaks from one case to the next. The flag stays true whatever the owner says,
// which the reader tolerates because it judges shape, not meaning.
json::Value dependency_inventory_value(json::Value owner = owner_value()) {
  json::Value inv = parse(R"({"contractFamily": "actor-security-dependency-inventory", "contractVersion": "1",
      "evidenceClass": "owner_signed_latest_snapshot", "items": [], "allOwnersFreshComplete": true})");
  // The text above must hold `items` as an array already, since the owner is appended to it in
  // place.
  inv.as_object()["items"].as_array().push_back(std::move(owner));
  return inv;
}

// Edits a fresh owner and wraps the result, so that a fault inside an owner is met on the way
// through the whole inventory reader and not by calling the owner reader directly.
json::Value with_owner(std::function<json::Value(json::Value)> edit) {
  return dependency_inventory_value(edit(owner_value()));
}

// The tail of the unknown-field message for an owner. The names stand in field order, the same
// order the array form uses, not sorted; a field added, renamed or moved in the reader has to be
// followed here, or each case that appends this text fails.
const std::string kOwnerKeys =
    "`ownerFamily`, `ownerLane`, `evidenceStatus`, `categories`, `activeCredentialCardinality`, "
    "`activeSessionCardinality`, `observedAt`, `expiresAt`";

TEST(SecurityDependencyInventoryReading, ReadsTheObjectForm) {
  auto inv = read_security_dependency_inventory_from_json_value(dependency_inventory_value());
  // An assertion that ends the test, because the lines below dereference `inv`. The size check
  // before `items[0]` is fatal for the same reason.
  ASSERT_TRUE(inv.has_value()) << inv.error().message;
  EXPECT_EQ(inv->contractFamily, "actor-security-dependency-inventory");
  EXPECT_EQ(inv->contractVersion, "1");
  EXPECT_TRUE(inv->allOwnersFreshComplete);
  ASSERT_EQ(inv->items.size(), 1u);
  const auto& owner = inv->items[0];
  EXPECT_EQ(owner.ownerFamily, "userauth");
  EXPECT_EQ(owner.categories, (std::vector<std::string>{"active_credentials", "active_sessions"}));
  EXPECT_EQ(owner.expiresAt, "2026-03-01T11:00:00Z");
}

// The reader settles types, keys and lengths only. Empty items and empty strings read without
// error here, although the check further down refuses an inventory with no owners. Anyone moving a
// rule about meaning into the reader would break these cases.
TEST(SecurityDependencyInventoryReading, AcceptedShapes) {
  struct Case {
    const char* what;
    json::Value doc;
  };
  // Both structs can also be written as plain arrays, matched by position: eight values for an
  // owner, five for an inventory. The owner given as an array has status missing while the wrapper
  // still claims that all owners are fresh, and it reads all the same.
  const Case cases[] = {
      {"empty items", with(dependency_inventory_value(), "items", "[]")},
      {"owner as an array of eight values",
       dependency_inventory_value(parse(R"(["userauth","primary","missing",[],"unknown","unknown","",""])"))},
      {"whole inventory as an array of five values",
       parse(R"(["actor-security-dependency-inventory","1","owner_signed_latest_snapshot",[],false])")},
      {"empty strings in every text field",
       with_owner([](json::Value o) {
         // Seven of the eight owner keys; `categories` is left out because it holds a list. The
         // third argument of `with` is JSON text, so the quotes inside the raw string are what
         // make it an empty string.
         for (const char* k : {"ownerFamily", "ownerLane", "evidenceStatus", "activeCredentialCardinality",
                               "activeSessionCardinality", "observedAt", "expiresAt"}) {
           o = with(std::move(o), k, R"("")");
         }
         return o;
       })},
  };
  for (const auto& c : cases) {
    auto got = read_security_dependency_inventory_from_json_value(c.doc);
    // The streamed part runs only if the expectation fails, so `error()` is touched only when
    // there is an error to show.
    EXPECT_TRUE(got.has_value()) << c.what << ": " << got.error().message;
  }
}

// The seven texts of this owner all differ, so two positions swapped in the array reader would
// make the comparison of the whole structs fail.
TEST(SecurityDependencyInventoryReading, ArrayFormReadsLikeTheObject) {
  auto from_object = read_security_dependency_owner_summary_from_json_value(owner_value());
  auto from_array = read_security_dependency_owner_summary_from_json_value(
      parse(R"(["userauth","primary","fresh_complete",["active_credentials","active_sessions"],"one","multiple",
               "2026-03-01T10:00:00Z","2026-03-01T11:00:00Z"])"));
  ASSERT_TRUE(from_object.has_value());
  ASSERT_TRUE(from_array.has_value());
  EXPECT_EQ(*from_object, *from_array);
}

// `ownerLane` stands twice and the later value wins without an error. This goes through a parsed
// value; the identity record in the actor client tests, read straight from text, refuses a
// repeated key.
TEST(SecurityDependencyInventoryReading, ARepeatedKeyKeepsItsLastValue) {
  auto got = read_security_dependency_owner_summary_from_json_value(parse(
      R"({"ownerFamily":"userauth","ownerLane":"first","ownerLane":"second","evidenceStatus":"missing",
          "categories":[],"activeCredentialCardinality":"unknown","activeSessionCardinality":"unknown",
          "observedAt":"","expiresAt":""})"));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->ownerLane, "second");
}

// The messages are compared whole, so the table also fixes which fault is reported when there are
// several. Keys present are judged in sorted order: with `categories` null, `zone` sorts later and
// the null is reported, while `alpha` sorts earlier and is reported itself. Missing fields come
// after that, in field order: with ownerFamily and expiresAt both gone, ownerFamily is named,
// though expiresAt sorts first.
TEST(SecurityDependencyInventoryReading, RefusedDocumentsWithTheirMessages) {
  struct Case {
    const char* what;
    json::Value doc;
    std::string message;
  };
  // Replacement values are JSON text: "1" gives the integer 1, while R"("true")" gives a string.
  // Arrays fail differently by direction: three values for the inventory name the five elements
  // needed, while six are refused as too many once the five fields are filled.
  const std::vector<Case> cases = {
      {"contractVersion as a number", with(dependency_inventory_value(), "contractVersion", "1"),
       "invalid type: integer `1`, expected a string"},
      {"flag as a string", with(dependency_inventory_value(), "allOwnersFreshComplete", R"("true")"),
       "invalid type: string \"true\", expected a boolean"},
      {"flag as null", with(dependency_inventory_value(), "allOwnersFreshComplete", "null"),
       "invalid type: null, expected a boolean"},
      {"items as an object", with(dependency_inventory_value(), "items", "{}"),
       "invalid type: map, expected a sequence"},
      {"an item as a string", with(dependency_inventory_value(), "items", R"(["x"])"),
       "invalid type: string \"x\", expected struct SecurityDependencyOwnerSummary"},
      {"the whole answer a string", parse(R"("inventory")"),
       "invalid type: string \"inventory\", expected struct SecurityDependencyInventory"},
      {"the whole answer null", parse("null"), "invalid type: null, expected struct SecurityDependencyInventory"},
      {"unknown key in the inventory", with(dependency_inventory_value(), "extra", "null"),
       "unknown field `extra`, expected one of `contractFamily`, `contractVersion`, `evidenceClass`, `items`, "
       "`allOwnersFreshComplete`"},
      {"inventory without items", without(dependency_inventory_value(), "items"), "missing field `items`"},
      {"inventory array of three", parse(R"(["a","1","c"])"),
       "invalid length 3, expected struct SecurityDependencyInventory with 5 elements"},
      {"inventory array of six", parse(R"(["a","1","c",[],true,1])"),
       "invalid length 6, expected fewer elements in array"},
      {"owner with an extra key", with_owner([](json::Value o) { return with(std::move(o), "zone", R"("x")"); }),
       "unknown field `zone`, expected one of " + kOwnerKeys},
      {"owner missing ownerFamily and expiresAt",
       with_owner([](json::Value o) { return without(without(std::move(o), "ownerFamily"), "expiresAt"); }),
       "missing field `ownerFamily`"},
      {"owner without observedAt", with_owner([](json::Value o) { return without(std::move(o), "observedAt"); }),
       "missing field `observedAt`"},
      {"unknown key is judged before a missing one",
       with_owner([](json::Value o) { return with(without(std::move(o), "ownerLane"), "zone", "1"); }),
       "unknown field `zone`, expected one of " + kOwnerKeys},
      {"a bad key that sorts first is reported first (zone)",
       with_owner([](json::Value o) { return with(with(std::move(o), "categories", "null"), "zone", "1"); }),
       "invalid type: null, expected a sequence"},
      {"a bad key that sorts first is reported first (alpha)",
       with_owner([](json::Value o) { return with(with(std::move(o), "categories", "null"), "alpha", "1"); }),
       "unknown field `alpha`, expected one of " + kOwnerKeys},
      {"a key differing only in case",
       with_owner([](json::Value o) { return with(std::move(o), "OwnerFamily", R"("userauth")"); }),
       "unknown field `OwnerFamily`, expected one of " + kOwnerKeys},
      {"a category that is a number",
       with_owner([](json::Value o) { return with(std::move(o), "categories", "[1]"); }),
       "invalid type: integer `1`, expected a string"},
      {"a text field that is a boolean",
       with_owner([](json::Value o) { return with(std::move(o), "evidenceStatus", "true"); }),
       "invalid type: boolean `true`, expected a string"},
      {"owner array of seven", dependency_inventory_value(parse(R"(["a","b","c",[],"d","e","f"])")),
       "invalid length 7, expected struct SecurityDependencyOwnerSummary with 8 elements"},
  };
  for (const auto& c : cases) {
    auto got = read_security_dependency_inventory_from_json_value(c.doc);
    // Fatal, since the next lines read `error()`, which exists only on failure.
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().message, c.message) << c.what;
    // The reader works on a value that has already been parsed, so its errors have no line or
    // column to give.
    EXPECT_FALSE(got.error().has_position()) << c.what;
  }
}

// The third element has the wrong type for `ownerLane` and also lacks the other seven keys. The
// type error is what comes back, because present keys are judged before missing ones, and the
// message carries no index for the element. One bad element fails the whole list; an empty list is
// fine.
TEST(SecurityDependencyInventoryReading, ListReaderReportsTheFailingElementOnly) {
  auto list = read_security_dependency_owner_summaries_from_json_value(
      parse(std::string("[") + std::string(kOwnerText) + "," + std::string(kOwnerText) + ",{\"ownerLane\":7}]"));
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message, "invalid type: integer `7`, expected a string");
  auto empty = read_security_dependency_owner_summaries_from_json_value(parse("[]"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto not_list = read_security_dependency_owner_summaries_from_json_value(parse("{}"));
  ASSERT_FALSE(not_list.has_value());
  EXPECT_EQ(not_list.error().message, "invalid type: map, expected a sequence");
}

// --- The check ---

SecurityDependencyOwnerSummary fresh_owner() {
  // The same values as the JSON owner above, as a struct. Designated initializers must follow the
  // order in which the fields are declared, so reordering the struct means reordering these lines
  // too.
  return SecurityDependencyOwnerSummary{
      .ownerFamily = "userauth",
      .ownerLane = "primary",
      .evidenceStatus = "fresh_complete",
      .categories = {"active_credentials", "active_sessions"},
      .activeCredentialCardinality = "one",
      .activeSessionCardinality = "multiple",
      .observedAt = "2026-03-01T10:00:00Z",
      .expiresAt = "2026-03-01T11:00:00Z",
  };
}

// The shape accepted for status missing: no categories, both cardinalities unknown and both times
// empty. The refused cases for missing owners each depart from it in one field.
SecurityDependencyOwnerSummary missing_owner() {
  return SecurityDependencyOwnerSummary{
      .ownerFamily = "actor",
      .ownerLane = "lane-1",
      .evidenceStatus = "missing",
      .categories = {},
      .activeCredentialCardinality = "unknown",
      .activeSessionCardinality = "unknown",
      .observedAt = "",
      .expiresAt = "",
  };
}

// The flag is a parameter of its own and is not worked out from the items, so that a test can make
// the two disagree.
SecurityDependencyInventory inventory(std::vector<SecurityDependencyOwnerSummary> items, bool all_fresh) {
  return SecurityDependencyInventory{
      .contractFamily = "actor-security-dependency-inventory",
      .contractVersion = "1",
      .evidenceClass = "owner_signed_latest_snapshot",
      .items = std::move(items),
      .allOwnersFreshComplete = all_fresh,
  };
}

// The flag has to be true exactly when each owner is fresh_complete, so the inventories here that
// hold an expired or a missing owner pass false.
TEST(VerifySecurityDependencyInventory, AcceptedInventories) {
  EXPECT_TRUE(verify_security_dependency_inventory(inventory({fresh_owner()}, true)));
  // 64 owners is the upper bound, and 65 are refused below. The copies are identical, so this also
  // shows that repeated owners are not a reason for refusal.
  EXPECT_TRUE(verify_security_dependency_inventory(inventory(std::vector(64, fresh_owner()), true)));
  auto expired = fresh_owner();
  expired.evidenceStatus = "expired";  // its own times in order are enough; no clock is read
  EXPECT_TRUE(verify_security_dependency_inventory(inventory({fresh_owner(), expired}, false)));
  EXPECT_TRUE(verify_security_dependency_inventory(inventory({missing_owner()}, false)));
}

// Each case makes one change to an inventory that passes, so a refusal can be put down to that
// change. An edit must therefore leave everything else in order: the 65 owners, for instance, are
// all good ones and the flag stays true, which leaves their number as the cause.
TEST(VerifySecurityDependencyInventory, RefusedInventories) {
  struct Case {
    const char* what;
    std::function<void(SecurityDependencyInventory&)> edit;
  };
  const Case cases[] = {
      {"other family", [](auto& i) { i.contractFamily = "actor-security-dependency-inventory.v2"; }},
      {"version 2", [](auto& i) { i.contractVersion = "2"; }},
      {"other evidence class", [](auto& i) { i.evidenceClass = "owner_signed_snapshot"; }},
      {"no owners", [](auto& i) { i.items.clear(); }},
      {"65 owners", [](auto& i) { i.items.assign(65, fresh_owner()); }},
      {"all fresh but flag false", [](auto& i) { i.allOwnersFreshComplete = false; }},
      {"one incomplete but flag true",
       [](auto& i) {
         // The flag is still true from the starting inventory, so it no longer matches the owners
         // once this one is added.
         auto o = fresh_owner();
         o.evidenceStatus = "fresh_incomplete";
         i.items.push_back(o);
       }},
      {"a failing owner after a good one",
       [](auto& i) {
         auto o = fresh_owner();
         // Two characters are too short for a lane. The first owner passes, so this fails if the
         // check stops after the first item.
         o.ownerLane = "ab";
         i.items.push_back(o);
       }},
  };
  for (const auto& c : cases) {
    auto inv = inventory({fresh_owner()}, true);
    c.edit(inv);
    EXPECT_FALSE(verify_security_dependency_inventory(inv)) << c.what;
  }
}

// Each edit starts from the fresh owner and has to keep three things in step: the times in order,
// the categories known and distinct, and each cardinality in agreement with its category.
TEST(VerifySecurityDependencyOwnerSummary, AcceptedOwners) {
  struct Case {
    const char* what;
    std::function<void(SecurityDependencyOwnerSummary&)> edit;
  };
  const Case cases[] = {
      {"as given", [](auto&) {}},
      {"an hour earlier at +01:00 is earlier",
       [](auto& o) {
         // Times are compared as instants. Midnight at +01:00 is 23:00Z on 1 March, an hour before
         // the expiry. With the offset dropped the two would be equal, and equal times are
         // refused.
         o.observedAt = "2026-03-02T00:00:00+01:00";
         o.expiresAt = "2026-03-02T00:00:00Z";
       }},
      {"fractions ordered", [](auto& o) {
         // The two times differ by a tenth of a second. Cut to whole seconds they would be equal
         // and the owner refused.
         o.observedAt = "2026-03-01T10:00:00.1Z";
         o.expiresAt = "2026-03-01T10:00:00.2Z";
       }},
      {"all eight categories",
       [](auto& o) {
         // This is the full set of known names, and so the longest list that can pass, since a
         // ninth entry would be unknown or a repeat.
         o.categories = {"active_credentials",   "active_sessions",      "onchain_activity",
                         "personal_namespaces",  "runtime_applications", "storage_capabilities",
                         "payments_or_requests", "messages_or_social_graph"};
       }},
      {"none and none without those categories",
       [](auto& o) {
         // None is accepted only when the matching category is absent, so both cardinalities and
         // the list have to change together.
         o.activeCredentialCardinality = "none";
         o.activeSessionCardinality = "none";
         o.categories = {"onchain_activity"};
       }},
  };
  for (const auto& c : cases) {
    auto o = fresh_owner();
    c.edit(o);
    EXPECT_TRUE(verify_security_dependency_owner_summary(o)) << c.what;
  }
  EXPECT_TRUE(verify_security_dependency_owner_summary(missing_owner()));
}

// Cardinality and category bind each other both ways. One for credentials with only
// active_sessions listed is refused, and so is none while active_credentials is still listed;
// sessions follow the same rule. The expiry must be strictly later than the observation. 30
// February is refused outright: rolled over to 2 March it would fall after observedAt and pass.
TEST(VerifySecurityDependencyOwnerSummary, RefusedOwners) {
  struct Case {
    const char* what;
    std::function<void(SecurityDependencyOwnerSummary&)> edit;
  };
  const Case cases[] = {
      {"family too short", [](auto& o) { o.ownerFamily = "ab"; }},
      {"family starts with a dash", [](auto& o) { o.ownerFamily = "-userauth"; }},
      {"lane with a blank", [](auto& o) { o.ownerLane = "main lane"; }},
      {"unknown evidence status", [](auto& o) { o.evidenceStatus = "Fresh_complete"; }},
      {"unknown category", [](auto& o) { o.categories.push_back("wallets"); }},
      {"a category twice", [](auto& o) { o.categories = {"active_credentials", "active_sessions", "active_sessions"}; }},
      {"nine categories",
       [](auto& o) {
         // The ninth entry repeats the first, as it must when there are only eight known names;
         // the case therefore breaks the rule against repeats as well as the length.
         o.categories = {"active_credentials",   "active_sessions",      "onchain_activity",
                         "personal_namespaces",  "runtime_applications", "storage_capabilities",
                         "payments_or_requests", "messages_or_social_graph", "active_credentials"};
       }},
      {"observed equals expires", [](auto& o) { o.expiresAt = o.observedAt; }},
      {"observed after expires", [](auto& o) { o.observedAt = "2026-03-01T12:00:00Z"; }},
      {"observed not a time", [](auto& o) { o.observedAt = "yesterday"; }},
      {"expires empty while fresh", [](auto& o) { o.expiresAt = ""; }},
      {"impossible date", [](auto& o) { o.expiresAt = "2026-02-30T11:00:00Z"; }},
      {"unknown cardinality while fresh", [](auto& o) { o.activeCredentialCardinality = "unknown"; }},
      {"cardinality one without its category", [](auto& o) { o.categories = {"active_sessions"}; }},
      {"its category with cardinality none", [](auto& o) { o.activeCredentialCardinality = "none"; }},
      {"session category with cardinality none", [](auto& o) { o.activeSessionCardinality = "none"; }},
      {"sessions without their category", [](auto& o) { o.categories = {"active_credentials"}; }},
  };
  for (const auto& c : cases) {
    auto o = fresh_owner();
    c.edit(o);
    EXPECT_FALSE(verify_security_dependency_owner_summary(o)) << c.what;
  }
}

// None is a valid session cardinality for a fresh owner without that category, but a missing owner
// must say unknown: nothing was observed, so not even an absence can be stated. A single time is
// refused as well, whichever of the two it is.
TEST(VerifySecurityDependencyOwnerSummary, RefusedMissingOwners) {
  struct Case {
    const char* what;
    std::function<void(SecurityDependencyOwnerSummary&)> edit;
  };
  const Case cases[] = {
      {"one category", [](auto& o) { o.categories = {"onchain_activity"}; }},
      {"session cardinality none", [](auto& o) { o.activeSessionCardinality = "none"; }},
      {"credential cardinality one", [](auto& o) { o.activeCredentialCardinality = "one"; }},
      {"an observed time", [](auto& o) { o.observedAt = "2026-03-01T10:00:00Z"; }},
      {"an expiry time", [](auto& o) { o.expiresAt = "2026-03-01T10:00:00Z"; }},
  };
  for (const auto& c : cases) {
    // These start from the missing owner, since the same edits on a fresh one would test other
    // rules.
    auto o = missing_owner();
    c.edit(o);
    EXPECT_FALSE(verify_security_dependency_owner_summary(o)) << c.what;
  }
}

}  // namespace
}  // namespace quillmarsh::security_inventory
