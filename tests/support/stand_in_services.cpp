/*
 * Holds a fake authentication service and a fake actor service, both reached through one owned
 * composition, and gives out their origins, their certificate and one bootstrap document served by
 * both.
 */
#include "tests/support/stand_in_services.hpp"

#include "tests/support/alignment_fake_services.hpp"
#include "tests/support/bootstrap_fixture.hpp"
#include "tests/support/test_pki.hpp"

namespace quillmarsh::test_support {

// One line per fake, in the order they were added; each adds its routes to
// the authentication service or the actor service it is given.
struct StandInServices::Composition {
  // Declared first because the two fakes below take a reference to it; members are destroyed in
  // reverse order, so it also outlives them.
  FakeUserauth userauth{ServiceTls::Pinned};
  AlignmentFakeUserauthExchanges alignment_exchanges{userauth};
  AlignmentFakeActor alignment_actor{userauth, ServiceTls::Pinned};
};

StandInServices::StandInServices() : composition_(std::make_unique<Composition>()) {}

// Stops both HTTP services while the whole composition still exists, since its members are
// destroyed only after this body has run.
StandInServices::~StandInServices() {
  composition_->userauth.http().stop();
  composition_->alignment_actor.http().stop();
}

std::string StandInServices::userauth_origin() const { return composition_->userauth.base_url(); }

std::string StandInServices::actor_origin() const { return composition_->alignment_actor.base_url(); }

std::string StandInServices::certificate_pem() const { return TestPki::shared().pinned.pem(); }

void StandInServices::publish_bootstrap(std::string document) {
  const std::string path(testing::kBootstrapMirrorPath);
  const ScriptedAnswer answer = ScriptedAnswer::json(200, std::move(document));
  composition_->userauth.http().answer("GET", path, answer);
  composition_->alignment_actor.http().answer("GET", path, answer);
}

FakeUserauth& StandInServices::userauth() { return composition_->userauth; }

FakeHttpService& StandInServices::actor() { return composition_->alignment_actor.http(); }

}  // namespace quillmarsh::test_support
