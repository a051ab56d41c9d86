// Admission work and the device-account enrollment reference. Known answers
// were found by an independent search over the work text as the protocol
// writes it out (SHA-256 of the eight lines), not by this code.

#include "core/admission/admission_work.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace quillmarsh::admission {
namespace {

using services::CoreErrorKind;

// Each field is a line of the hashed text, so changing one changes the digests, and kFirstSolution
// must then be searched for again.
const AdmissionWorkIdentity kIdentity{
    .platform = "windows",
    .applicationId = "com.tarnwick.desktop.quillmarsh",
    .signerIdentity = "signer-1",
    .appInstanceId = "inst-0001",
    .appInstancePublicKey = "p256:x963:BAAA",
};
// Minutes since the Unix epoch, as decimal text: 29520000 * 60 = 1771200000 seconds.
constexpr std::string_view kMinute = "29520000";
// The first counter from 0 whose work text has 18 or more leading zero bits;
// its digest is 000009f6a7e1a388... (20 bits).
constexpr std::string_view kFirstSolution = "000000000000000000000000000064cb";

TEST(AdmissionWork, WorkTextIsEightLinesEachEndedByLineFeed) {
  // The last line, the nonce, ends with a line feed too. Without it, the digests would differ and
  // the known answers below would no longer hold.
  EXPECT_EQ(admission_work_text(kIdentity, kMinute, "00000000000000000000000000000001"),
            "quillmarsh.device-native-desktop-admission-work.v1\nwindows\ncom.tarnwick.desktop.quillmarsh\n"
            "signer-1\ninst-0001\np256:x963:BAAA\n29520000\n00000000000000000000000000000001\n");
}

TEST(AdmissionWork, LeadingZeroBits) {
  // The bits are counted from the top of the first byte. 00 00 3F gives 8 + 8 + 2 = 18, and 00 01
  // 00 gives 8 + 7 = 15, where the zeros after the first set bit do not count.
  const struct {
    std::array<std::uint8_t, 3> head;
    unsigned bits;
  } cases[] = {
      {{0x00, 0x00, 0x3F}, 18}, {{0x00, 0x00, 0x7F}, 17}, {{0x00, 0x00, 0x01}, 23},
      {{0x80, 0x00, 0x00}, 0},  {{0x00, 0x01, 0x00}, 15},
  };
  for (const auto& c : cases) {
    crypto::Sha256Digest digest{};
    // The bytes after the head are all ones, so the count has to stop within the three bytes of
    // the case.
    digest.fill(0xFF);
    std::memcpy(digest.data(), c.head.data(), 3);
    EXPECT_EQ(leading_zero_bits(digest), c.bits);
  }
  // With no set bit at all, the count is the digest's full length and must not run past it.
  EXPECT_EQ(leading_zero_bits(crypto::Sha256Digest{}), 256u);
}

TEST(AdmissionWork, KnownSolutionFromZero) {
  const auto work = search_admission_work(kIdentity, kMinute, WorkCounter{});
  ASSERT_TRUE(work);
  EXPECT_EQ(work->algorithm, "sha256-leading-zero-bits");
  EXPECT_EQ(work->issuedAtMinute, kMinute);
  EXPECT_EQ(work->nonce, kFirstSolution);
  // Hashes the text again from the returned nonce, so the proof does not rest on the search's own
  // count.
  EXPECT_GE(leading_zero_bits(crypto::sha256(admission_work_text(kIdentity, kMinute, work->nonce))), 18u);
  EXPECT_EQ(json::write_text(kAdmissionWork, *work),
            R"({"algorithm":"sha256-leading-zero-bits","issuedAtMinute":"29520000","nonce":")" +
                std::string(kFirstSolution) + R"("})");
}

TEST(AdmissionWork, CounterWrapsAt2To128) {
  const WorkCounter top{.high = UINT64_MAX, .low = UINT64_MAX};
  EXPECT_EQ(top.hex(), std::string(32, 'f'));
  EXPECT_EQ(top.plus(1).hex(), std::string(32, '0'));
  // Adding 1 to a full low half must carry into the high half.
  EXPECT_EQ((WorkCounter{.high = 0, .low = UINT64_MAX}).plus(1).hex(), "00000000000000010000000000000000");
  // 1000 below the top there is no solution before the wrap: the search
  // wraps and finds the first solution from zero.
  const auto work = search_admission_work(kIdentity, kMinute, WorkCounter{.high = UINT64_MAX, .low = UINT64_MAX - 999});
  ASSERT_TRUE(work);
  // The start value and the top are both tried, which makes 1000 attempts, and 25804 more follow
  // from zero. The default limit on attempts must allow for these 26804.
  EXPECT_EQ(work->nonce, kFirstSolution);
}

TEST(AdmissionWork, StartValueIsReadLeastSignificantByteFirst) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = 0x01;
  bytes[15] = 0xAB;
  // Byte 0 ends up as the last two hex digits and byte 15 as the first two.
  EXPECT_EQ(WorkCounter::from_le_bytes(bytes).hex(), "ab000000000000000000000000000001");
}

TEST(AdmissionWork, SolveReadsClockAndRandomOnce) {
  // The last second of the minute, so rounding up instead of down would give 29520001.
  ManualClock clock(UtcTime::from_unix_seconds(29'520'000LL * 60 + 59));
  int draws = 0;
  // Counts its calls and fills in zeros. The search then starts from counter 0 and must reach the
  // known first solution.
  const crypto::FillRandom zeros = [&](std::span<std::uint8_t> out) {
    ++draws;
    std::ranges::fill(out, 0);
  };
  const auto work = solve_admission_work(kIdentity, clock, zeros);
  ASSERT_TRUE(work);
  EXPECT_EQ(draws, 1);
  EXPECT_EQ(work->issuedAtMinute, kMinute);
  EXPECT_EQ(work->nonce, kFirstSolution);

  // Random starts: two searches give different valid nonces.
  const auto a = solve_admission_work(kIdentity, clock);
  const auto b = solve_admission_work(kIdentity, clock);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->nonce, b->nonce);
  for (const auto& w : {*a, *b}) {
    EXPECT_GE(leading_zero_bits(crypto::sha256(admission_work_text(kIdentity, kMinute, w.nonce))), 18u);
  }
}

// A clock that moves on a minute every time it is read.
class RunningClock final : public Clock {
 public:
  explicit RunningClock(UtcTime start) : next_(start) {}
  UtcTime now() const override {
    ++reads;
    const UtcTime t = next_;
    // The time moves on within a const now(), which is why next_ and reads are mutable.
    next_ = next_ + std::chrono::minutes(1);
    return t;
  }
  mutable int reads = 0;

 private:
  mutable UtcTime next_;
};

TEST(AdmissionWork, TheMinuteIsTheOneTheSearchStartedIn) {
  const RunningClock clock(UtcTime::from_unix_seconds(29'520'000LL * 60));
  const auto work = solve_admission_work(kIdentity, clock);
  ASSERT_TRUE(work);
  // A second reading would return minute 29520001, and the work could then name a minute other
  // than the one that was hashed.
  EXPECT_EQ(clock.reads, 1);
  EXPECT_EQ(work->issuedAtMinute, kMinute);
}

TEST(AdmissionWork, MinuteIsTheFloorOfTheSeconds) {
  EXPECT_EQ(issued_at_minute(UtcTime::from_unix_seconds(0)), "0");
  EXPECT_EQ(issued_at_minute(UtcTime::from_unix_seconds(119)), "1");
  // Times before the epoch show the difference between floor and C++ division, which rounds toward
  // zero: -1 / 60 would give 0, and -61 / 60 would give -1 instead of -2.
  EXPECT_EQ(issued_at_minute(UtcTime::from_unix_seconds(-1)), "-1");
  EXPECT_EQ(issued_at_minute(UtcTime::from_unix_seconds(-60)), "-1");
  EXPECT_EQ(issued_at_minute(UtcTime::from_unix_seconds(-61)), "-2");
}

TEST(AdmissionWork, ExhaustedRangeIsRefused) {
  // The first solution from zero is attempt 25803: a range that ends before it fails.
  const auto work = search_admission_work(kIdentity, kMinute, WorkCounter{}, 25'803);
  // The limit counts attempts, not the last counter: 25803 attempts from zero cover counters 0 to
  // 25802 and stop just short of 0x64cb, which is 25803. One more attempt finds it.
  ASSERT_FALSE(work);
  EXPECT_EQ(work.error().sentence(), "desktop Keystead alignment bootstrap is invalid or mismatched");
  EXPECT_TRUE(search_admission_work(kIdentity, kMinute, WorkCounter{}, 25'804));
  EXPECT_FALSE(search_admission_work(kIdentity, kMinute, WorkCounter{}, 0));
}

TEST(EnrollmentRef, KnownAnswer) {
  // SHA-256 of "quillmarsh.desktop.device-account.v1\nreg-0001\ndevice-1\n".
  const auto ref = device_account_enrollment_ref("reg-0001", "device-1");
  ASSERT_TRUE(ref);
  EXPECT_EQ(*ref, "denr_2696b226536c529f825d06c311857bb3aa403190be6daf96532c40588d147ad7");
  // "denr_" is 5 characters and the digest in hex is 64.
  EXPECT_EQ(ref->size(), 69u);
  EXPECT_EQ(*device_account_enrollment_ref("reg-0001", "device-1"), *ref);
  // The two ids are not interchangeable: each has its own line in the hashed text, so swapping
  // them gives another reference.
  EXPECT_NE(*device_account_enrollment_ref("device-1", "reg-0001"), *ref);
}

TEST(EnrollmentRef, IdentifierRule) {
  // The longest identifier that is accepted; the cases also try 129 characters.
  const std::string ok128(128, 'a');
  const struct {
    std::string registration;
    std::string device;
    bool ok;
  } cases[] = {
      {"abc", ok128, true},  {"ab", "device-1", false},         {std::string(129, 'a'), "device-1", false},
      {"_reg", "device-1", false}, {"reg-0001", "-dev", false}, {"reg-0001", "dev ice", false},
      {"reg-0001", "dev/1", false}, {"reg-0001", "dévice", false}, {"", "device-1", false},
  };
  for (const auto& c : cases) {
    const auto ref = device_account_enrollment_ref(c.registration, c.device);
    EXPECT_EQ(ref.has_value(), c.ok) << c.registration << " / " << c.device;
    if (!ref) {
      // The same sentence is given for each refusal, whichever of the two ids was bad and for
      // whatever reason.
      EXPECT_EQ(ref.error().sentence(), "activation must contain one opaque broker request id and no other data");
    }
  }
}

}  // namespace
}  // namespace quillmarsh::admission
