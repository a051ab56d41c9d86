// A network bootstrap document the test key signed, valid at the target's
// time, so every content check behind the signature runs; its payload alone,
// which the target signs itself, also as a local network's; and a cache
// record of it.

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
}

const SeedMaker bootstrap_seeds(make_bootstrap_seeds);

}  // namespace
}  // namespace quillmarsh::fuzz
