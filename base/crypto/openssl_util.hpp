#pragma once

// Internal helpers shared by the crypto sources: owning handles for OpenSSL
// objects and the one policy for OpenSSL calls that can only fail when memory
// runs out.

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>

namespace quillmarsh::crypto::detail {

// OpenSSL reports allocation failure for digest and MAC steps with fixed
// inputs; there is no sensible recovery, so the process stops rather than
// carry on with an unset digest.
[[noreturn]] void openssl_fatal(const char* what) noexcept;
inline void require(int ok, const char* what) noexcept {
  if (ok != 1) openssl_fatal(what);
}

// Drops the errors OpenSSL queued for an expected failure (a malformed key,
// a wrong ciphertext), so they cannot surface in an unrelated later check.
void clear_errors() noexcept;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const noexcept { BN_clear_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* p) const noexcept { BN_CTX_free(p); }
};

using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

// Algorithms fetched once from the default provider and kept for the life of
// the process.
const EVP_MD* md_sha256() noexcept;
const EVP_MD* md_sha512() noexcept;
const EVP_MD* md_ripemd160() noexcept;

}  // namespace quillmarsh::crypto::detail
