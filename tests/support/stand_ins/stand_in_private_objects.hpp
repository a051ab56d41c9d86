#pragma once

// Private objects at the stand-in actor origin of `make run`: the persona
// subjects of every account the stand-in authentication service made, and
// the registry of private-object recipient keys, served by the very
// private-object runtime fake the tests use, for exactly the callers the
// authentication service vouches for (a proof it signed for that one
// request); each caller sees and registers for its own principal's Personas
// only.
//
// One route is the stand-in's own, which no real service has and the
// desktop never calls: "/stand-in/keystead/private-object-recipients" (GET)
// lists the keys registered so far, each as "principalId", "subjectId",
// "recipientRef" and "publicKeySpki", so that a development run can encrypt
// a file to this device as the runtime's sender would.

#include "tests/support/fake_http_service.hpp"
#include "tests/support/fake_native_account.hpp"
#include "tests/support/fake_private_object_runtime.hpp"
#include "tests/support/fake_userauth.hpp"

namespace quillmarsh::test_support {

class StandInPrivateObjects {
 public:
  StandInPrivateObjects(FakeUserauth& userauth, FakeNativeAccount& accounts, FakeHttpService& actor);
  StandInPrivateObjects(const StandInPrivateObjects&) = delete;
  StandInPrivateObjects& operator=(const StandInPrivateObjects&) = delete;

  // The recipient keys registered, kept across a restart of the stack.
  json::Value saved_state() const { return runtime_.saved_registrations(); }
  bool restore_state(const json::Value& state) { return runtime_.restore_registrations(state); }

 private:
  FakePrivateObjectRuntime runtime_;
};

}  // namespace quillmarsh::test_support
