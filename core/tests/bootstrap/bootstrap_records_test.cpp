// The network bootstrap service entry read from a parsed value: the object
// form and the nine values by position.

#include "core/bootstrap/bootstrap_records.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"

namespace quillmarsh::bootstrap {
namespace {

// Each row is parsed, read and, if accepted, written back as JSON, so the array rows also show
// which position fills which field.
TEST(BootstrapServiceRecord, ObjectAndArrayForms) {
  // The "ok:" prefix marks an expected success. Dropping its three characters with substr(3) gives
  // the input document, so one string serves as both input and expected output.
  const std::string ok =
      R"(ok:{"id":"i","kind":"k","siteId":"s","origin":"o","actorRealmId":"a","runtimeFamilyId":"f",)"
      R"("runtimeNetworkLaneId":"l","capabilities":["c"],"trustKeyRef":"t"})";
  const struct {
    std::string text;
    std::string want;
  } rows[] = {
      {ok.substr(3), ok},
      {R"(["i","k","s","o","a","f","l",["c"],"t"])", ok},
      {R"(["i","k","s","o","a","f","l",["c"]])", "invalid length 8, expected struct Service with 9 elements"},
      {R"(["i","k","s","o","a","f","l",["c"],"t",1])", "invalid length 10, expected fewer elements in array"},
      {R"(["i","k","s","o","a","f","l",{},"t"])", "invalid type: map, expected a sequence"},
      {R"(["i","k","s","o","a","f","l",[1],"t"])", "invalid type: integer `1`, expected a string"},
      {R"(["i","k","s","o","a","f","l",[],"t"])",
       R"(ok:{"id":"i","kind":"k","siteId":"s","origin":"o","actorRealmId":"a","runtimeFamilyId":"f",)"
       R"("runtimeNetworkLaneId":"l","capabilities":[],"trustKeyRef":"t"})"},
      {R"("i")", "invalid type: string \"i\", expected struct Service"},
  };
  for (const auto& row : rows) {
    // The parse result is dereferenced unchecked, so every row must be valid JSON; the refusals
    // under test concern shape and types, not syntax.
    auto read = read_service(*json::parse(row.text));
    EXPECT_EQ(read ? "ok:" + json::write_text(service_desc(), *read) : read.error().message, row.want) << row.text;
  }
}

}  // namespace
}  // namespace quillmarsh::bootstrap
