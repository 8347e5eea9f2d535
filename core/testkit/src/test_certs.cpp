/*
 * Builds a small certificate chain with OpenSSL for TLS tests: a self-signed authority and two
 * server certificates signed by it. The constructor does all the work, creating each key, filling
 * in and signing its certificate and writing PEM files; the path methods only work out names in
 * the same folder. Every OpenSSL or file step goes through check, which turns a failure into an
 * exception, while the owning pointers free what was made so far.
 */
#include "pelko/core/testkit/test_certs.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace pelko::core::testkit {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC key generation failed");
  return key;
}

// The value is OpenSSL's configuration text, such as "critical,CA:TRUE". The context gives it the
// subject and issuer certificates that the key identifiers are derived from.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, "bad extension");
  // X509_add_ext stores a copy, so the extension is freed here in either case, and before check
  // can throw.
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  check(added, "adding an extension failed");
}

// A certificate for `key` named `common_name`, signed by `issuer_key` (itself when no issuer).
Cert make_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer,
               EVP_PKEY* issuer_key, const char* alt_names) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new failed");
  X509* c = cert.get();
  // Versions count from zero: 2 means X.509 v3, which extensions need.
  check(X509_set_version(c, 2) == 1, "version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(c), serial) == 1, "serial");
  // Validity starts an hour back, so a slightly slow clock still accepts the certificate, and ends
  // seven days from now.
  check(X509_gmtime_adj(X509_getm_notBefore(c), -3600) != nullptr, "not before");
  check(X509_gmtime_adj(X509_getm_notAfter(c), 7L * 24 * 3600) != nullptr, "not after");
  check(X509_set_pubkey(c, key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(c);
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                   0) == 1,
        "subject");
  X509* signer = issuer != nullptr ? issuer : c;
  check(X509_set_issuer_name(c, X509_get_subject_name(signer)) == 1, "issuer");
  // The order matters for the authority, which is its own issuer: its authority key identifier is
  // taken from the subject key identifier, so that one has to be there first. Both need the public
  // key set above.
  add_extension(c, signer, NID_subject_key_identifier, "hash");
  add_extension(c, signer, NID_authority_key_identifier, "keyid:always");
  // Missing alternative names mark the authority, which may sign certificates; a certificate with
  // names may only act as a server.
  if (alt_names == nullptr) {
    add_extension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(c, signer, NID_key_usage, "critical,digitalSignature");
    add_extension(c, signer, NID_ext_key_usage, "serverAuth");
    add_extension(c, signer, NID_subject_alt_name, alt_names);
  }
  // Signing comes last because the signature covers every field set above. Success gives the
  // signature's size, hence the test for more than 0.
  check(X509_sign(c, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

template <class Write>
void write_pem(const std::filesystem::path& path, Write write) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  check(file != nullptr, "cannot create a PEM file");
  const bool ok = write(file);
  // fclose stands first so that the file is closed even after a failed write; it also reports
  // buffered bytes that could not be written.
  check(std::fclose(file) == 0 && ok, "cannot write a PEM file");
}

void write_cert(const std::filesystem::path& path, X509* cert) {
  write_pem(path, [cert](std::FILE* file) { return PEM_write_X509(file, cert) == 1; });
}

void write_key(const std::filesystem::path& path, EVP_PKEY* key) {
  write_pem(path, [key](std::FILE* file) {
    return PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
}

const char* leaf_stem(TestLeaf leaf) { return leaf == TestLeaf::localhost ? "localhost" : "wrong"; }

}  // namespace

// The authority's key is never written to disk and goes when the constructor returns, so nothing
// more can be signed with it later.
TestCerts::TestCerts() {
  const Key ca_key = make_key();
  const Cert ca = make_cert(ca_key.get(), "Pelko Test CA", 1, nullptr, nullptr, nullptr);
  write_cert(ca_file(), ca.get());
  struct LeafSpec {
    TestLeaf leaf;
    const char* common_name;
    const char* alt_names;
  };
  const LeafSpec leaves[] = {
      {TestLeaf::localhost, "localhost", "DNS:localhost,IP:127.0.0.1"},
      {TestLeaf::wrong_host, "wrong.example", "DNS:wrong.example"},
  };
  // The authority has serial 1 and the servers get 2 and 3, since serials must differ within one
  // issuer.
  long serial = 2;
  for (const auto& spec : leaves) {
    const Key key = make_key();
    const Cert cert =
        make_cert(key.get(), spec.common_name, serial++, ca.get(), ca_key.get(), spec.alt_names);
    write_cert(cert_file(spec.leaf), cert.get());
    write_key(key_file(spec.leaf), key.get());
  }
}

std::filesystem::path TestCerts::ca_file() const { return folder() / "ca.pem"; }

std::filesystem::path TestCerts::cert_file(TestLeaf leaf) const {
  return folder() / (std::string(leaf_stem(leaf)) + ".pem");
}

std::filesystem::path TestCerts::key_file(TestLeaf leaf) const {
  return folder() / (std::string(leaf_stem(leaf)) + ".key");
}

}  // namespace pelko::core::testkit
