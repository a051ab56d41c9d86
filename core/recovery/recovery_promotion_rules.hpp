#pragma once

// The bounds both recovery authorizations (the preparation's and the
// takeover's) are checked against, kept in one place so the two checks can
// never drift apart. Private to the recovery promotion sources.

#include <cstdint>

#include "base/text/digest_text.hpp"
#include "core/recovery/recovery_promotion.hpp"

namespace quillmarsh::recovery::promotion_rules {

inline constexpr std::int64_t kMaxObjectCount = 1'000'000'000;
inline constexpr std::int64_t kMaxByteCount = 1'125'899'906'842'624;  // 2^50
inline constexpr std::int64_t kMaxSafeTime = 9'007'199'254'740'992;   // 2^53
inline constexpr std::int64_t kMaxLifetime = 60;
inline constexpr std::int64_t kClockAllowance = 5;

inline bool valid_closure(const DataClosure& c) {
  return is_recovery_identifier(c.checkpoint) && is_sha256_digest_text(c.digest) && c.objectCount >= 0 &&
         c.objectCount <= kMaxObjectCount && c.byteCount >= 0 && c.byteCount <= kMaxByteCount;
}

// An authorization's lifetime: at most a minute, issued no later than the
// clock allowance ahead of now, not yet expired, within safe integers.
inline bool valid_window(std::int64_t issued, std::int64_t expires, std::int64_t now) {
  return expires < kMaxSafeTime && issued <= now + kClockAllowance && issued < expires &&
         expires - issued <= kMaxLifetime && now < expires;
}

}  // namespace quillmarsh::recovery::promotion_rules
