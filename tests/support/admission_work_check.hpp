#pragma once

// The authentication service's check of a device-native request's proof of
// work: the exact members of the work object and 18 leading zero bits over
// the work text of the identity texts the request names.

#include "base/json/value.hpp"

namespace quillmarsh::test_support {

// `identity` is the object holding platform, applicationId, signerIdentity,
// appInstanceId and appInstancePublicKey (other members are ignored).
bool admission_work_holds(const json::Value& work, const json::Value& identity);

}  // namespace quillmarsh::test_support
