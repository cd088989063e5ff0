/*
 * Builds a throwaway two-level certificate chain with OpenSSL and hands it back as PEM text. A
 * fresh key signs its own CA certificate, then that same key signs a server certificate that has a
 * key of its own. A failed OpenSSL step becomes an exception, and owning pointers free whatever
 * was built until then. The CA certificate must be complete before the server's is made, which
 * takes its issuer name and key identifier from it.
 */
#include "platform/testing/test_certificates.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace pivane::platform::testing {

namespace {

template <auto Free>
struct Freer {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using UniqueKey = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using UniqueCert = std::unique_ptr<X509, Freer<X509_free>>;
using UniqueBio = std::unique_ptr<BIO, Freer<BIO_free>>;
using UniqueExtension = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("making a test certificate: ") + what);
}

UniqueKey make_key() {
  UniqueKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "EC key generation");
  return key;
}

// Some values are worked out from the certificates in the context: "hash" from the subject's
// public key, "keyid:always" from the issuer's key identifier. X509_add_ext stores a copy, so the
// local extension is still freed here.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  UniqueExtension extension(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  check(extension != nullptr, value);
  check(X509_add_ext(cert, extension.get(), -1) == 1, value);
}

// A certificate for `common_name` with `key`'s public half, signed by the issuer's key (its
// own for the CA).
UniqueCert make_cert(const char* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                     long serial) {
  UniqueCert cert(X509_new());
  check(cert != nullptr, "X509_new");
  check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) == 1, "serial");
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "not before");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600) != nullptr, "not after");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                   0) == 1,
        "subject");
  // With no issuer the certificate signs itself, so its own subject, filled in just above, is also
  // its issuer name.
  X509* signer = issuer ? issuer : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer");
  check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  // The public key must be in place before "hash" is taken, and this identifier before the next
  // line, which for the CA reads it back from the same certificate.
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (!issuer) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Signing comes last because the signature covers everything set above. X509_sign answers the
  // signature's size, hence the test for more than 0.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing");
  return cert;
}

template <class Write>
std::string pem(Write write) {
  UniqueBio bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr, "BIO_new");
  check(write(bio.get()) == 1, "PEM writing");
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text is copied out before the BIO is
  // freed.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TestCertificates make_test_certificates(std::string_view ca_name) {
  const std::string ca_common_name(ca_name);
  UniqueKey ca_key = make_key();
  UniqueCert ca = make_cert(ca_common_name.c_str(), ca_key.get(), nullptr, ca_key.get(), 1);
  UniqueKey server_key = make_key();
  UniqueCert server = make_cert("127.0.0.1", server_key.get(), ca.get(), ca_key.get(), 2);
  return TestCertificates{
      .ca_pem = pem([&](BIO* bio) { return PEM_write_bio_X509(bio, ca.get()); }),
      .server_cert_pem = pem([&](BIO* bio) { return PEM_write_bio_X509(bio, server.get()); }),
      .server_key_pem = pem([&](BIO* bio) {
        // No cipher is given, so the key is written unencrypted and loads without a passphrase.
        return PEM_write_bio_PrivateKey(bio, server_key.get(), nullptr, nullptr, 0, nullptr,
                                        nullptr);
      })};
}

}  // namespace pivane::platform::testing
