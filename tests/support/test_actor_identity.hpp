#pragma once

// The caller the actor-call tests and fuzz targets speak as: one principal,
// account space and app instance of this application.

#include "core/services/actor_client.hpp"

namespace quillmarsh::test_support {

inline const services::ActorRequestIdentity kTestActorIdentity{.principalId = "prn_alice",
                                                               .accountSpaceId = "as_home",
                                                               .actorRegistrationId = "reg_0001",
                                                               .appInstanceId = "inst-0001",
                                                               .platform = "linux",
                                                               .applicationId = "com.tarnwick.desktop.quillmarsh",
                                                               .signerIdentity = "CN=Quillmarsh Test",
                                                               .accountSpaceRevision = 7};

}  // namespace quillmarsh::test_support
