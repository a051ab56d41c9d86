#pragma once

// Certificates made fresh in each test process: a test CA with a server
// certificate it signed, and two self-signed server certificates to pin. All
// are for the loopback names (IP 127.0.0.1, DNS localhost), P-256, valid from
// an hour ago for a day. Nothing is written to disk.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quillmarsh::test_support {

struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

struct TestCertificate {
  std::shared_ptr<X509> certificate;
  std::shared_ptr<EVP_PKEY> key;

  std::vector<std::uint8_t> der() const;
  std::string pem() const;
};

struct TestPki {
  TestCertificate ca;             // a CA certificate, trusted only where a test says so
  TestCertificate ca_signed;      // a server certificate signed by `ca`
  TestCertificate pinned;         // a self-signed server certificate
  TestCertificate other_pinned;   // another one, to pin where the server shows `pinned`

  // Made once per process and shared: key generation is the slow part.
  static const TestPki& shared();
};

}  // namespace quillmarsh::test_support
