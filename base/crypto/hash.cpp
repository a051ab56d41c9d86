/*
 * Computes digests, HMACs and PBKDF2 keys through OpenSSL. The public functions are thin: each
 * picks a digest from the md_ accessors or a prepared HMAC context and hands it to a shared helper
 * that does the work. Digests and HMAC contexts are fetched on first use and kept for the life of
 * the process. The Sha256 class covers input that arrives in pieces. Out-of-range PBKDF2 arguments
 * come back as a KdfError, while a library failure ends the process through openssl_fatal.
 */
#include "base/crypto/hash.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/crypto/openssl_util.hpp"
#include "base/encoding/hex.hpp"

namespace quillmarsh::crypto {
namespace detail {

// Does not return, so callers may go on as if the failed step had succeeded. It prints the name of
// the step and no input data.
void openssl_fatal(const char* what) noexcept {
  std::fprintf(stderr, "quillmarsh: OpenSSL failed in %s\n", what);
  std::abort();
}

void clear_errors() noexcept { ERR_clear_error(); }

namespace {
// Fetching by name searches the providers, which is why the accessors below store the result in a
// static. That reference is held until the process ends.
const EVP_MD* fetch(const char* name) noexcept {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) openssl_fatal(name);
  return md;
}
}  // namespace

const EVP_MD* md_sha256() noexcept {
  static const EVP_MD* const md = fetch("SHA2-256");
  return md;
}
const EVP_MD* md_sha512() noexcept {
  static const EVP_MD* const md = fetch("SHA2-512");
  return md;
}
const EVP_MD* md_ripemd160() noexcept {
  static const EVP_MD* const md = fetch("RIPEMD-160");
  return md;
}

}  // namespace detail

namespace {

using detail::require;

// Hashes the parts as one continuous message with no separators or lengths between them, so {ab,
// c} and {a, bc} give the same digest. Callers that need the split to matter must encode it
// themselves. N has to be the output size of md, since the final call writes the full digest into
// out.
template <std::size_t N>
std::array<std::uint8_t, N> digest_parts(const EVP_MD* md, std::initializer_list<Bytes> parts) {
  detail::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) detail::openssl_fatal("EVP_MD_CTX_new");
  require(EVP_DigestInit_ex2(ctx.get(), md, nullptr), "EVP_DigestInit_ex2");
  for (Bytes part : parts) require(EVP_DigestUpdate(ctx.get(), part.data(), part.size()), "EVP_DigestUpdate");
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  require(EVP_DigestFinal_ex(ctx.get(), out.data(), &len), "EVP_DigestFinal_ex");
  if (len != N) detail::openssl_fatal("digest length");
  return out;
}

// The one-shot form for a single buffer; N must equal the output size of md here too.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, Bytes data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  require(EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr), "EVP_Digest");
  if (len != N) detail::openssl_fatal("digest length");
  return out;
}

// An HMAC context with its digest already chosen. Setting the digest by name
// looks the algorithm up in the provider tables, so it is done once per
// digest; each MAC starts from a copy.
EVP_MAC_CTX* hmac_template(const EVP_MD* md) {
  // The caller owns the returned context. Both callers store it in a static, and it is used only
  // as a source for copies.
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) detail::openssl_fatal("EVP_MAC_fetch");
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);  // the context keeps its own reference
  if (ctx == nullptr) detail::openssl_fatal("EVP_MAC_CTX_new");
  // A length of 0 makes OpenSSL measure the name with strlen, and the end marker closes the array.
  // The const_cast is needed because the parameter type is not const, though the name is only
  // read.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0),
      OSSL_PARAM_construct_end()};
  require(EVP_MAC_CTX_set_params(ctx, params), "EVP_MAC_CTX_set_params");
  return ctx;
}

// Works on a duplicate because the base context is shared: setting a key or feeding data changes a
// context, and concurrent MACs would mix. The parts are joined without separators, as in
// digest_parts.
template <std::size_t N>
std::array<std::uint8_t, N> hmac_parts(const EVP_MAC_CTX* base, Bytes key, std::initializer_list<Bytes> parts) {
  // HMAC_CTX is deprecated in OpenSSL 3; the EVP_MAC road is the supported one.
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> owned(EVP_MAC_CTX_dup(base), &EVP_MAC_CTX_free);
  EVP_MAC_CTX* ctx = owned.get();
  if (ctx == nullptr) detail::openssl_fatal("EVP_MAC_CTX_dup");
  // A zero-length key is legal for HMAC, but OpenSSL wants a non-null pointer.
  static const std::uint8_t empty_key = 0;
  // To EVP_MAC_init a null key means that no key is being supplied, which differs from a key of
  // length 0.
  const std::uint8_t* key_data = key.empty() ? &empty_key : key.data();
  require(EVP_MAC_init(ctx, key_data, key.size(), nullptr), "EVP_MAC_init");
  for (Bytes part : parts) require(EVP_MAC_update(ctx, part.data(), part.size()), "EVP_MAC_update");
  std::array<std::uint8_t, N> out{};
  std::size_t len = 0;
  require(EVP_MAC_final(ctx, out.data(), &len, out.size()), "EVP_MAC_final");
  if (len != N) detail::openssl_fatal("mac length");
  return out;
}

const EVP_MAC_CTX* hmac_sha256_template() {
  static const EVP_MAC_CTX* const ctx = hmac_template(detail::md_sha256());
  return ctx;
}
const EVP_MAC_CTX* hmac_sha512_template() {
  static const EVP_MAC_CTX* const ctx = hmac_template(detail::md_sha512());
  return ctx;
}

// Takes the array by reference so that the wipe reaches the caller's own copy. The secret has to
// be built before the array is cleared.
template <std::size_t N>
SecretBytes to_secret(std::array<std::uint8_t, N>& out) {
  SecretBytes secret{std::span<const std::uint8_t>(out)};
  secure_clear(out.data(), out.size());
  return secret;
}

// 1,048,576 bytes, which also keeps the requested length well inside the int that OpenSSL takes.
constexpr std::size_t max_kdf_output = 1u << 20;

// Checks run before any allocation: iterations first, then output length, then sizes. With zero
// iterations and a zero length the caller therefore sees zero_iterations.
Result<SecretBytes, KdfError> pbkdf2(const EVP_MD* md, Bytes password, Bytes salt, std::uint32_t iterations,
                                     std::size_t length) {
  if (iterations == 0) return unexpected(KdfError::zero_iterations);
  if (length == 0 || length > max_kdf_output) return unexpected(KdfError::bad_output_length);
  // OpenSSL takes these three as int, so a larger value would turn into a wrong or negative number
  // in the casts below.
  if (password.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      salt.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      iterations > static_cast<std::uint32_t>(std::numeric_limits<int>::max()))
    return unexpected(KdfError::input_too_long);
  SecretBytes out(length);
  static const std::uint8_t empty = 0;
  // An empty password or salt is accepted; the dummy byte only provides a non-null address and its
  // length stays 0.
  const char* pass = password.empty() ? reinterpret_cast<const char*>(&empty)
                                      : reinterpret_cast<const char*>(password.data());
  const std::uint8_t* salt_data = salt.empty() ? &empty : salt.data();
  require(PKCS5_PBKDF2_HMAC(pass, static_cast<int>(password.size()), salt_data, static_cast<int>(salt.size()),
                            static_cast<int>(iterations), md, static_cast<int>(length), out.data()),
          "PKCS5_PBKDF2_HMAC");
  return out;
}

}  // namespace

Sha256Digest sha256(Bytes data) { return digest<32>(detail::md_sha256(), data); }
Sha256Digest sha256(std::initializer_list<Bytes> parts) { return digest_parts<32>(detail::md_sha256(), parts); }
// The second round hashes the 32 raw bytes of the first digest, not their hex text.
Sha256Digest double_sha256(Bytes data) {
  Sha256Digest first = sha256(data);
  return sha256(Bytes(first));
}
Sha512Digest sha512(Bytes data) { return digest<64>(detail::md_sha512(), data); }
Ripemd160Digest ripemd160(Bytes data) { return digest<20>(detail::md_ripemd160(), data); }
// RIPEMD-160 over the 32 raw bytes of the SHA-256 digest, which gives 20 bytes.
Ripemd160Digest hash160(Bytes data) {
  Sha256Digest first = sha256(data);
  return ripemd160(Bytes(first));
}

struct Sha256::State {
  detail::MdCtx ctx;
};

// The context is ready for update as soon as construction ends, and finishing at once gives the
// digest of the empty message.
Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx.reset(EVP_MD_CTX_new());
  if (!state_->ctx) detail::openssl_fatal("EVP_MD_CTX_new");
  require(EVP_DigestInit_ex2(state_->ctx.get(), detail::md_sha256(), nullptr), "EVP_DigestInit_ex2");
}
// Defaulted here because destroying or moving the owned State needs its full definition, which
// stands above.
Sha256::~Sha256() = default;
// The source of a move is left without a state, so it may be destroyed or assigned to, but update
// and finish would dereference null.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(Bytes data) {
  require(EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()), "EVP_DigestUpdate");
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  require(EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &len), "EVP_DigestFinal_ex");
  // A finalised context takes no more data until it is initialised again. Doing that here lets the
  // same object start a new message, with nothing carried over from the last one.
  require(EVP_DigestInit_ex2(state_->ctx.get(), detail::md_sha256(), nullptr), "EVP_DigestInit_ex2");
  return out;
}

Sha256Digest hmac_sha256(Bytes key, Bytes data) { return hmac_parts<32>(hmac_sha256_template(), key, {data}); }
Sha256Digest hmac_sha256(Bytes key, std::initializer_list<Bytes> parts) {
  return hmac_parts<32>(hmac_sha256_template(), key, parts);
}
Sha512Digest hmac_sha512(Bytes key, Bytes data) { return hmac_parts<64>(hmac_sha512_template(), key, {data}); }

// Same MAC as hmac_sha256, for results that serve as keys: the plain array is wiped by to_secret
// once the secret has been made.
SecretBytes hmac_sha256_secret(Bytes key, Bytes data) {
  auto out = hmac_sha256(key, data);
  return to_secret(out);
}
SecretBytes hmac_sha512_secret(Bytes key, Bytes data) {
  auto out = hmac_sha512(key, data);
  return to_secret(out);
}

bool mac_equal(Bytes expected, Bytes received) noexcept { return constant_time_equal(expected, received); }

std::string sentence(KdfError error) {
  switch (error) {
    case KdfError::zero_iterations:
      return "key derivation needs at least one iteration";
    case KdfError::bad_output_length:
      return "key derivation output length is out of range";
    case KdfError::input_too_long:
      return "key derivation input is too long";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new one is not handled.
  return "key derivation failed";
}

Result<SecretBytes, KdfError> pbkdf2_hmac_sha256(Bytes password, Bytes salt, std::uint32_t iterations,
                                                 std::size_t length) {
  return pbkdf2(detail::md_sha256(), password, salt, iterations, length);
}
Result<SecretBytes, KdfError> pbkdf2_hmac_sha512(Bytes password, Bytes salt, std::uint32_t iterations,
                                                 std::size_t length) {
  return pbkdf2(detail::md_sha512(), password, salt, iterations, length);
}

std::string to_hex(Bytes data) { return lower_hex_encode(data); }

}  // namespace quillmarsh::crypto
