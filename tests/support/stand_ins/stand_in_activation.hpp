#pragma once

// A development run's control over the stand-in actor's first native host
// activations. "POST /stand-in/keystead/activation-outages" with
// {"count":N} (0 to 10) makes the next N activations, of any caller, meet
// an outage of the service (503) before they reach the caller's host fake,
// as a real service that is briefly down answers; the desktop then keeps
// its saved activation for the next attempt, which is what a run needs to
// show what becomes of a saved activation. GET tells how many are still to
// come. Every other activation is answered as the origin answers it.

#include <string_view>

#include "tests/support/fake_http_service.hpp"
#include "tests/support/native_keystead_actors.hpp"
#include "tests/support/stand_ins/stand_in_outages.hpp"

namespace quillmarsh::test_support {

class StandInActivation {
 public:
  static constexpr std::string_view kControlPath = "/stand-in/keystead/activation-outages";

  // Serves the control and the activation route on `actor_service` (the
  // stand-in's actor origin), ahead of the origin's other answers.
  StandInActivation(NativeKeysteadActors& actors, FakeHttpService& actor_service);
  StandInActivation(const StandInActivation&) = delete;
  StandInActivation& operator=(const StandInActivation&) = delete;

 private:
  ScriptedAnswer activation(const ReceivedRequest& request);

  NativeKeysteadActors& actors_;
  StandInOutages outages_;
};

}  // namespace quillmarsh::test_support
