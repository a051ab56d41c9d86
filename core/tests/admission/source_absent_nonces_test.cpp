// The nonces of the source-absent exchanges: the admission nonce is new on
// every run.

#include "core/admission/source_absent_nonces.hpp"

#include <gtest/gtest.h>

namespace quillmarsh::admission {
namespace {

TEST(SourceAbsentNonces, TheTargetNonceNamesTheDeviceAndTheRun) {
  EXPECT_EQ(source_absent_target_nonce("device_0001", 1'772'366'400), "native-source-absent-target-device_0001-1772366400");
}

TEST(SourceAbsentNonces, TheAdmissionNonceIsFreshOnEveryRun) {
  const auto counting = [](std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
  };
  EXPECT_EQ(source_absent_admission_nonce("device_0001", counting),
            "native-source-absent-device_0001-000102030405060708090a0b0c0d0e0f");
  const auto first = source_absent_admission_nonce("device_0001");
  const auto second = source_absent_admission_nonce("device_0001");
  EXPECT_NE(first, second);
  EXPECT_TRUE(first.starts_with("native-source-absent-device_0001-"));
  EXPECT_EQ(first.size(), std::string("native-source-absent-device_0001-").size() + 32);
}

}  // namespace
}  // namespace quillmarsh::admission
