// The nonces of the source-absent exchanges: each is its request's
// identifier, so a retried admission sends the same one.

#include "core/admission/source_absent_nonces.hpp"

#include <gtest/gtest.h>

namespace quillmarsh::admission {
namespace {

TEST(SourceAbsentNonces, TheTargetNonceNamesTheDeviceAndTheRun) {
  EXPECT_EQ(source_absent_target_nonce("device_0001", 1'772'366'400), "native-source-absent-target-device_0001-1772366400");
}

TEST(SourceAbsentNonces, TheAdmissionNonceIsTheDevicesLabelAndNothingAfterIt) {
  EXPECT_EQ(source_absent_admission_nonce("device_0001"), "native-source-absent-device_0001");
  EXPECT_EQ(source_absent_admission_nonce("device_0001"), source_absent_admission_nonce("device_0001"));
}

}  // namespace
}  // namespace quillmarsh::admission
