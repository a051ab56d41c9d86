// A network bootstrap document the test key signed, valid at the target's
// time, so every content check behind the signature runs; its payload alone,
// which the target signs itself, also as a local network's; and payloads on
// each bound of the window, the sequence floor, the lists and the seed port,
// one taken at it and one refused past it.

#include "base/json/canonical.hpp"
#include "fuzz/seeds/seed_writer.hpp"
#include "tests/support/bootstrap_fixture.hpp"

namespace quillmarsh::fuzz {
namespace {

void make_bootstrap_seeds(SeedWriter& out) {
  const json::Value payload = testing::bootstrap_payload();
  out.write("bootstrap", "made-signed-document", testing::sign_bootstrap(payload));
  auto canonical = json::require_canonical_json(payload);
  require(canonical.has_value(), "the test payload is canonical");
  out.write("bootstrap", "made-payload", *canonical);
  // The payload of a local network, which the target verifies under the
  // local policy.
  json::Value local = payload;
  local.as_object().insert_or_assign("scope", json::Value("local"));
  auto local_canonical = json::require_canonical_json(local);
  require(local_canonical.has_value(), "the local payload is canonical");
  out.write("bootstrap", "made-local-payload", *local_canonical);

  const auto write = [&](const std::string& name, const json::Value& bent) {
    auto text = json::require_canonical_json(bent);
    require(text.has_value(), "a bent payload is canonical");
    out.write("bootstrap", "made-payload-" + name, *text);
  };
  const auto with = [&](std::string_view member, json::Value value) {
    json::Value bent = payload;
    bent.as_object().insert_or_assign(member, std::move(value));
    return bent;
  };
  const std::uint64_t now = testing::kBootstrapNow;
  write("issued-300s-ahead", with("issuedAt", json::Value(now + 300)));
  write("issued-301s-ahead", with("issuedAt", json::Value(now + 301)));
  write("expiring-next-second", with("expiresAt", json::Value(now + 1)));
  write("expiring-now", with("expiresAt", json::Value(now)));
  json::Value longest = with("issuedAt", json::Value(now - 7776000 + 10));
  longest.as_object().insert_or_assign("expiresAt", json::Value(now + 10));
  write("window-90-days", longest);
  longest.as_object().insert_or_assign("issuedAt", json::Value(now - 7776000 + 9));
  write("window-90-days-and-1s", longest);
  write("sequence-at-floor", with("sequence", json::Value(std::uint64_t{3})));
  write("sequence-below-floor", with("sequence", json::Value(std::uint64_t{2})));
  const json::Value::Array& mirrors = payload.find("mirrors")->as_array();
  write("one-mirror", with("mirrors", json::Value(json::Value::Array{mirrors[0]})));
  // In local scope one mirror is enough.
  json::Value local_one = local;
  local_one.as_object().insert_or_assign("mirrors", json::Value(json::Value::Array{mirrors[0]}));
  write("local-one-mirror", local_one);
  // Five mirrors are refused before any is looked at (the policy names two
  // origins, so no more than two can be approved).
  json::Value::Array five = mirrors;
  for (const char* more : {"a", "b", "c"}) five.push_back(json::Value(std::string(more)));
  write("five-mirrors", with("mirrors", json::Value(five)));
  const auto with_seed_port = [&](std::uint64_t port) {
    json::Value bent = payload;
    auto& chain = bent.as_object().find("chains")->second.as_array()[0];
    chain.as_object().find("seeds")->second.as_array()[0].as_object().insert_or_assign("port", json::Value(port));
    return bent;
  };
  write("seed-port-65535", with_seed_port(65535));
  write("seed-port-65536", with_seed_port(65536));
  write("release-128", with("releaseId", json::Value(std::string(128, 'r'))));
  write("release-129", with("releaseId", json::Value(std::string(129, 'r'))));
  write("no-defaults", with("defaults", json::Value(json::Value::Object{})));
}

const SeedMaker bootstrap_seeds(make_bootstrap_seeds);

}  // namespace
}  // namespace quillmarsh::fuzz
