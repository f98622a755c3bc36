#include "tessarch/client/curl_setup.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "tessarch/client/http_errors.h"

namespace tessarch {

void http_global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) {
      throw HttpRequestError(std::string("libcurl initialisation failed: ") +
                             curl_easy_strerror(rc));
    }
  });
}

namespace {

// One trust store per distinct set of extra anchors, shared by every
// connection of the process: the system's anchors (curl's own CA file and
// directory) plus the extra ones. Loading the system bundle costs several
// milliseconds of CPU, far more than a request to the service; sharing it
// keeps that off every call. OpenSSL's store is safe to share across threads.
X509_STORE* shared_trust_store(CURL* c, const std::string& extra_pem) {
  static std::mutex mutex;
  // Never freed: the stores live for the process.
  static auto* stores = new std::map<std::string, X509_STORE*>();
  std::lock_guard lock(mutex);
  auto it = stores->find(extra_pem);
  if (it != stores->end()) return it->second;

  char* cainfo = nullptr;
  char* capath = nullptr;
  curl_easy_getinfo(c, CURLINFO_CAINFO, &cainfo);
  curl_easy_getinfo(c, CURLINFO_CAPATH, &capath);
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  bool loaded = false;
  if (cainfo && *cainfo) loaded |= X509_STORE_load_file(store, cainfo) == 1;
  if (capath && *capath) loaded |= X509_STORE_load_path(store, capath) == 1;
  if (!loaded) loaded = X509_STORE_set_default_paths(store) == 1;
  if (!extra_pem.empty()) {
    BIO* bio = BIO_new_mem_buf(extra_pem.data(), static_cast<int>(extra_pem.size()));
    if (!bio) {
      X509_STORE_free(store);
      return nullptr;
    }
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);  // a duplicate is fine
      X509_free(cert);
      ++added;
    }
    BIO_free(bio);
    if (added == 0) {
      ERR_clear_error();
      X509_STORE_free(store);
      return nullptr;
    }
  }
  ERR_clear_error();  // the end of PEM data and missing optional paths read as errors
  stores->emplace(extra_pem, store);
  return store;
}

CURLcode use_shared_trust_store(CURL*, void* ssl_ctx, void* user) {
  auto* store = static_cast<X509_STORE*>(user);
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

// Sets up verification on `c` and returns the trust store it verifies with.
X509_STORE* set_up_verification(CURL* c, const std::string* extra_pem) {
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  static const std::string no_extra;
  X509_STORE* store = shared_trust_store(c, extra_pem ? *extra_pem : no_extra);
  if (!store) {
    throw TlsError("Cannot build the trust store" + std::string(extra_pem && !extra_pem->empty()
                                                                    ? " with the extra trust anchor"
                                                                    : ""));
  }
  // curl loads nothing itself; the shared store takes the place of its own load.
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &use_shared_trust_store);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, store);
  return store;
}

}  // namespace

std::string read_trust_anchors(const std::filesystem::path& pem_file) {
  std::ifstream in(pem_file, std::ios::binary);
  std::ostringstream pem;
  pem << in.rdbuf();
  if (!in || pem.str().empty()) {
    throw TlsError("Cannot read the extra trust anchor file " + pem_file.string());
  }
  return pem.str();
}

const void* verify_tls(void* curl_handle, const std::string* extra_pem) {
  return set_up_verification(static_cast<CURL*>(curl_handle), extra_pem);
}

}  // namespace tessarch
