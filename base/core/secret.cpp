#include "base/core/secret.hpp"

#include <openssl/crypto.h>

namespace quillmarsh {

void secure_clear(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept { return constant_time_equal(a.span(), b.span()); }

bool operator==(const SecretString& a, const SecretString& b) noexcept { return constant_time_equal(a.bytes(), b.bytes()); }

}  // namespace quillmarsh
