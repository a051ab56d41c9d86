// The software key storage provider: OpenSSL keys kept as DER in 0600 files.
// It works like the TPM provider in every respect but one: it reports the
// software flag, never the hardware flag, so custody code that requires
// hardware refuses it.

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <utility>

#include "platform/linux/key_storage_internal.hpp"

namespace quillmarsh::platform::detail {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// d2i_AutoPrivateKey moves the pointer it is given past the bytes it read, so it gets a local
// copy. Bytes that do not parse give a null Pkey, which open_key reports as KeyCorrupt.
Pkey load_private(const SecretBytes& der) {
  const unsigned char* p = der.data();
  return Pkey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
}

std::uint32_t key_bits(EVP_PKEY* key) { return static_cast<std::uint32_t>(EVP_PKEY_get_bits(key)); }

// Call this after encrypt_init or decrypt_init. The padding has to be set first, because the two
// digest calls apply to OAEP only. OAEP and MGF1 digests are both named, as encryption and
// decryption must agree on them and OpenSSL's own default is SHA-1.
bool set_oaep_sha256(EVP_PKEY_CTX* ctx) {
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0;
}

// A handle is either pending, with key_ null and properties gathering in pending_, or finalized,
// with key_ and stored_ complete. It goes from the first to the second once, in finalize, or
// starts in the second when open_key makes it. Methods that use key_ check finalized_ first, which
// keeps a null key from reaching OpenSSL.
class SoftwareKey final : public KeyHandle {
 public:
  // A pending key.
  SoftwareKey(std::filesystem::path folder, std::string name, std::string algorithm,
              std::shared_ptr<PresenceApprover> presence)
      : folder_(std::move(folder)), presence_(std::move(presence)) {
    stored_.name = std::move(name);
    stored_.algorithm = std::move(algorithm);
  }
  // An opened key.
  SoftwareKey(std::filesystem::path folder, StoredKey stored, Pkey key, std::shared_ptr<PresenceApprover> presence)
      : folder_(std::move(folder)), presence_(std::move(presence)), stored_(std::move(stored)),
        key_(std::move(key)), finalized_(true) {}

  const std::string& name() const override { return stored_.name; }

  KeyResult<std::vector<std::uint8_t>> get_property(std::string_view property) const override {
    if (!finalized_) return unexpected(KeyStorageError::NotFinalized);
    return stored_key_property(stored_, property, key_bits(key_.get()));
  }

  KeyResult<void> set_property(std::string_view property, std::span<const std::uint8_t> value) override {
    if (finalized_) return unexpected(KeyStorageError::AlreadyFinalized);
    return set_pending_property(pending_, stored_.algorithm, property, value);
  }

  // Generates the key, fills the record and commits it; until then nothing of a pending key is on
  // disk. A name already taken shows up here, as KeyExists from the commit.
  KeyResult<void> finalize() override {
    if (finalized_) return unexpected(KeyStorageError::AlreadyFinalized);
    // The new key stays local until the commit succeeds. After a failure the handle is still
    // pending, and another call starts over with a fresh key.
    Pkey key;
    if (stored_.algorithm == kAlgorithmEcdsaP256) {
      key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    } else {
      // An RSA key with no length set gets 2048 bits; the P-256 branch does not look at the
      // length.
      key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(pending_.length.value_or(2048))));
    }
    if (!key) return unexpected(KeyStorageError::CreationFailed);
    stored_.export_policy = pending_.export_policy.value_or(0);
    stored_.ui_policy = pending_.ui_policy;
    unsigned char* der = nullptr;
    const int der_len = i2d_PrivateKey(key.get(), &der);
    if (der_len <= 0) return unexpected(KeyStorageError::CreationFailed);
    stored_.private_part = SecretBytes(std::span<const std::uint8_t>(der, static_cast<std::size_t>(der_len)));
    // This buffer, allocated by i2d_PrivateKey, holds the private key in clear, so it is wiped as
    // it is freed.
    OPENSSL_clear_free(der, static_cast<std::size_t>(der_len));
    if (auto committed = commit_stored_key(folder_, stored_); !committed) return committed;
    key_ = std::move(key);
    finalized_ = true;
    return {};
  }

  // The single supported export is the ECC public blob of a P-256 key; an RSA key gives
  // ExportFailed whatever blob type is asked for.
  KeyResult<std::vector<std::uint8_t>> export_public(std::string_view blob_type) const override {
    if (!finalized_) return unexpected(KeyStorageError::NotFinalized);
    if (blob_type != kEccPublicBlob || stored_.algorithm != kAlgorithmEcdsaP256)
      return unexpected(KeyStorageError::ExportFailed);
    // An uncompressed P-256 point is 1 + 32 + 32 = 65 bytes: the tag 0x04, X from offset 1 and Y
    // from offset 33. A compressed point has 33 bytes and fails the length check below.
    std::uint8_t point[65];
    std::size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len) != 1 ||
        len != 65 || point[0] != 0x04)
      return unexpected(KeyStorageError::ExportFailed);
    return ecc_public_blob_p256(std::span(point + 1, 32), std::span(point + 33, 32));
  }

  // Returns r and s as 32 bytes each, not the DER form OpenSSL produces. The digest is signed as
  // given, with no hashing here.
  KeyResult<std::vector<std::uint8_t>> sign_hash(std::span<const std::uint8_t> digest) override {
    if (!finalized_) return unexpected(KeyStorageError::NotFinalized);
    if (stored_.algorithm != kAlgorithmEcdsaP256) return unexpected(KeyStorageError::UnsupportedAlgorithm);
    // A digest of 1 to 64 bytes is taken; ECDSA on P-256 uses the leftmost 32 bytes of a longer
    // one.
    if (digest.empty() || digest.size() > 64) return unexpected(KeyStorageError::InvalidArgument);
    // Asked after the argument checks, so nobody is prompted for a request that would be refused
    // anyway, and before the private key is used.
    if (auto ok = require_presence(presence_.get(), stored_, "sign", use_purpose()); !ok)
      return unexpected(ok.error());
    PkeyCtx ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    std::size_t der_len = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &der_len, digest.data(), digest.size()) != 1)
      return unexpected(KeyStorageError::OperationFailed);
    // The first call gave only an upper bound. The second sets der_len to the real length, often a
    // byte or more shorter, and the parse below must use that.
    std::vector<std::uint8_t> der(der_len);
    if (EVP_PKEY_sign(ctx.get(), der.data(), &der_len, digest.data(), digest.size()) != 1)
      return unexpected(KeyStorageError::OperationFailed);
    const unsigned char* p = der.data();
    std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
    if (!sig) return unexpected(KeyStorageError::OperationFailed);
    std::vector<std::uint8_t> out(64);
    // DER drops leading zero bytes, so r or s may be shorter than 32 bytes. BN_bn2binpad pads on
    // the left: a 31-byte r gets one zero byte in front, and s still starts at offset 32.
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + 32, 32) != 32)
      return unexpected(KeyStorageError::OperationFailed);
    return out;
  }

  // Needs only the public half of the key, so no presence is asked. OAEP with SHA-256 takes 2 * 32
  // + 2 = 66 bytes of the modulus size: a 2048-bit key encrypts at most 190 bytes, and longer
  // input ends in OperationFailed.
  KeyResult<std::vector<std::uint8_t>> encrypt_oaep_sha256(std::span<const std::uint8_t> input) override {
    if (!finalized_) return unexpected(KeyStorageError::NotFinalized);
    if (stored_.algorithm != kAlgorithmRsa) return unexpected(KeyStorageError::UnsupportedAlgorithm);
    PkeyCtx ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    std::size_t len = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || !set_oaep_sha256(ctx.get()) ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, input.data(), input.size()) != 1)
      return unexpected(KeyStorageError::OperationFailed);
    std::vector<std::uint8_t> out(len);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, input.data(), input.size()) != 1)
      return unexpected(KeyStorageError::OperationFailed);
    out.resize(len);
    return out;
  }

  KeyResult<SecretBytes> decrypt_oaep_sha256(std::span<const std::uint8_t> input) override {
    if (!finalized_) return unexpected(KeyStorageError::NotFinalized);
    if (stored_.algorithm != kAlgorithmRsa) return unexpected(KeyStorageError::UnsupportedAlgorithm);
    if (auto ok = require_presence(presence_.get(), stored_, "decrypt", use_purpose()); !ok)
      return unexpected(ok.error());
    PkeyCtx ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    std::size_t len = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 || !set_oaep_sha256(ctx.get()) ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &len, input.data(), input.size()) != 1)
      return unexpected(KeyStorageError::OperationFailed);
    // Sized for the largest result, 256 bytes for a 2048-bit key; the resize after decryption cuts
    // it to the real plaintext length.
    SecretBytes out(len);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, input.data(), input.size()) != 1)
      return unexpected(KeyStorageError::OperationFailed);
    out.resize(len);
    return out;
  }

 private:
  std::filesystem::path folder_;
  // Shared with the provider, so a handle can still ask for presence after the provider is gone.
  std::shared_ptr<PresenceApprover> presence_;
  StoredKey stored_;
  PendingProperties pending_;
  Pkey key_;
  bool finalized_ = false;
};

class SoftwareProvider final : public KeyStorageProvider {
 public:
  SoftwareProvider(std::filesystem::path folder, std::shared_ptr<PresenceApprover> presence)
      : folder_(std::move(folder)), presence_(std::move(presence)) {}

  const std::string& name() const override { return name_; }

  KeyResult<std::vector<std::uint8_t>> get_property(std::string_view property) const override {
    if (property == kImplTypeProperty) return encode_u32_property(kImplSoftwareFlag);
    return unexpected(KeyStorageError::PropertyUnavailable);
  }

  KeyResult<std::unique_ptr<KeyHandle>> open_key(std::string_view key_name) override {
    auto stored = read_stored_key(folder_, key_name);
    if (!stored) return unexpected(stored.error());
    Pkey key = load_private(stored->private_part);
    if (!key) return unexpected(KeyStorageError::KeyCorrupt);
    // The recorded algorithm and the key material are separate parts of the file and must agree,
    // since later methods choose their operation by the algorithm name alone. A P-384 key recorded
    // as P-256 has 384 bits and is KeyCorrupt.
    const bool kind_ok = stored->algorithm == kAlgorithmRsa ? EVP_PKEY_is_a(key.get(), "RSA")
                                                             : stored->algorithm == kAlgorithmEcdsaP256 &&
                                                                   EVP_PKEY_is_a(key.get(), "EC") &&
                                                                   key_bits(key.get()) == 256;
    if (!kind_ok) return unexpected(KeyStorageError::KeyCorrupt);
    return std::make_unique<SoftwareKey>(folder_, std::move(*stored), std::move(key), presence_);
  }

  KeyResult<std::unique_ptr<KeyHandle>> create_persisted_key(std::string_view algorithm,
                                                             std::string_view key_name) override {
    // The name becomes part of a file name, so it is checked before a handle exists. Whether it is
    // taken is not looked up here; finalize finds that out.
    if (!is_valid_key_name(key_name)) return unexpected(KeyStorageError::InvalidKeyName);
    if (algorithm != kAlgorithmEcdsaP256 && algorithm != kAlgorithmRsa)
      return unexpected(KeyStorageError::UnsupportedAlgorithm);
    return std::make_unique<SoftwareKey>(folder_, std::string(key_name), std::string(algorithm), presence_);
  }

  // A handle already open keeps its key in memory and goes on working after the file is removed.
  KeyResult<void> delete_key(std::string_view key_name, std::string_view purpose) override {
    return delete_stored_key(folder_, key_name, presence_.get(), purpose);
  }

 private:
  std::string name_{kSoftwareKeyStorageProvider};
  std::filesystem::path folder_;
  std::shared_ptr<PresenceApprover> presence_;
};

}  // namespace

std::unique_ptr<KeyStorageProvider> make_software_provider(std::filesystem::path folder,
                                                           std::shared_ptr<PresenceApprover> presence) {
  return std::make_unique<SoftwareProvider>(std::move(folder), std::move(presence));
}

}  // namespace quillmarsh::platform::detail
