#include "tessarch/http_transport.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <thrift/transport/TTransportException.h>

namespace tessarch {

void http_global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) {
      throw HttpRequestError(std::string("libcurl initialisation failed: ") + curl_easy_strerror(rc));
    }
  });
}

namespace {

bool starts_with_ci(const char* data, std::size_t size, const char* prefix) {
  std::size_t n = std::strlen(prefix);
  if (size < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char c = data[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool contains_ci(std::string text, const std::string& needle) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text.find(needle) != std::string::npos;
}

bool is_connection_errno(long err) {
  return err == ECONNREFUSED || err == ECONNRESET || err == ECONNABORTED || err == EPIPE;
}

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

void verify_tls(void* curl_handle, const std::string* extra_pem) {
  CURL* c = static_cast<CURL*>(curl_handle);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  static const std::string no_extra;
  X509_STORE* store = shared_trust_store(c, extra_pem ? *extra_pem : no_extra);
  if (!store) {
    throw TlsError("Cannot build the trust store" +
                   std::string(extra_pem && !extra_pem->empty() ? " with the extra trust anchor" : ""));
  }
  // curl loads nothing itself; the shared store takes the place of its own load.
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &use_shared_trust_store);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, store);
}

struct HttpTransport::Impl {
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  std::string extra_ca_pem;
  char error[CURL_ERROR_SIZE] = {};
  bool chunked = false;
  std::string* reply = nullptr;

  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
    if (headers) curl_slist_free_all(headers);
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t nmemb, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->reply->append(data, size * nmemb);
    return size * nmemb;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t nmemb, void* user) {
    auto* self = static_cast<Impl*>(user);
    std::size_t n = size * nmemb;
    if (starts_with_ci(data, n, "http/")) {
      self->chunked = false;  // a new header block (after an interim reply)
    } else if (starts_with_ci(data, n, "transfer-encoding:")) {
      if (contains_ci(std::string(data, n), "chunked")) self->chunked = true;
    }
    return n;
  }

};

HttpTransport::HttpTransport(std::string url, Headers headers,
                             std::optional<std::filesystem::path> extra_ca_file)
    : url_(std::move(url)), impl_(std::make_unique<Impl>()) {
  http_global_init();
  if (extra_ca_file) impl_->extra_ca_pem = read_trust_anchors(*extra_ca_file);

  impl_->curl = curl_easy_init();
  if (!impl_->curl) throw HttpRequestError("Cannot create an HTTP request handle");
  CURL* c = impl_->curl;

  // Our headers in our order and case. curl adds Host and Content-Length and,
  // for a header it already has under any case, takes ours instead of its own
  // (Accept); the empty Expect stops "Expect: 100-continue".
  for (const auto& [name, value] : headers) {
    std::string line = name + ": " + value;
    impl_->headers = curl_slist_append(impl_->headers, line.c_str());
  }
  impl_->headers = curl_slist_append(impl_->headers, "Content-Type: application/x-thrift");
  impl_->headers = curl_slist_append(impl_->headers, "Expect:");
  if (!impl_->headers) throw HttpRequestError("Out of memory building the request headers");

  curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, impl_->headers);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, impl_->error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Impl::on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, impl_.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Impl::on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, impl_.get());
  verify_tls(c, &impl_->extra_ca_pem);
  impl_->reply = &reply_;
}

HttpTransport::~HttpTransport() = default;

uint32_t HttpTransport::read(uint8_t* buf, uint32_t len) {
  std::size_t left = reply_.size() - reply_pos_;
  uint32_t n = static_cast<uint32_t>(std::min<std::size_t>(left, len));
  if (n > 0) {
    std::memcpy(buf, reply_.data() + reply_pos_, n);
    reply_pos_ += n;
    countConsumedMessageBytes(n);
  }
  return n;
}

const uint8_t* HttpTransport::borrow(uint8_t*, uint32_t* len) {
  const std::size_t left = reply_.size() - reply_pos_;
  if (*len > left) {
    throw apache::thrift::transport::TTransportException(
        apache::thrift::transport::TTransportException::END_OF_FILE,
        "Length beyond the end of the reply (" + url_ + ")");
  }
  *len = static_cast<uint32_t>(std::min<std::size_t>(left, UINT32_MAX));
  return reinterpret_cast<const uint8_t*>(reply_.data()) + reply_pos_;
}

void HttpTransport::consume(uint32_t len) {
  reply_pos_ += len;
  countConsumedMessageBytes(len);
}

uint32_t HttpTransport::readEnd() {
  // A note's reply can be hundreds of megabytes; the next reply of this
  // client is most likely far smaller.
  if (reply_.capacity() > (1u << 20)) {
    std::string().swap(reply_);
    reply_pos_ = 0;
  }
  return 0;
}

void HttpTransport::write(const uint8_t* buf, uint32_t len) {
  request_.append(reinterpret_cast<const char*>(buf), len);
}

void HttpTransport::discard() {
  request_.clear();
  reply_.clear();
  reply_pos_ = 0;
}

void HttpTransport::flush() {
  std::string body;
  body.swap(request_);
  reply_.clear();
  reply_pos_ = 0;
  impl_->chunked = false;
  impl_->error[0] = '\0';

  CURL* c = impl_->curl;
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  CURLcode rc = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);

  long os_errno = 0;
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
  std::string detail = impl_->error[0] ? impl_->error : curl_easy_strerror(rc);
  std::string where = " (" + url_ + ")";

  switch (rc) {
    case CURLE_OK:
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      throw NameResolutionError("Cannot resolve the service host: " + detail + where);
    case CURLE_COULDNT_CONNECT:
      // Refused (or reset) connections are worth another attempt; an
      // unreachable network or a connect time-out is not.
      if (os_errno == 0 || is_connection_errno(os_errno)) {
        throw NetworkError("Connection failed: " + detail + where);
      }
      throw HttpRequestError("Connection failed: " + detail + where);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
      throw NetworkError("Connection failed: " + detail + where);
    case CURLE_UNSUPPORTED_PROTOCOL: {
      // After the request went out this is curl's verdict on the reply's
      // status line (not HTTP/1.x, or no status line at all).
      long request_size = 0;
      curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &request_size);
      if (request_size > 0) throw NetworkError("Malformed reply: " + detail + where);
      throw HttpRequestError("HTTP request failed: " + detail + where);
    }
    case CURLE_PARTIAL_FILE:
      // A chunked body that broke off is a connection failure. A body shorter
      // than its Content-Length is handed to the decoder as it came, which
      // then fails on the missing bytes.
      if (impl_->chunked) throw NetworkError("Connection failed: " + detail + where);
      break;
    case CURLE_SSL_CONNECT_ERROR:
      if (is_connection_errno(os_errno)) throw NetworkError("Connection failed: " + detail + where);
      throw TlsError("TLS failure: " + detail + where);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      throw TlsError("TLS failure: " + detail + where);
    default:
      throw HttpRequestError("HTTP request failed: " + detail + where);
  }

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    reply_.clear();
    throw HttpStatusError(status, "HTTP status " + std::to_string(status) + where);
  }
  // The whole reply is here: the protocol may not claim more than it holds.
  setKnownMessageSize(static_cast<long>(reply_.size()));
  setRemainingMessageSize(static_cast<long>(reply_.size()));
}

}  // namespace tessarch
