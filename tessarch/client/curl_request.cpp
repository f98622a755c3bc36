#include "tessarch/client/curl_request.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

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

// OpenSSL's reason for a handshake that met the end of the connection: the
// peer closed (FIN) instead of answering.
bool handshake_met_end_of_connection(const std::string& detail, long os_errno) {
  // curl's text carries OpenSSL's packed error code ("error:0A000126:..."),
  // or, when OpenSSL gave none, the bare SSL_ERROR_SYSCALL with no errno.
  char code[32];
  std::snprintf(
      code, sizeof code, "error:%08lX:",
      static_cast<unsigned long>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_UNEXPECTED_EOF_WHILE_READING)));
  return detail.find(code) != std::string::npos ||
         (os_errno == 0 && detail.find("SSL_ERROR_SYSCALL") != std::string::npos);
}

bool is_connection_errno(long err) {
  return err == ECONNREFUSED || err == ECONNRESET || err == ECONNABORTED || err == EPIPE;
}

std::string seconds_text(std::chrono::milliseconds t) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(t.count()) / 1000.0);
  return text;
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

CurlFailure classify_curl_failure(CURL* curl, CURLcode rc, const std::string& detail) {
  long os_errno = 0;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return CurlFailure::name_resolution;
    case CURLE_COULDNT_CONNECT:
      // Refused (or reset) connections and connect time-outs are worth
      // another attempt; an unreachable network is not.
      if (os_errno == 0 || os_errno == ETIMEDOUT || is_connection_errno(os_errno)) {
        return CurlFailure::network;
      }
      return CurlFailure::request;
    case CURLE_OPERATION_TIMEDOUT:
      // The connect time-out: no connection, or no TLS handshake, in time.
      return CurlFailure::slow;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    // A body that broke off, chunked or shorter than its Content-Length:
    // the connection failed under it.
    case CURLE_PARTIAL_FILE:
      return CurlFailure::network;
    case CURLE_UNSUPPORTED_PROTOCOL: {
      // After the request went out this is curl's verdict on the reply's
      // status line (not HTTP/1.x, or no status line at all).
      long request_size = 0;
      curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &request_size);
      return request_size > 0 ? CurlFailure::network : CurlFailure::request;
    }
    case CURLE_SSL_CONNECT_ERROR:
      if (is_connection_errno(os_errno) || handshake_met_end_of_connection(detail, os_errno)) {
        return CurlFailure::network;
      }
      return CurlFailure::tls;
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
      return CurlFailure::tls;
    default:
      return CurlFailure::request;
  }
}

std::exception_ptr curl_failure(CurlFailure kind, const std::string& what) {
  switch (kind) {
    case CurlFailure::network:
      return std::make_exception_ptr(NetworkError(what));
    case CurlFailure::slow:
      return std::make_exception_ptr(SlowTransferError(what));
    case CurlFailure::name_resolution:
      return std::make_exception_ptr(NameResolutionError(what));
    case CurlFailure::tls:
      return std::make_exception_ptr(TlsError(what));
    case CurlFailure::too_large:
      return std::make_exception_ptr(ReplyTooLargeError(what));
    case CurlFailure::request:
      break;
  }
  return std::make_exception_ptr(HttpRequestError(what));
}

// ---- LowSpeedWatch -------------------------------------------------------------

void LowSpeedWatch::start(std::size_t bytes_per_second, std::chrono::milliseconds window) {
  connected_ = false;
  too_slow_ = false;
  moved_ = 0;
  moved_at_window_start_ = 0;
  rate_ = bytes_per_second;
  window_ = window;
  window_quota_ = std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(static_cast<double>(rate_) *
                                    static_cast<double>(window_.count()) / 1000.0));
}

void LowSpeedWatch::connected() {
  connected_ = true;
  window_start_ = Clock::now();
  moved_at_window_start_ = moved_;
}

bool LowSpeedWatch::too_slow_now() {
  if (!connected_ || too_slow_) return too_slow_;
  const Clock::time_point now = Clock::now();
  if (moved_ - moved_at_window_start_ >= window_quota_) {
    window_start_ = now;
    moved_at_window_start_ = moved_;
  } else if (now - window_start_ >= window_) {
    too_slow_ = true;
  }
  return too_slow_;
}

std::string LowSpeedWatch::description() const {
  if (rate_ == 0) return "no byte over " + seconds_text(window_);
  return "less than " + std::to_string(rate_) + " bytes/s over " + seconds_text(window_) + " (" +
         std::to_string(moved_) + " bytes moved)";
}

// ---- CurlRequest ---------------------------------------------------------------

CurlRequest::CurlRequest(const std::string& url, const char* protocols) : url_(url) {
  http_global_init();
  curl_ = curl_easy_init();
  if (!curl_) throw HttpRequestError("Cannot make an HTTP request handle");
  curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &CurlRequest::on_body);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
}

CurlRequest::~CurlRequest() {
  curl_easy_cleanup(curl_);
  curl_slist_free_all(headers_);
}

void CurlRequest::add_header(const std::string& line) {
  curl_slist* next = curl_slist_append(headers_, line.c_str());
  if (!next) throw std::bad_alloc();
  headers_ = next;
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
}

const void* CurlRequest::verify_tls(std::optional<std::string> extra_pem) {
  extra_pem_ = std::move(extra_pem);
  return tessarch::verify_tls(curl_, extra_pem_ ? &*extra_pem_ : nullptr);
}

void CurlRequest::set_connect_timeout(std::chrono::milliseconds timeout) {
  curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
}

void CurlRequest::watch_stall(std::chrono::milliseconds window) { watch_speed(0, window); }

void CurlRequest::watch_speed(std::size_t bytes_per_second, std::chrono::milliseconds window) {
  rate_ = bytes_per_second;
  window_ = window;
  curl_easy_setopt(curl_, CURLOPT_PREREQFUNCTION, &CurlRequest::on_connected);
  curl_easy_setopt(curl_, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &CurlRequest::on_progress);
  curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
}

CURLcode CurlRequest::perform() {
  reply_.clear();
  reply_too_large_ = false;
  callback_failure_ = nullptr;
  error_[0] = '\0';
  watch_.start(rate_, window_);
  progress_total_ = 0;
  const CURLcode rc = curl_easy_perform(curl_);
  if (auto failure = std::exchange(callback_failure_, nullptr)) std::rethrow_exception(failure);
  return rc;
}

long CurlRequest::status() const {
  long status = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::string CurlRequest::detail(CURLcode rc) const {
  if (reply_too_large_) {
    return "the reply is larger than " + std::to_string(max_reply_) + " bytes";
  }
  return error_[0] ? error_ : curl_easy_strerror(rc);
}

CurlFailure CurlRequest::failure_kind(CURLcode rc) const {
  if (watch_.too_slow()) return CurlFailure::slow;
  if (reply_too_large_) return CurlFailure::too_large;
  return classify_curl_failure(curl_, rc, detail(rc));
}

std::exception_ptr CurlRequest::failure(CURLcode rc, const std::string& what) const {
  const std::string why =
      watch_.too_slow() ? "Transfer too slow: " + watch_.description() : detail(rc);
  return curl_failure(failure_kind(rc), what + why);
}

std::size_t CurlRequest::on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* self = static_cast<CurlRequest*>(user);
  return guard_curl_callback<std::size_t>(self->callback_failure_, 0, [&] {
    const std::size_t bytes = size * n;
    if (self->reply_.size() + bytes > self->max_reply_) {
      self->reply_too_large_ = true;
      return std::size_t{0};  // CURLE_WRITE_ERROR
    }
    self->reply_.append(data, bytes);
    return bytes;
  });
}

int CurlRequest::on_connected(void* user, char*, char*, int, int) {
  static_cast<CurlRequest*>(user)->watch_.connected();
  return CURL_PREREQFUNC_OK;
}

int CurlRequest::on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t,
                             curl_off_t ulnow) {
  auto* self = static_cast<CurlRequest*>(user);
  // Bytes are counted here: the body goes out without a callback of ours.
  const curl_off_t total = dlnow + ulnow;
  if (total > self->progress_total_) {
    self->watch_.moved(static_cast<std::size_t>(total - self->progress_total_));
    self->progress_total_ = total;
  }
  return self->watch_.too_slow_now() ? 1 : 0;
}

}  // namespace tessarch
