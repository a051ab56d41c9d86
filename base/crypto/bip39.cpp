#include "base/crypto/bip39.hpp"

#include <algorithm>

#include "base/crypto/hash.hpp"

namespace quillmarsh::crypto {
namespace detail {
// Generated at build time from data/bip39-english.txt.
extern const std::array<std::string_view, 2048> bip39_english_words;
}  // namespace detail

namespace {

constexpr std::size_t max_words = 24;

bool is_ascii(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Clears a small array of word indices (they spell the secret) on scope exit.
struct Indices {
  std::array<std::uint16_t, max_words> values{};
  std::size_t count = 0;
  ~Indices() { secure_clear(values.data(), sizeof(values)); }
};

}  // namespace

std::string sentence(Bip39Error error) {
  switch (error) {
    case Bip39Error::invalid_entropy_length:
      return "recovery phrase entropy must be 16, 20, 24, 28 or 32 bytes";
    case Bip39Error::invalid_word_count:
      return "recovery phrase must have 12, 15, 18, 21 or 24 words";
    case Bip39Error::unknown_word:
      return "recovery phrase has a word that is not on the word list";
    case Bip39Error::checksum_mismatch:
      return "recovery phrase checksum does not match";
    case Bip39Error::not_ascii:
      return "recovery phrase seed text must be ASCII";
  }
  return "recovery phrase is invalid";
}

std::span<const std::string_view, 2048> bip39_english_word_list() noexcept { return detail::bip39_english_words; }

std::optional<std::size_t> bip39_word_index(std::string_view word) noexcept {
  const auto& words = detail::bip39_english_words;
  // The list is in byte order, which the data file's test confirms.
  auto it = std::lower_bound(words.begin(), words.end(), word);
  if (it == words.end() || *it != word) return std::nullopt;
  return static_cast<std::size_t>(it - words.begin());
}

Result<SecretString, Bip39Error> bip39_phrase_from_entropy(std::span<const std::uint8_t> entropy) {
  const std::size_t n = entropy.size();
  if (n < 16 || n > 32 || n % 4 != 0) return unexpected(Bip39Error::invalid_entropy_length);
  // entropy ‖ checksum, where the checksum is the first n/4 bits (at most 8)
  // of SHA-256(entropy): one extra byte holds it.
  SecretBytes bits(entropy);
  Sha256Digest check = sha256(entropy);
  bits.append(std::span<const std::uint8_t>(check.data(), 1));
  secure_clear(check.data(), check.size());
  const std::size_t word_count = (n * 8 + n / 4) / 11;
  SecretString phrase;
  for (std::size_t w = 0; w < word_count; ++w) {
    std::size_t index = 0;
    for (std::size_t b = 0; b < 11; ++b) {
      const std::size_t bit = w * 11 + b;
      index = index << 1 | ((bits[bit / 8] >> (7 - bit % 8)) & 1u);
    }
    if (w > 0) phrase.append(" ");
    phrase.append(detail::bip39_english_words[index]);
  }
  return phrase;
}

Result<SecretBytes, Bip39Error> bip39_entropy_from_phrase(std::string_view phrase) {
  Indices indices;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(phrase.find(' ', start), phrase.size());
    if (indices.count == max_words) return unexpected(Bip39Error::invalid_word_count);
    const std::string_view word = phrase.substr(start, end - start);
    // An empty piece (two spaces, or a space at either end) is a malformed
    // count, not an unknown word.
    if (word.empty()) return unexpected(Bip39Error::invalid_word_count);
    auto index = bip39_word_index(word);
    if (!index) return unexpected(Bip39Error::unknown_word);
    indices.values[indices.count++] = static_cast<std::uint16_t>(*index);
    if (end == phrase.size()) break;
    start = end + 1;
  }
  const std::size_t count = indices.count;
  if (count < 12 || count % 3 != 0) return unexpected(Bip39Error::invalid_word_count);

  // 11 bits per word: entropy of count * 32 / 3 bits, then count / 3 checksum bits.
  const std::size_t entropy_bytes = count * 4 / 3;
  SecretBytes bits(entropy_bytes + 1);
  for (std::size_t w = 0; w < count; ++w)
    for (std::size_t b = 0; b < 11; ++b) {
      const std::size_t bit = w * 11 + b;
      if ((indices.values[w] >> (10 - b)) & 1u) bits[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
    }
  SecretBytes entropy(bits.span().first(entropy_bytes));
  Sha256Digest check = sha256(entropy.span());
  const std::size_t check_bits = count / 3;
  const std::uint8_t mask = static_cast<std::uint8_t>(0xff00u >> check_bits);
  const bool ok = (check[0] & mask) == (bits[entropy_bytes] & mask);
  secure_clear(check.data(), check.size());
  if (!ok) return unexpected(Bip39Error::checksum_mismatch);
  return entropy;
}

Result<SecretBytes, Bip39Error> bip39_seed(std::string_view phrase, std::string_view passphrase) {
  if (!is_ascii(phrase) || !is_ascii(passphrase)) return unexpected(Bip39Error::not_ascii);
  SecretString salt("mnemonic");
  salt.append(passphrase);
  auto seed = pbkdf2_hmac_sha512(as_bytes(phrase), salt.bytes(), 2048, 64);
  // Fixed, valid parameters: the derivation cannot refuse them.
  return std::move(*seed);
}

}  // namespace quillmarsh::crypto
