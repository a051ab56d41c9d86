// What a Base64 text that is refused leaves in the freed heap: none of the
// bytes it decoded before the refusal, since its callers decode secrets (a
// helper's payload, seeds, keys) and a refusal gives them nothing to wipe.
// This program's own `free` (which its `operator delete` gives its blocks
// to) looks at every block the moment it is freed, while a decode runs.

#include <gtest/gtest.h>
#include <malloc.h>

#include "base/core/sanitized_build.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding/base64.hpp"

namespace {

// 48 bytes: whole groups in both alphabets, with the characters each
// alphabet has and the other has not.
const std::vector<std::uint8_t>& secret() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b;
    for (int i = 0; i < 48; ++i) b.push_back(static_cast<std::uint8_t>(0xfb ^ (i * 29)));
    return b;
  }();
  return bytes;
}

bool g_watching = false;
int g_freed_copies = 0;

void look_at(void* p) noexcept {
  if (p == nullptr || !g_watching) return;
  const std::size_t n = malloc_usable_size(p);
  if (memmem(p, n, secret().data(), secret().size()) != nullptr) ++g_freed_copies;
}

}  // namespace

#if !QM_SANITIZED_BUILD
// The sanitizer owns malloc and free: in its build only the blocks that
// operator delete gives back are looked at.
extern "C" void __libc_free(void* p);

// Blocks given back outside the watched decode are cleared first, so that
// free memory holds nothing of the test's own making.
extern "C" void free(void* p) noexcept {
  if (p != nullptr && !g_watching) std::memset(p, 0, malloc_usable_size(p));
  look_at(p);
  __libc_free(p);
}
#endif

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
#if QM_SANITIZED_BUILD
  look_at(p);
#endif
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace quillmarsh {
namespace {

TEST(Base64Memory, ARefusedTextLeavesNoneOfWhatItDecodedInTheFreedHeap) {
  const std::string standard_text = base64_encode(secret());
  const std::string url_text = base64url_encode(secret());
  ASSERT_NE(standard_text, url_text);
  enum class Decoder { standard, url, standard_lenient, url_lenient };
  struct Case {
    std::string text;
    Decoder decoder;
    std::optional<EncodingError> error;  // none: the text is taken
  };
  const Case cases[] = {
      // Taken: the caller holds the bytes and lets them go as it is (the
      // hook sees such a copy).
      {standard_text, Decoder::standard, std::nullopt},
      // A foreign character in the last group, after whole groups.
      {standard_text + "Zm9.", Decoder::standard, EncodingError::invalid_character},
      {url_text + "Zm9.", Decoder::url, EncodingError::invalid_character},
      {standard_text + "Zm9.", Decoder::standard_lenient, EncodingError::invalid_character},
      // A foreign character in a leftover of fewer than four.
      {standard_text + "Zm.", Decoder::standard, EncodingError::invalid_character},
      // A character of the other alphabet.
      {standard_text + "Zm9-", Decoder::standard, EncodingError::invalid_character},
      {url_text + "Zm9+", Decoder::url, EncodingError::invalid_character},
      {url_text + "Zm9/", Decoder::url_lenient, EncodingError::invalid_character},
      // A '=' inside the text.
      {standard_text + "Z=g=", Decoder::standard, EncodingError::invalid_padding},
      // A length of 4k+1.
      {standard_text + "Z", Decoder::standard, EncodingError::invalid_length},
      {url_text + "Z", Decoder::url, EncodingError::invalid_length},
      {standard_text + "Zm9vY", Decoder::standard_lenient, EncodingError::invalid_length},
      // Padding: missing, refused, misplaced, too much.
      {standard_text + "Zg", Decoder::standard, EncodingError::invalid_padding},
      {url_text + "Zg==", Decoder::url, EncodingError::invalid_padding},
      {standard_text + "Zg=", Decoder::standard, EncodingError::invalid_padding},
      {standard_text + "Zm9v=", Decoder::standard_lenient, EncodingError::invalid_padding},
      // Unused low bits set.
      {standard_text + "Zh==", Decoder::standard, EncodingError::trailing_bits},
      {url_text + "Zm9", Decoder::url, EncodingError::trailing_bits},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    g_freed_copies = 0;
    std::optional<EncodingError> error;
    {
      g_watching = true;
      auto decoded = c.decoder == Decoder::standard           ? base64_decode(c.text)
                     : c.decoder == Decoder::url              ? base64url_decode(c.text)
                     : c.decoder == Decoder::standard_lenient ? base64_decode(c.text, Base64Decoding::lenient)
                                                              : base64url_decode(c.text, Base64Decoding::lenient);
      if (decoded) {
        EXPECT_EQ(*decoded, secret());
      } else {
        error = decoded.error();
      }
    }
    g_watching = false;
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(g_freed_copies, c.error ? 0 : 1);
  }
}

}  // namespace
}  // namespace quillmarsh
