/*
 * Makes the test certificates in memory with OpenSSL. TestPki::shared builds the set on first use
 * through make_certificate, which fills in one certificate and signs it last, because the
 * signature covers the fields set before it. Failed OpenSSL calls surface as a std::runtime_error
 * from require.
 */
#include "tests/support/test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <stdexcept>

namespace quillmarsh::test_support {
namespace {

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

std::shared_ptr<EVP_PKEY> new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  require(key != nullptr, "key generation");
  return {key, PkeyDeleter{}};
}

// The context carries issuer and subject, because values such as hash and keyid:always are worked
// out from their keys and extensions.
void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  require(extension != nullptr, "extension");
  // X509_add_ext appends a copy, so the extension made here is freed below.
  require(X509_add_ext(certificate, extension, -1) == 1, "add extension");
  X509_EXTENSION_free(extension);
}

// `issuer` null makes a self-signed certificate.
TestCertificate make_certificate(const char* common_name, bool is_ca, const TestCertificate* issuer) {
  TestCertificate made;
  made.key = new_key();
  X509* raw = X509_new();
  require(raw != nullptr, "certificate");
  made.certificate.reset(raw, X509Deleter{});
  // The field counts from zero: 2 is X.509 version 3, which extensions need.
  require(X509_set_version(raw, 2) == 1, "version");

  unsigned char serial_bytes[16];
  require(RAND_bytes(serial_bytes, sizeof serial_bytes) == 1, "serial");
  // Clears the sign bit, so that the serial is not negative: a first byte of 0xFF becomes 0x7F.
  serial_bytes[0] &= 0x7F;
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  require(serial != nullptr && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(raw)) != nullptr, "serial");
  BN_free(serial);

  // Offsets are seconds from now; starting an hour back tolerates a clock that is a little behind.
  require(X509_gmtime_adj(X509_getm_notBefore(raw), -3600) != nullptr, "not before");
  require(X509_gmtime_adj(X509_getm_notAfter(raw), 86'400) != nullptr, "not after");
  X509_NAME* name = X509_get_subject_name(raw);
  require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                                     -1, -1, 0) == 1,
          "subject");
  // A self-signed certificate is its own issuer, so its subject name has to be set before it is
  // read here.
  X509* issuer_certificate = issuer != nullptr ? issuer->certificate.get() : raw;
  require(X509_set_issuer_name(raw, X509_get_subject_name(issuer_certificate)) == 1, "issuer");
  require(X509_set_pubkey(raw, made.key.get()) == 1, "public key");

  // Hashes the public key, so it must come after X509_set_pubkey.
  add_extension(raw, issuer_certificate, NID_subject_key_identifier, "hash");
  if (is_ca) {
    add_extension(raw, issuer_certificate, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(raw, issuer_certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(raw, issuer_certificate, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(raw, issuer_certificate, NID_key_usage, "critical,digitalSignature");
    add_extension(raw, issuer_certificate, NID_ext_key_usage, "serverAuth");
    add_extension(raw, issuer_certificate, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Copies the issuer's subject key identifier, which make_certificate has already put into that
  // issuer.
  if (issuer != nullptr) add_extension(raw, issuer_certificate, NID_authority_key_identifier, "keyid:always");

  // The issuer's private key signs; without an issuer it is the new key itself.
  EVP_PKEY* signing_key = issuer != nullptr ? issuer->key.get() : made.key.get();
  require(X509_sign(raw, signing_key, EVP_sha256()) > 0, "sign");
  return made;
}

}  // namespace

std::vector<std::uint8_t> TestCertificate::der() const {
  const int size = i2d_X509(certificate.get(), nullptr);
  require(size > 0, "DER size");
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
  // i2d_X509 moves the pointer it is given past what it wrote, so it gets a copy and not the
  // vector's own.
  unsigned char* cursor = out.data();
  require(i2d_X509(certificate.get(), &cursor) == size, "DER");
  return out;
}

std::string TestCertificate::pem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  require(out && PEM_write_bio_X509(out.get(), certificate.get()) == 1, "PEM");
  char* data = nullptr;
  // The bytes belong to the BIO, so they are copied into the string before it is freed.
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

const TestPki& TestPki::shared() {
  // Initialised once even when threads race for it; if making it throws, the next call tries
  // again.
  static const TestPki pki = [] {
    TestPki made;
    // The CA comes first, since ca_signed takes its name and key.
    made.ca = make_certificate("Quillmarsh Test CA", true, nullptr);
    made.ca_signed = make_certificate("127.0.0.1", false, &made.ca);
    made.pinned = make_certificate("127.0.0.1", false, nullptr);
    made.other_pinned = make_certificate("127.0.0.1", false, nullptr);
    return made;
  }();
  return pki;
}

}  // namespace quillmarsh::test_support
