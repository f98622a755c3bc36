#include "tests/support/test_cert.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace testsupport {
namespace {

// Adapts an OpenSSL free function into a stateless unique_ptr deleter, so each pointer type costs
// no extra storage.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("test certificate: ") + what);
}

void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Subject and issuer are both the certificate itself, as it is self-signed. The "hash" subject
  // key identifier is computed from the certificate's public key, so the key must be set first.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) fail("extension");
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The memory BIO's data is not NUL-terminated, so the returned length bounds the string.
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

void write_file(const std::filesystem::path& path, const std::string& text, bool private_file) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) fail("cannot write file");
  out << text;
  out.close();
  if (!out) fail("cannot write file");
  // The key file's mode is narrowed to owner read and write once it is written.
  if (private_file) ::chmod(path.c_str(), 0600);
}

}  // namespace

TestCertificate make_test_certificate(const std::filesystem::path& dir) {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("key generation");

  X509Ptr cert(X509_new());
  if (!cert) fail("certificate");
  // The version field counts from zero, so 2 means X.509 v3, which is required for the extensions
  // added below.
  X509_set_version(cert.get(), 2);
  // A random serial keeps certificates of parallel test runs apart.
  BIGNUM* bn = BN_new();
  // 120 random bits give a positive serial of at most 15 bytes, well within the 20-byte limit for
  // serials.
  if (bn == nullptr || BN_rand(bn, 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) fail("serial");
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from one hour before now until seven days after, so small clock differences do not make
  // it not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60 * 60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 60 * 60);
  X509_set_pubkey(cert.get(), key.get());

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Zettlox tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // The issuer equals the subject, which makes the certificate self-signed and usable as its own
  // trust anchor.
  X509_set_issuer_name(cert.get(), name);

  add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  add_extension(cert.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), NID_subject_key_identifier, "hash");
  // The subject alternative names are what hostname and IP verification check against, so both the
  // loopback IP and localhost are listed.
  add_extension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");

  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) fail("signing");

  TestCertificate result;
  {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) fail("certificate PEM");
    result.cert_pem = bio_text(bio.get());
  }
  {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
      fail("key PEM");
    result.key_pem = bio_text(bio.get());
  }
  result.cert_file = dir / "test-cert.pem";
  result.key_file = dir / "test-key.pem";
  // The key is written before the certificate, so a certificate file never exists without its key.
  write_file(result.key_file, result.key_pem, true);
  write_file(result.cert_file, result.cert_pem, false);
  return result;
}

}  // namespace testsupport
