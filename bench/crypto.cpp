// The crypto kit against plain OpenSSL calls doing the same work, measured
// in the same run: each benchmark reports the ratio kit / OpenSSL as the
// counter "vs_openssl" (1.0 = no overhead). The kit's signing derives its
// nonce by RFC 6979 and the kit's opening clears the plaintext buffer, work
// the baselines do not do. P-256 signing has the project's goal, at most 0.9
// of OpenSSL's time, printed beside it ("vs_openssl_goal"); the others have
// none.

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/crypto/aead.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/p256.hpp"
#include "bench/interleaved.hpp"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::crypto;
using Clock = std::chrono::steady_clock;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark setup failed: %s\n", what);
    std::abort();
  }
}

// Runs the kit's operation in the timed loop and the baseline beside it
// with the timer paused, alternating, so a change of machine load during the
// run touches both sides alike; sets the ratio of their summed times.
template <class Kit, class Baseline>
void run_against_openssl(benchmark::State& state, Kit&& kit, Baseline&& baseline) {
  Clock::duration kit_time{}, base_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    kit();
    const auto t1 = Clock::now();
    state.PauseTiming();
    const auto t2 = Clock::now();
    baseline();
    const auto t3 = Clock::now();
    state.ResumeTiming();
    kit_time += t1 - t0;
    base_time += t3 - t2;
  }
  state.counters["vs_openssl"] =
      std::chrono::duration<double>(kit_time).count() / std::chrono::duration<double>(base_time).count();
}

// The same key as an OpenSSL EVP_PKEY, for the baseline.
EVP_PKEY* openssl_p256(const P256PrivateKey& key) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* d = BN_bin2bn(key.scalar().data(), 32, nullptr);
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, key.public_key().uncompressed().data(), 65);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* pkey = nullptr;
  check(EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params) == 1, "fromdata");
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_clear_free(d);
  return pkey;
}

// One signature over a 32-byte digest, as OpenSSL makes it (random nonce).
std::vector<std::uint8_t> openssl_sign_digest(EVP_PKEY* pkey, const Sha256Digest& digest) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
  std::vector<std::uint8_t> sig(80);
  std::size_t len = sig.size();
  check(EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size()) == 1,
        "sign");
  EVP_PKEY_CTX_free(ctx);
  sig.resize(len);
  return sig;
}

bool openssl_verify_digest(EVP_PKEY* pkey, const Sha256Digest& digest, const std::vector<std::uint8_t>& der) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
  const bool ok = EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_verify(ctx, der.data(), der.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

void BM_P256Sign(benchmark::State& state) {
  const auto key = P256PrivateKey::generate();
  EVP_PKEY* pkey = openssl_p256(key);
  const auto digest = sha256(std::string_view("benchmark message"));
  run_against_openssl(
      state, [&] { benchmark::DoNotOptimize(key.sign_digest(digest)); },
      [&] { benchmark::DoNotOptimize(openssl_sign_digest(pkey, digest)); });
  quillmarsh::bench::goal(state, "vs_openssl", 0.9);
  EVP_PKEY_free(pkey);
}
BENCHMARK(BM_P256Sign);

void BM_P256Verify(benchmark::State& state) {
  const auto key = P256PrivateKey::generate();
  EVP_PKEY* pkey = openssl_p256(key);
  const auto digest = sha256(std::string_view("benchmark message"));
  const auto raw = key.sign_digest(digest);
  const auto der = *p256_signature_raw_to_der(raw);
  check(key.public_key().verify_digest(digest, raw) && openssl_verify_digest(pkey, digest, der), "verify");
  run_against_openssl(
      state, [&] { benchmark::DoNotOptimize(key.public_key().verify_digest(digest, raw)); },
      [&] { benchmark::DoNotOptimize(openssl_verify_digest(pkey, digest, der)); });
  EVP_PKEY_free(pkey);
}
BENCHMARK(BM_P256Verify);

constexpr std::size_t kMiB = 1 << 20;

// AES-256-GCM through EVP directly: the work the kit wraps.
bool openssl_gcm(bool encrypt, const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& nonce,
                 const std::vector<std::uint8_t>& aad, const std::uint8_t* in, std::size_t in_len, std::uint8_t* out,
                 std::uint8_t* tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = (encrypt ? EVP_EncryptInit_ex2(ctx, EVP_aes_256_gcm(), key.data(), nonce.data(), nullptr)
                     : EVP_DecryptInit_ex2(ctx, EVP_aes_256_gcm(), key.data(), nonce.data(), nullptr)) == 1;
  if (encrypt) {
    ok = ok && EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
    ok = ok && EVP_EncryptUpdate(ctx, out, &len, in, static_cast<int>(in_len)) == 1;
    ok = ok && EVP_EncryptFinal_ex(ctx, out + len, &len) == 1;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  } else {
    ok = ok && EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
    ok = ok && EVP_DecryptUpdate(ctx, out, &len, in, static_cast<int>(in_len)) == 1;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1;
    ok = ok && EVP_DecryptFinal_ex(ctx, out + len, &len) == 1;
  }
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

struct GcmInputs {
  std::vector<std::uint8_t> key = std::vector<std::uint8_t>(32, 0x42);
  std::vector<std::uint8_t> nonce = std::vector<std::uint8_t>(12, 0x24);
  std::vector<std::uint8_t> aad = std::vector<std::uint8_t>(58, 0x61);
  std::vector<std::uint8_t> plaintext = std::vector<std::uint8_t>(kMiB, 0x5a);
};

void BM_AesGcmSeal1MiB(benchmark::State& state) {
  const GcmInputs in;
  run_against_openssl(
      state, [&] { benchmark::DoNotOptimize(aes256_gcm_seal(in.key, in.nonce, in.aad, in.plaintext)); },
      [&] {
    // Like the kit, a fresh output buffer per call.
    std::vector<std::uint8_t> out(kMiB + 16);
    check(openssl_gcm(true, in.key, in.nonce, in.aad, in.plaintext.data(), kMiB, out.data(), out.data() + kMiB),
          "seal");
    benchmark::DoNotOptimize(out);
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kMiB));
}
BENCHMARK(BM_AesGcmSeal1MiB);

void BM_AesGcmOpen1MiB(benchmark::State& state) {
  const GcmInputs in;
  auto sealed = *aes256_gcm_seal(in.key, in.nonce, in.aad, in.plaintext);
  run_against_openssl(
      state, [&] { benchmark::DoNotOptimize(aes256_gcm_open(in.key, in.nonce, in.aad, sealed)); },
      [&] {
    std::vector<std::uint8_t> out(kMiB);
    check(openssl_gcm(false, in.key, in.nonce, in.aad, sealed.data(), kMiB, out.data(), sealed.data() + kMiB),
          "open");
    benchmark::DoNotOptimize(out);
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kMiB));
}
BENCHMARK(BM_AesGcmOpen1MiB);

}  // namespace
