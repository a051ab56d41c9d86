#include "base/crypto/p256.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <deque>
#include <string>
#include <vector>

#include "base/crypto/rfc6979.hpp"
#include "base/encoding/base64.hpp"
#include "base/tests/crypto/test_util.hpp"

namespace quillmarsh::crypto {
namespace {

using test::hex;
using test::normalize_hex;
using test::unhex;

// RFC 6979 appendix A.2.5: the P-256 key and its public point.
constexpr const char* kRfcScalar = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
constexpr const char* kRfcUx = "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6";
constexpr const char* kRfcUy = "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299";
constexpr const char* kOrder = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";
constexpr const char* kFieldPrime = "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF";

struct Rfc6979Case {
  const char* message;
  const char* k;
  const char* r;
  const char* s;
};

// RFC 6979 appendix A.2.5, the SHA-256 cases.
const Rfc6979Case kRfcCases[] = {
    {"sample", "A6E3C57DD01ABE90086538398355DD4C3B17AA873382B0F24D6129493D8AAD60",
     "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
     "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
    {"test", "D16B6AE827F17175E040871A1C7EC3500192C4C92677336EC2537ACAEE0008E0",
     "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
     "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
};

P256PrivateKey rfc_key() { return *P256PrivateKey::from_scalar(unhex(kRfcScalar)); }

std::vector<std::uint8_t> uncompressed(const char* x, const char* y) {
  std::vector<std::uint8_t> out{0x04};
  auto xs = unhex(x), ys = unhex(y);
  out.insert(out.end(), xs.begin(), xs.end());
  out.insert(out.end(), ys.begin(), ys.end());
  return out;
}

// OpenSSL's own ECDSA, as an independent implementation to check against.
EVP_PKEY* openssl_key(const P256PublicKey& pub, const SecretBytes* scalar) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.uncompressed().data(), 65);
  BIGNUM* d = nullptr;
  if (scalar != nullptr) {
    d = BN_bin2bn(scalar->data(), 32, nullptr);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_clear_free(d);
  return key;
}

bool openssl_verify(const P256PublicKey& pub, Bytes message, Bytes der) {
  EVP_PKEY* key = openssl_key(pub, nullptr);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestVerifyInit_ex(md, nullptr, "SHA256", nullptr, nullptr, key, nullptr);
  const bool ok = EVP_DigestVerify(md, der.data(), der.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

std::vector<std::uint8_t> openssl_sign(const P256PrivateKey& priv, Bytes message) {
  EVP_PKEY* key = openssl_key(priv.public_key(), &priv.scalar());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestSignInit_ex(md, nullptr, "SHA256", nullptr, nullptr, key, nullptr);
  std::vector<std::uint8_t> sig(80);
  std::size_t len = sig.size();
  EVP_DigestSign(md, sig.data(), &len, message.data(), message.size());
  sig.resize(len);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return sig;
}

TEST(P256, PublicPointOfKnownScalar) {
  auto key = rfc_key();
  EXPECT_EQ(hex(key.public_key().x()), normalize_hex(kRfcUx));
  EXPECT_EQ(hex(key.public_key().y()), normalize_hex(kRfcUy));
  EXPECT_EQ(hex(key.public_key().uncompressed()), hex(uncompressed(kRfcUx, kRfcUy)));
}

TEST(P256, Rfc6979NonceAndSignatures) {
  auto key = rfc_key();
  const auto order = unhex(kOrder);
  for (const auto& c : kRfcCases) {
    SCOPED_TRACE(c.message);
    const auto digest = sha256(std::string_view(c.message));
    detail::Rfc6979Nonces nonces(std::span<const std::uint8_t, 32>(order.data(), 32), key.scalar().span(), digest);
    EXPECT_EQ(hex(nonces.next().span()), normalize_hex(c.k));
    auto sig = key.sign(as_bytes(c.message));
    EXPECT_EQ(hex(sig), normalize_hex(c.r) + normalize_hex(c.s));
    // Deterministic: the same input gives the same bytes.
    EXPECT_EQ(key.sign(as_bytes(c.message)), sig);
    EXPECT_TRUE(key.public_key().verify(as_bytes(c.message), sig));
  }
}

// RFC 6979 section 3.2 step h: a rejected candidate continues the generator.
// With an order of 2^255 (first byte 0x80), candidates whose top bit is set
// are refused, so the sequence must skip them exactly as the RFC's loop does.
TEST(P256, Rfc6979GeneratorContinuesAfterRejection) {
  std::array<std::uint8_t, 32> small_order{};
  small_order[0] = 0x80;
  std::array<std::uint8_t, 32> full_order;
  full_order.fill(0xff);
  const auto scalar = unhex("0000000000000000000000000000000000000000000000000000000000000001");
  int exercised = 0;
  for (char seed = 'a'; seed <= 'z'; ++seed) {
    // A digest below both orders, so both generators start from the same state.
    auto digest = sha256(std::string_view(&seed, 1));
    digest[0] &= 0x7f;
    detail::Rfc6979Nonces all(full_order, scalar, digest), limited(small_order, scalar, digest);
    // The unrestricted generator accepts (nearly) every candidate; the
    // restricted one must give the first of them that is below 2^255.
    int skipped = 0;
    for (;;) {
      auto candidate = all.next();
      if (candidate[0] < 0x80) {
        EXPECT_EQ(hex(limited.next().span()), hex(candidate.span())) << seed;
        break;
      }
      ++skipped;
    }
    if (skipped > 0) ++exercised;
  }
  EXPECT_GT(exercised, 0);
}

TEST(P256, SignaturesInteroperateWithOpenSsl) {
  auto key = rfc_key();
  const std::string message = "quillmarsh.keystead-gateway-request.v1\nPOST\n/x\n";
  auto raw = key.sign(as_bytes(message));
  auto der = p256_signature_raw_to_der(raw);
  ASSERT_TRUE(der.has_value());
  EXPECT_EQ(key.sign_der(as_bytes(message)), *der);
  EXPECT_TRUE(openssl_verify(key.public_key(), as_bytes(message), *der));

  // OpenSSL signs with a random nonce; ours must accept it in both forms.
  auto theirs = openssl_sign(key, as_bytes(message));
  EXPECT_TRUE(key.public_key().verify_digest_der(sha256(message), theirs));
  auto theirs_raw = p256_signature_der_to_raw(theirs);
  ASSERT_TRUE(theirs_raw.has_value());
  EXPECT_TRUE(key.public_key().verify(as_bytes(message), *theirs_raw));
}

TEST(P256, VerificationRefusesWrongInputs) {
  auto key = rfc_key();
  auto other = *P256PrivateKey::from_scalar(unhex("0000000000000000000000000000000000000000000000000000000000000002"));
  const auto msg = as_bytes("sample");
  auto sig = key.sign(msg);
  EXPECT_TRUE(key.public_key().verify(msg, sig));
  EXPECT_FALSE(key.public_key().verify(as_bytes("samplf"), sig));
  EXPECT_FALSE(other.public_key().verify(msg, sig));
  for (std::size_t i : {0u, 31u, 32u, 63u}) {
    auto bad = sig;
    bad[i] ^= 0x01;
    EXPECT_FALSE(key.public_key().verify(msg, bad)) << i;
  }
  EXPECT_FALSE(key.public_key().verify(msg, std::span(sig).first(63)));

  // r and s must lie in 1 .. n-1: zero and n are refused before any math.
  const auto n = unhex(kOrder);
  const std::vector<std::uint8_t> zero(32, 0);
  auto with = [&](Bytes r, Bytes s) {
    std::vector<std::uint8_t> out(r.begin(), r.end());
    out.insert(out.end(), s.begin(), s.end());
    return out;
  };
  const auto r = std::span(sig).first(32), s = std::span(sig).subspan(32);
  EXPECT_FALSE(key.public_key().verify(msg, with(zero, s)));
  EXPECT_FALSE(key.public_key().verify(msg, with(r, zero)));
  EXPECT_FALSE(key.public_key().verify(msg, with(n, s)));
  EXPECT_FALSE(key.public_key().verify(msg, with(r, n)));
  // s + n would verify modulo n; it is out of range and must not.
  EXPECT_EQ(p256_signature_raw_to_der(with(n, s)).error(), P256Error::invalid_signature);
}

TEST(P256, DerConversionIsStrictAndRoundTrips) {
  // The "sample" signature: r and s both have the top bit set, so each
  // INTEGER needs a leading zero (0x21 bytes), giving the 72-byte maximum.
  auto sig = unhex(std::string(kRfcCases[0].r) + kRfcCases[0].s);
  auto der = p256_signature_raw_to_der(sig);
  ASSERT_TRUE(der.has_value());
  EXPECT_EQ(hex(*der), "3046022100" + normalize_hex(kRfcCases[0].r) + "022100" + normalize_hex(kRfcCases[0].s));
  EXPECT_EQ(der->size(), p256_max_der_signature_size);
  EXPECT_EQ(hex(*p256_signature_der_to_raw(*der)), hex(sig));

  // The "test" signature: s starts 0x01 9F, a 32-byte INTEGER without padding.
  auto sig2 = unhex(std::string(kRfcCases[1].r) + kRfcCases[1].s);
  auto der2 = *p256_signature_raw_to_der(sig2);
  EXPECT_EQ(hex(der2), "3045022100" + normalize_hex(kRfcCases[1].r) + "0220" + normalize_hex(kRfcCases[1].s));
  EXPECT_EQ(hex(*p256_signature_der_to_raw(der2)), hex(sig2));

  // Small values shrink to minimal INTEGERs: r = 1, s = 0x80.
  std::vector<std::uint8_t> tiny(64, 0);
  tiny[31] = 1;
  tiny[63] = 0x80;
  EXPECT_EQ(hex(*p256_signature_raw_to_der(tiny)), "300702010102020080");
  EXPECT_EQ(hex(*p256_signature_der_to_raw(unhex("300702010102020080"))), hex(tiny));

  const char* refused[] = {
      "",
      "30060201010201",              // truncated
      "3006020101020180",            // s negative
      "30070201010202000180",        // sequence length disagrees with its content
      "300702020001020101",          // r not minimal (needless leading zero)
      "30070201010202008000",        // a byte after the sequence
      "30080201010202008000",        // a byte after s inside the sequence
      "310702010102020080",          // not a SEQUENCE
      "300703010102020080",          // not an INTEGER
      "3006020100020101",            // r = 0
      "30810702010102020080",        // long-form length
  };
  for (const char* text : refused)
    EXPECT_EQ(p256_signature_der_to_raw(unhex(text)).error(), P256Error::invalid_signature) << text;
  // r = n is out of range even in otherwise good DER.
  EXPECT_FALSE(p256_signature_der_to_raw(unhex("3026022100" + normalize_hex(kOrder) + "020101")).has_value());
}

TEST(P256, PrivateScalarRange) {
  const auto n = unhex(kOrder);
  auto n_minus_1 = n;
  n_minus_1[31] -= 1;
  auto n_plus_1 = n;
  n_plus_1[31] += 1;
  EXPECT_TRUE(P256PrivateKey::from_scalar(n_minus_1).has_value());
  for (const auto& bad : {std::vector<std::uint8_t>(32, 0), n, n_plus_1, std::vector<std::uint8_t>(32, 0xff),
                          std::vector<std::uint8_t>(31, 1), std::vector<std::uint8_t>(33, 1)}) {
    auto key = P256PrivateKey::from_scalar(bad);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), P256Error::invalid_private_key);
  }
  EXPECT_EQ(sentence(P256Error::invalid_private_key), "the P-256 private key is invalid");
}

TEST(P256, GenerationRejectsOutOfRangeDraws) {
  // Zero, then n, then all ones are refused; the fourth draw is taken.
  std::deque<std::vector<std::uint8_t>> draws = {std::vector<std::uint8_t>(32, 0), unhex(kOrder),
                                                 std::vector<std::uint8_t>(32, 0xff), unhex(kRfcScalar)};
  int calls = 0;
  auto key = P256PrivateKey::generate([&](std::span<std::uint8_t> out) {
    ++calls;
    std::copy(draws.front().begin(), draws.front().end(), out.begin());
    draws.pop_front();
  });
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(hex(key.scalar().span()), normalize_hex(kRfcScalar));

  // The system source gives distinct valid keys.
  auto a = P256PrivateKey::generate(), b = P256PrivateKey::generate();
  EXPECT_FALSE(a.public_key() == b.public_key());
}

TEST(P256, PublicKeyChecks) {
  auto good = uncompressed(kRfcUx, kRfcUy);
  EXPECT_TRUE(P256PublicKey::from_uncompressed(good).has_value());
  auto off_curve = good;
  off_curve[64] ^= 0x01;
  auto compressed = std::vector<std::uint8_t>(good.begin(), good.begin() + 33);
  compressed[0] = 0x03;
  auto hybrid = good;
  hybrid[0] = 0x07;
  // x = p is not a field element, whatever y is.
  auto x_is_p = uncompressed(kFieldPrime, kRfcUy);
  for (const auto& bad : {off_curve, compressed, hybrid, x_is_p, std::vector<std::uint8_t>{0x00},
                          std::vector<std::uint8_t>(65, 0)}) {
    auto key = P256PublicKey::from_uncompressed(bad);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), P256Error::invalid_public_key);
  }
}

TEST(P256, PublicKeyText) {
  auto key = rfc_key();
  const std::string text = p256_public_key_text(key.public_key());
  // The padded standard base64 of 04 ‖ X ‖ Y, as any base64 encoder writes it.
  EXPECT_EQ(text, "p256:x963:BGD+1LolWp0xyWHrdMY1bWjASbiSO2H6bOZpYi5g8p+2eQP+EAi4vJmkGunpVii8ZPLxsgwtfp9Rd6PClNRGIpk=");
  EXPECT_EQ(text.size(), 98u);
  EXPECT_EQ(text[10], 'B');
  EXPECT_TRUE(is_valid_p256_key_text(text));
  EXPECT_EQ(*parse_p256_public_key_text(text), key.public_key());

  std::string unused_bits = text;
  unused_bits[96] = 'l';  // 'k' = 100100, 'l' = 100101: a non-zero unused bit
  const std::string refused[] = {
      text.substr(0, 97),                         // no padding
      text + "=",                                 // too much padding
      "P256:x963:" + text.substr(10),             // prefix case
      "p256:x962:" + text.substr(10),             // other prefix
      unused_bits,
      "p256:x963:" + text.substr(11) + "A",       // shifted
      "p256:x963:" + base64_encode(std::span(key.public_key().uncompressed()).first(33)),  // 33 bytes
  };
  for (const auto& bad : refused) {
    auto parsed = parse_p256_public_key_text(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_EQ(parsed.error(), P256Error::invalid_key_text);
    EXPECT_FALSE(is_valid_p256_key_text(bad));
  }
  // 65 bytes starting with 4 but not on the curve.
  auto off = uncompressed(kRfcUx, kRfcUy);
  off[64] ^= 1;
  std::string off_text = "p256:x963:" + base64_encode(off);
  EXPECT_FALSE(is_valid_p256_key_text(off_text));
}

}  // namespace
}  // namespace quillmarsh::crypto
