// Reading and checking the device access closure inventory.

#include "core/security_inventory/device_access_closure.hpp"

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

// Tests the inventory in two separate layers: the readers, which judge the shape of the JSON, and
// the verify functions, which judge the contents of the structs. The JSON samples nest, a closure
// inside a summary inside an inventory, so a test can spoil one value at one level and still send
// a complete document through the outermost reader. The verify tests skip JSON and build structs
// that pass, then edit a fresh copy for each refusal. Empty times or lists can therefore be read
// successfully and still be refused by a check.
constexpr std::string_view kClosureText = R"({"ownerFamily":"userauth","ownerLane":"primary","status":"completed",
    "categories":["credentials","keystead_hosts"],"residualExposureCategories":["keystead_hosts"],
    "acknowledgedAt":"2026-03-01T10:00:00Z"})";

json::Value closure_value() { return parse(kClosureText); }

// The owner list in the text is empty and the given closure is appended to it, so a caller can
// pass an altered closure, or even an array in its place, without rewriting the summary.
json::Value summary_value(json::Value closure = closure_value()) {
  json::Value s = parse(R"({"operationId":"op-0001","boundaryStatus":"boundary_prepared",
      "accessClosureStatus":"not_started","userauthStatus":"not_started","ownerClosure":[],
      "requiredFollowUp":["offline_copy_review"],"updatedAt":"2026-03-01T10:05:00Z"})");
  s.as_object()["ownerClosure"].as_array().push_back(std::move(closure));
  return s;
}

// Works like summary_value one level up: the result holds exactly one item, the summary passed in.
json::Value inventory_value(json::Value summary = summary_value()) {
  json::Value i = parse(R"({"contractFamily":"actor-device-access-closure-inventory","contractVersion":"1",
      "items":[],"truncated":false})");
  i.as_object()["items"].as_array().push_back(std::move(summary));
  return i;
}

// The names stand in the order the reader's message lists them, which is also the order of values
// in the array form. A change of field order must be made here too.
const std::string kClosureKeys =
    "`ownerFamily`, `ownerLane`, `status`, `categories`, `residualExposureCategories`, `acknowledgedAt`";
const std::string kSummaryKeys =
    "`operationId`, `boundaryStatus`, `accessClosureStatus`, `userauthStatus`, `ownerClosure`, "
    "`requiredFollowUp`, `updatedAt`";

// Follows one document through its three levels. The assertions on sizes come before the indexing,
// because a failed ASSERT leaves the test and keeps an empty list from being indexed.
TEST(DeviceAccessClosureReading, ReadsTheWholeInventory) {
  auto inv = read_device_access_closure_inventory_from_json_value(inventory_value());
  ASSERT_TRUE(inv.has_value()) << inv.error().message;
  EXPECT_FALSE(inv->truncated);
  ASSERT_EQ(inv->items.size(), 1u);
  const auto& s = inv->items[0];
  EXPECT_EQ(s.operationId, "op-0001");
  EXPECT_EQ(s.requiredFollowUp, std::vector<std::string>{"offline_copy_review"});
  ASSERT_EQ(s.ownerClosure.size(), 1u);
  EXPECT_EQ(s.ownerClosure[0].residualExposureCategories, std::vector<std::string>{"keystead_hosts"});
  EXPECT_EQ(s.ownerClosure[0].acknowledgedAt, "2026-03-01T10:00:00Z");
}

TEST(DeviceAccessClosureReading, AcceptedShapes) {
  struct Case {
    const char* what;
    json::Value doc;
  };
  // These documents are right in shape only. The array rows leave acknowledgedAt or updatedAt
  // empty, and the reader takes an empty string as it takes any other. Values in an array follow
  // the field order, so the summary's third and fourth places are accessClosureStatus and
  // userauthStatus.
  const Case cases[] = {
      {"no items", with(inventory_value(), "items", "[]")},
      {"empty owner closure list", inventory_value(with(summary_value(), "ownerClosure", "[]"))},
      {"empty follow-up list", inventory_value(with(summary_value(), "requiredFollowUp", "[]"))},
      {"owner closure as an array of six",
       inventory_value(summary_value(parse(R"(["userauth","primary","pending",["credentials"],[],""])")))},
      {"summary as an array of seven",
       inventory_value(parse(R"(["op-1","boundary_prepared","not_started","not_started",[],[],""])"))},
  };
  for (const auto& c : cases) {
    auto got = read_device_access_closure_inventory_from_json_value(c.doc);
    // The streamed part is evaluated only when the expectation fails, so error() is not called on
    // a document that was read.
    EXPECT_TRUE(got.has_value()) << c.what << ": " << got.error().message;
  }
}

TEST(DeviceAccessClosureReading, RefusedDocumentsWithTheirMessages) {
  struct Case {
    const char* what;
    json::Value doc;
    // An owning string, because some messages are joined at run time from the key lists above.
    std::string message;
  };
  // Each row has one fault in an otherwise complete document, so the message cannot come from
  // elsewhere. An unknown key is refused even when its value is null, and null does not stand for
  // an empty list or an empty string. Arrays must have the exact length, and the two directions
  // differ in wording: five values for a closure name the struct and its 6 elements, while eight
  // for a summary ask for fewer elements.
  const std::vector<Case> cases = {
      {"without truncated", without(inventory_value(), "truncated"), "missing field `truncated`"},
      {"truncated as a string", with(inventory_value(), "truncated", R"("no")"),
       "invalid type: string \"no\", expected a boolean"},
      {"unknown key in the inventory", with(inventory_value(), "cursor", "null"),
       "unknown field `cursor`, expected one of `contractFamily`, `contractVersion`, `items`, `truncated`"},
      {"items as a string", with(inventory_value(), "items", R"("none")"),
       "invalid type: string \"none\", expected a sequence"},
      {"an item as a number", with(inventory_value(), "items", "[1]"),
       "invalid type: integer `1`, expected struct DeviceAccessClosureSummary"},
      {"unknown key in a summary", inventory_value(with(summary_value(), "note", R"("x")")),
       "unknown field `note`, expected one of " + kSummaryKeys},
      {"summary without updatedAt", inventory_value(without(summary_value(), "updatedAt")),
       "missing field `updatedAt`"},
      {"follow-up holding a number", inventory_value(with(summary_value(), "requiredFollowUp", "[1.5]")),
       "invalid type: floating point `1.5`, expected a string"},
      {"owner closure list as null", inventory_value(with(summary_value(), "ownerClosure", "null")),
       "invalid type: null, expected a sequence"},
      {"acknowledgedAt null", inventory_value(summary_value(with(closure_value(), "acknowledgedAt", "null"))),
       "invalid type: null, expected a string"},
      {"unknown key in an owner closure", inventory_value(summary_value(with(closure_value(), "extra", "null"))),
       "unknown field `extra`, expected one of " + kClosureKeys},
      {"owner closure without status", inventory_value(summary_value(without(closure_value(), "status"))),
       "missing field `status`"},
      {"residual categories as an object",
       inventory_value(summary_value(with(closure_value(), "residualExposureCategories", "{}"))),
       "invalid type: map, expected a sequence"},
      {"owner closure array of five", inventory_value(summary_value(parse(R"(["a","b","c",[],[]])"))),
       "invalid length 5, expected struct SecuritySeparationOwnerClosure with 6 elements"},
      {"summary array of eight", inventory_value(parse(R"(["a","b","c","d",[],[],"e","f"])")),
       "invalid length 8, expected fewer elements in array"},
      {"the answer an array", parse("[]"), "invalid length 0, expected struct DeviceAccessClosureInventory with 4 elements"},
      {"the answer a boolean", parse("true"),
       "invalid type: boolean `true`, expected struct DeviceAccessClosureInventory"},
  };
  for (const auto& c : cases) {
    auto got = read_device_access_closure_inventory_from_json_value(c.doc);
    // Stops the whole test at the first document that is wrongly accepted, since there would be no
    // error to read on the next line.
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().message, c.message) << c.what;
  }
}

TEST(DeviceAccessClosureReading, ListReaders) {
  // Two good closures do not save the list: the third element fails and the whole reading with it.
  // That element also lacks five fields, yet the message is about the number in `status`, so a
  // wrong type is met before missing fields are reported.
  auto closures = read_security_separation_owner_closures_from_json_value(
      parse(std::string("[") + std::string(kClosureText) + "," + std::string(kClosureText) + ",{\"status\":0}]"));
  ASSERT_FALSE(closures.has_value());
  EXPECT_EQ(closures.error().message, "invalid type: integer `0`, expected a string");

  // An empty list is a successful reading with no elements, not an error.
  auto summaries = read_device_access_closure_summaries_from_json_value(parse("[]"));
  ASSERT_TRUE(summaries.has_value());
  EXPECT_TRUE(summaries->empty());

  auto one = read_device_access_closure_summary_from_json_value(summary_value());
  ASSERT_TRUE(one.has_value());
  auto closure = read_security_separation_owner_closure_from_json_value(closure_value());
  ASSERT_TRUE(closure.has_value());
  // The same closure read alone and read inside a summary must give equal structs, which ties the
  // single reader to the nested path.
  EXPECT_EQ(one->ownerClosure[0], *closure);
}

// --- The checks ---

SecuritySeparationOwnerClosure owner(std::string family, std::string status) {
  // Gives a closure that passes the checks for a known status and a valid family name. Residual
  // categories start empty, which is allowed.
  SecuritySeparationOwnerClosure c{
      .ownerFamily = std::move(family),
      .ownerLane = "primary",
      .status = std::move(status),
      .categories = {"credentials", "keystead_hosts"},
      .residualExposureCategories = {},
      .acknowledgedAt = "2026-03-01T10:00:00Z",
  };
  // A pending closure must have no acknowledgement time, and the other known statuses need one.
  // The test reads c.status because the parameter has already been moved from.
  if (c.status == "pending") c.acknowledgedAt.clear();
  return c;
}

// Takes boundary, userauth, access, while the struct has access before userauth. Arguments passed
// in struct order would still compile, as all three are strings.
DeviceAccessClosureSummary summary(std::string b, std::string u, std::string a,
                                   std::vector<SecuritySeparationOwnerClosure> closures) {
  return DeviceAccessClosureSummary{
      .operationId = "op-0001",
      .boundaryStatus = std::move(b),
      .accessClosureStatus = std::move(a),
      .userauthStatus = std::move(u),
      .ownerClosure = std::move(closures),
      .requiredFollowUp = {},
      .updatedAt = "2026-03-01T10:05:00Z",
  };
}

TEST(VerifyDeviceAccessClosureSummary, StatusCombinations) {
  struct Case {
    const char* b;
    const char* u;
    const char* a;
    // One closure is built for each entry, so the length of this list is also the number of
    // owners.
    std::vector<const char*> owner_states;  // the "userauth" owner first
    bool accepted;
  };
  // The access status decides what the rest may be. not_started goes with a prepared boundary and
  // userauth not_started. revocations_pending needs a committed boundary, userauth pending or
  // delivered, and an owner still unfinished: {"completed", "completed"} is refused. The follow-up
  // status needs completed owners instead. needs_intervention does not look at the boundary, as
  // "anything" passes, but wants a cause: userauth invalid or expired, or an owner that needs
  // intervention. With userauth delivered and owners completed and pending there is no cause, so
  // it is refused.
  const Case cases[] = {
      {"boundary_prepared", "not_started", "not_started", {"completed"}, true},
      {"boundary_prepared", "pending", "not_started", {"completed"}, false},
      {"boundary_committed", "not_started", "not_started", {"completed"}, false},
      {"boundary_committed", "delivered", "revocations_pending", {"completed", "pending"}, true},
      {"boundary_committed", "pending", "revocations_pending", {"pending"}, true},
      {"boundary_committed", "delivered", "revocations_pending", {"completed", "completed"}, false},
      {"boundary_prepared", "delivered", "revocations_pending", {"pending"}, false},
      {"boundary_committed", "expired", "revocations_pending", {"pending"}, false},
      {"boundary_committed", "pending", "remote_access_closed_follow_up_pending", {"completed", "completed"}, true},
      {"boundary_committed", "pending", "remote_access_closed_follow_up_pending", {"completed", "pending"}, false},
      {"boundary_committed", "delivered", "remote_access_closed_follow_up_pending", {"needs_intervention"}, false},
      {"anything", "invalid", "needs_intervention", {"completed"}, true},
      {"boundary_prepared", "expired", "needs_intervention", {"pending"}, true},
      {"boundary_committed", "delivered", "needs_intervention", {"completed", "needs_intervention"}, true},
      {"boundary_committed", "delivered", "needs_intervention", {"completed", "pending"}, false},
      {"boundary_committed", "Invalid", "needs_intervention", {"completed"}, false},
      {"boundary_committed", "delivered", "closed", {"completed"}, false},
  };
  for (const auto& c : cases) {
    std::vector<SecuritySeparationOwnerClosure> closures;
    for (std::size_t i = 0; i < c.owner_states.size(); ++i) {
      // The first owner must be "userauth", because a summary without that owner is refused
      // whatever its statuses, and the rows would then test nothing about status.
      closures.push_back(owner(i == 0 ? "userauth" : "actor", c.owner_states[i]));
    }
    EXPECT_EQ(verify_device_access_closure_summary(summary(c.b, c.u, c.a, closures)), c.accepted)
        << c.b << "/" << c.u << "/" << c.a;
  }
}

// The baseline for the refusals and for the inventory test. It has to pass unedited, or a refused
// row would prove nothing about its edit.
DeviceAccessClosureSummary good_summary() {
  return summary("boundary_prepared", "not_started", "not_started", {owner("userauth", "completed")});
}

TEST(VerifyDeviceAccessClosureSummary, RefusedSummaries) {
  struct Case {
    const char* what;
    std::function<void(DeviceAccessClosureSummary&)> edit;
  };
  // The 65 closures are copies of a good one, and 64 such copies pass below, so the count alone is
  // at fault. Owner names are compared with their case, so "Userauth" does not count as the
  // required owner. The closure for "ab" is added beside the good one, so that requirement stays
  // met and the refusal comes from checking each closure.
  const Case cases[] = {
      {"operation id too short", [](auto& s) { s.operationId = "op"; }},
      {"no owner closures", [](auto& s) { s.ownerClosure.clear(); }},
      {"65 owner closures", [](auto& s) { s.ownerClosure.assign(65, owner("userauth", "completed")); }},
      {"no userauth owner", [](auto& s) { s.ownerClosure = {owner("actor", "completed")}; }},
      {"userauth in another case", [](auto& s) { s.ownerClosure = {owner("Userauth", "completed")}; }},
      {"a failing owner closure", [](auto& s) { s.ownerClosure.push_back(owner("ab", "completed")); }},
      {"four follow-ups",
       [](auto& s) {
         // The fourth entry repeats the first, so this list breaks the rule on repeats as well as
         // the limit of three.
         s.requiredFollowUp = {"offline_copy_review", "portable_key_rotation", "backup_replica_repair",
                               "offline_copy_review"};
       }},
      {"a follow-up twice", [](auto& s) { s.requiredFollowUp = {"offline_copy_review", "offline_copy_review"}; }},
      {"an unknown follow-up", [](auto& s) { s.requiredFollowUp = {"key_rotation"}; }},
      {"update time not a time", [](auto& s) { s.updatedAt = "2026-03-01"; }},
      {"update time empty", [](auto& s) { s.updatedAt = ""; }},
  };
  for (const auto& c : cases) {
    auto s = good_summary();
    c.edit(s);
    EXPECT_FALSE(verify_device_access_closure_summary(s)) << c.what;
  }
  // The largest summary that passes: three different follow-ups and 64 owners. The owners are
  // identical, so repeats are refused among follow-ups but not among owners.
  auto s = good_summary();
  s.requiredFollowUp = {"backup_replica_repair", "offline_copy_review", "portable_key_rotation"};
  s.ownerClosure.assign(64, owner("userauth", "completed"));
  EXPECT_TRUE(verify_device_access_closure_summary(s));
}

TEST(VerifySecuritySeparationOwnerClosure, AcceptedAndRefused) {
  struct Case {
    const char* what;
    std::function<void(SecuritySeparationOwnerClosure&)> edit;
    bool accepted;
  };
  // Edits start from a completed closure with a time, two categories and no residuals. Status and
  // time must agree: changing the status to pending while the time stays is refused, and so is
  // clearing the time while the status stays completed.
  const Case cases[] = {
      {"completed with a time", [](auto&) {}, true},
      {"pending without a time",
       [](auto& c) {
         c.status = "pending";
         c.acknowledgedAt.clear();
       },
       true},
      {"needs intervention with an offset time",
       [](auto& c) {
         c.status = "needs_intervention";
         // A fraction of a second and a numeric offset are accepted, not just whole seconds ending
         // in Z.
         c.acknowledgedAt = "2026-03-01T10:00:00.5+02:00";
       },
       true},
      {"five categories with residuals among them",
       [](auto& c) {
         c.categories = {"credentials", "broker_grants", "subscriptions", "keystead_hosts", "enrollment_paths"};
         // Residuals must be among the categories but need not follow their order: subscriptions
         // comes before credentials here and after it above.
         c.residualExposureCategories = {"subscriptions", "credentials"};
       },
       true},
      {"pending with a time", [](auto& c) { c.status = "pending"; }, false},
      {"completed without a time", [](auto& c) { c.acknowledgedAt.clear(); }, false},
      {"unknown status", [](auto& c) { c.status = "done"; }, false},
      {"unknown category", [](auto& c) { c.categories.push_back("wallets"); }, false},
      {"no categories", [](auto& c) { c.categories.clear(); }, false},
      {"six categories",
       [](auto& c) {
         // Six different names, one more than the longest accepted list, so no repeat is involved.
         c.categories = {"credentials",      "broker_grants",     "subscriptions",
                         "keystead_hosts",   "enrollment_paths",  "recovery_policies"};
       },
       false},
      {"a category twice", [](auto& c) { c.categories = {"credentials", "credentials"}; }, false},
      {"residual not among the categories", [](auto& c) { c.residualExposureCategories = {"subscriptions"}; },
       false},
      {"a residual twice", [](auto& c) { c.residualExposureCategories = {"credentials", "credentials"}; }, false},
      {"lane too long", [](auto& c) { c.ownerLane = std::string(129, 'a'); }, false},
      {"family with a slash", [](auto& c) { c.ownerFamily = "user/auth"; }, false},
  };
  for (const auto& c : cases) {
    auto closure = owner("userauth", "completed");
    c.edit(closure);
    EXPECT_EQ(verify_security_separation_owner_closure(closure), c.accepted) << c.what;
  }
}

TEST(VerifyDeviceAccessClosureInventory, ContractBoundAndEveryItem) {
  // 32 items is the most that passes. Being truncated is no fault. The parentheses in
  // std::vector(32, ...) make 32 copies of the summary.
  DeviceAccessClosureInventory inv{
      .contractFamily = "actor-device-access-closure-inventory",
      .contractVersion = "1",
      .items = std::vector(32, good_summary()),
      .truncated = true,
  };
  EXPECT_TRUE(verify_device_access_closure_inventory(inv));
  auto empty = inv;
  // An inventory without items passes, though a summary without owner closures does not.
  empty.items.clear();
  EXPECT_TRUE(verify_device_access_closure_inventory(empty));

  auto too_many = inv;
  too_many.items.push_back(good_summary());
  EXPECT_FALSE(verify_device_access_closure_inventory(too_many));
  auto one_bad = inv;
  // Spoils the last of the 32 items, so a check that stopped early would wrongly accept the
  // inventory.
  one_bad.items[31].operationId = "x";
  EXPECT_FALSE(verify_device_access_closure_inventory(one_bad));
  auto family = inv;
  // The beginning of the right name is not enough; the family is compared whole.
  family.contractFamily = "actor-device-access-closure";
  EXPECT_FALSE(verify_device_access_closure_inventory(family));
  auto version = inv;
  // The version is compared as text, so "1.0" does not equal "1".
  version.contractVersion = "1.0";
  EXPECT_FALSE(verify_device_access_closure_inventory(version));
}

}  // namespace
}  // namespace quillmarsh::security_inventory
