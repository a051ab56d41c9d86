/*
 * Checks how a payload is cut into carrier frames, how frames are put together again, and how they
 * are written and read as JSON. split() supplies good frames, the failure cases alter copies of
 * them, and error_of() turns the outcome of reassembly into text to compare. A frame carries up to
 * 800 payload bytes as unpadded base64 text, and a transfer has at most 4096 frames. Several
 * expectations depend on which check comes first, so reordering the checks changes the sentences
 * seen here.
 */
#include "core/key_transfer/carrier_frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json/record.hpp"

namespace quillmarsh::key_transfer {
namespace {

constexpr std::string_view kId = "krt_0123456789abcdef";

// Repeats the letters a to w. As 23 does not divide 800, the frames begin at different letters:
// byte 800 is 's' (800 % 23 = 18). Frames joined in the wrong order would therefore give another
// payload.
std::string payload_of(std::size_t n) {
  std::string p(n, '\0');
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<char>('a' + i % 23);
  return p;
}

// A failed split marks the test as failed but returns an empty list, so check the size before
// indexing into the result.
std::vector<CarrierFrame> split(std::string_view payload, std::string_view id = kId,
                                std::string_view kind = "envelope") {
  auto frames = split_into_carrier_frames(payload, id, kind);
  EXPECT_TRUE(frames.has_value());
  return frames.value_or(std::vector<CarrierFrame>{});
}

std::string error_of(const std::vector<CarrierFrame>& frames) {
  auto r = reassemble_carrier_frames(frames);
  return r ? std::string("ok") : r.error().message;
}

TEST(CarrierFrames, SplitSizesAndRoundTripInReverseOrder) {
  // 800 bytes just fill one frame. They are 6400 bits, at 6 bits a character 1066.7, hence 1067
  // characters without padding.
  auto one = split(payload_of(800));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].frameCount, 1u);
  EXPECT_EQ(one[0].chunk.size(), 1067u);

  // One byte more opens a second frame. That single byte takes two characters.
  const auto payload = payload_of(801);
  auto two = split(payload, "kri_abcdefgh", "invitation");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].chunk.size(), 2u);
  EXPECT_EQ(two[1].sequenceIndex, 1u);
  // Frames may arrive in any order: reassembly places them by sequenceIndex and not by their
  // position in the list.
  std::reverse(two.begin(), two.end());
  auto back = reassemble_carrier_frames(two);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->payload, payload);
  EXPECT_EQ(back->transferId, "kri_abcdefgh");
  EXPECT_EQ(back->payloadKind, "invitation");
}

TEST(CarrierFrames, SplitLimits) {
  struct Case {
    std::size_t size;
    std::string id;
    std::string expected;
  };
  // 3276801 is 4096 * 800 + 1. It is far below the 16 MiB payload limit but needs one frame too
  // many, hence the other sentence. In the identities, seven characters after the prefix are
  // refused and eight accepted, and the dot is refused although its length would do.
  const Case cases[] = {
      {0, std::string(kId), "device transfer payload is outside the carrier limit"},
      {16 * 1024 * 1024 + 1, std::string(kId), "device transfer payload is outside the carrier limit"},
      {3276801, std::string(kId), "device transfer requires too many carrier frames"},
      {10, "kri_1234567", "device transfer carrier identity is invalid"},
      {10, "krt_1234.5678", "device transfer carrier identity is invalid"},
      {10, "kri_12345678", "ok"},
  };
  for (const auto& c : cases) {
    auto r = split_into_carrier_frames(payload_of(c.size), c.id, "envelope");
    EXPECT_EQ(r ? std::string("ok") : r.error().message, c.expected) << c.size << " " << c.id;
  }
  auto most = split_into_carrier_frames(payload_of(3276800), kId, "envelope");
  ASSERT_TRUE(most);
  EXPECT_EQ(most->size(), 4096u);
}

TEST(CarrierFrames, ReassemblyFailures) {
  // 2000 bytes give chunks of 800, 800 and 400.
  const auto base = split(payload_of(2000));  // three frames
  ASSERT_EQ(base.size(), 3u);
  auto other = split(payload_of(2000), "krt_zzzzzzzzzzzz");

  EXPECT_EQ(error_of({}), "device transfer requires a bounded frame collection");
  // All 4097 entries are the same frame, yet the sentence is about the collection: the size limit
  // is checked before duplicates.
  EXPECT_EQ(error_of(std::vector<CarrierFrame>(4097, base[0])), "device transfer requires a bounded frame collection");

  auto missing = base;
  missing.pop_back();
  EXPECT_EQ(error_of(missing), "device transfer frame collection is incomplete");
  // Back to three frames, which matches frameCount, so the incomplete check passes and the second
  // copy of index 1 is what gets reported.
  auto doubled = missing;
  doubled.push_back(base[1]);
  EXPECT_EQ(error_of(doubled), "device transfer contains a duplicate frame");

  auto mixed = base;
  // Same payload under another transfer identity, so only the metadata gives the foreign frame
  // away.
  mixed[2] = other[2];
  EXPECT_EQ(error_of(mixed), "device transfer frame metadata changed");

  auto padded = base;
  padded[2].chunk += "=";
  EXPECT_EQ(error_of(padded), "device transfer frame encoding is invalid");

  auto upper = base;
  // The digest still has the same value, but only lower-case hex is accepted, so the frame is
  // malformed rather than mismatched.
  std::transform(upper[1].chunkSha256.begin(), upper[1].chunkSha256.end(), upper[1].chunkSha256.begin(), ::toupper);
  EXPECT_EQ(error_of(upper), "device transfer frame is invalid");

  auto changed = base;
  // Always picks a different character that is still valid base64, so the chunk decodes and only
  // its checksum can catch the change.
  changed[1].chunk[0] = changed[1].chunk[0] == 'A' ? 'B' : 'A';
  EXPECT_EQ(error_of(changed), "device transfer frame checksum does not match");

  auto digest = base;
  // Changed in every frame, since a single one would already fail as changed metadata. The chunk
  // checksums still hold, which leaves the digest of the whole payload.
  for (auto& f : digest) f.payloadSha256 = std::string(64, 'a');
  EXPECT_EQ(error_of(digest), "device transfer payload checksum does not match");

  auto over = base;
  // The first two chunks already make 1600 bytes, over the declared 1000. Declaring 3000 instead
  // is never exceeded, and the shortfall is reported with the payload checksum sentence.
  for (auto& f : over) f.payloadByteLength = 1000;
  EXPECT_EQ(error_of(over), "device transfer exceeds its declared byte budget");
  auto under = base;
  for (auto& f : under) f.payloadByteLength = 3000;
  EXPECT_EQ(error_of(under), "device transfer payload checksum does not match");

  auto bad_first = base;
  bad_first[0].format = "other";
  // The frame count would also make the collection incomplete, but the faulty frame itself is
  // reported first.
  bad_first[0].frameCount = 9;
  EXPECT_EQ(error_of(bad_first), "device transfer frame is invalid");
}

TEST(CarrierFrames, ReadsObjectAndArrayFormsAndRefusesStrangers) {
  const auto frames = split(payload_of(900));
  const auto text = carrier_frames_text(frames);
  auto back = json::read_list_text(carrier_frame_desc(), text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, frames);
  EXPECT_TRUE(text.starts_with("[{\"format\":\"quillmarsh-keystead-key-replication-frame-v1\",\"transferId\""));

  const auto& f = frames[0];
  // The array form gives the values in field order without names: index 0, 2 frames, 900 bytes in
  // all.
  const std::string array_form = "[[\"" + f.format + "\",\"" + f.transferId + "\",\"envelope\",0,2,900,\"" +
                                 f.payloadSha256 + "\",\"" + f.chunkSha256 + "\",\"" + f.chunk + "\"]]";
  auto from_array = json::read_list_text(carrier_frame_desc(), array_form);
  ASSERT_TRUE(from_array);
  EXPECT_EQ((*from_array)[0], f);
  EXPECT_FALSE(json::read_text(carrier_frame_desc(), R"({"format":"x","extra":1})"));

  std::string one;
  serialize_carrier_frame(one, f);
  std::string two;
  serialize_carrier_frame(two, frames[1]);
  EXPECT_EQ(text, "[" + one + "," + two + "]");
  // Drops the closing brace to append a tenth field to the nine known ones.
  auto tenth = json::read_text(carrier_frame_desc(), one.substr(0, one.size() - 1) + ",\"note\":\"x\"}");
  ASSERT_FALSE(tenth);
  EXPECT_TRUE(tenth.error().message.starts_with("unknown field `note`, expected one of `format`, `transferId`"))
      << tenth.error().message;
  // Cuts from the comma before chunkSha256 to the comma before chunk, which leaves well-formed
  // JSON with one field missing. The closing quote in the second search keeps it from matching
  // chunkSha256.
  const auto without_chunk_digest = std::string(one).replace(one.find(",\"chunkSha256\""),
                                                             one.find(",\"chunk\":") - one.find(",\"chunkSha256\""), "");
  auto missing = json::read_text(carrier_frame_desc(), without_chunk_digest);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("missing field `chunkSha256`")) << missing.error().message;
  EXPECT_FALSE(json::read_text(carrier_frame_desc(), text.substr(1, text.find("},{") ) + ",\"sequenceIndex\":-1}"));
}

}  // namespace
}  // namespace quillmarsh::key_transfer
