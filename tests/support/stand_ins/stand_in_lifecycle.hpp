#pragma once

// The stand-in actor's device-account lifecycle, for `make run` and the
// real-window runs: a device account's enrollment and its revocation, as a
// fresh start on this computer closes the old identity's access.
//
// An enrollment (POST kDeviceAccountEnrollmentsPath) is taken only when its
// id is the one derived from the caller's registration and the device it
// names; the caller's host fake then registers the device account as
// before, and its registry record lists the enrollment as an active host
// (what the account service later finds the enrollment by). From then on
// the enrollment can be revoked at ".../enrollments/<id>/revoke", by the
// caller that enrolled it and once: the record's host turns "revoked" and
// the answer carries the revocation's lifecycle receipt for the device
// account, signed with the actor's attestation key (the key an account
// service trusting these services trusts), with the authentication
// service's part reported "delivered". Every request needs a gateway proof
// the authentication service vouched for exactly that request of the
// caller's session, as the real actor service accepts it. Kept in memory
// only, as the host fakes are.
//
// At kRevocationOutagesPath a development run makes the next revocations
// meet an outage (see StandInOutages) before they revoke anything, as a
// fresh start that is interrupted while it closes the old access meets it.

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "tests/support/fake_http_service.hpp"
#include "tests/support/fake_userauth.hpp"
#include "tests/support/native_keystead_actors.hpp"
#include "tests/support/stand_ins/stand_in_outages.hpp"

namespace quillmarsh::test_support {

class StandInLifecycle {
 public:
  static constexpr std::string_view kRevocationOutagesPath = "/stand-in/device-account/revocation-outages";

  // Serves the routes on `actor_service` (the stand-in's actor origin),
  // ahead of the origin's other answers.
  StandInLifecycle(NativeKeysteadActors& actors, FakeHttpService& actor_service);
  StandInLifecycle(const StandInLifecycle&) = delete;
  StandInLifecycle& operator=(const StandInLifecycle&) = delete;

 private:
  struct Enrollment {
    GatewayCaller caller;
    std::string device_account_id;
    bool revoked = false;
  };

  ScriptedAnswer enroll(const ReceivedRequest& request);
  ScriptedAnswer revoke(const ReceivedRequest& request, const std::string& enrollment_id);

  NativeKeysteadActors& actors_;
  FakeHttpService& actor_service_;
  StandInOutages revocation_outages_;
  std::mutex mutex_;
  std::map<std::string, Enrollment> enrollments_;  // by enrollment id
};

}  // namespace quillmarsh::test_support
