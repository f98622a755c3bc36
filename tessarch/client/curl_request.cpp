#include "tessarch/client/curl_request.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <utility>

namespace tessarch {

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

// Runs the body of a callback given to curl, which must not unwind through
// curl's C frames: what it throws is kept in `failure` and `abort` is
// returned, which makes curl end the transfer; perform() raises `failure`
// again once curl_easy_perform has returned.
template <typename R, typename F>
R guard_curl_callback(std::exception_ptr& failure, R abort, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    failure = std::current_exception();
    return abort;
  }
}

}  // namespace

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

// ---- ConnectionCache -----------------------------------------------------------

// The open connections, TLS sessions and resolved names of one thread for one
// trust store, shared by every easy handle made on that thread with that
// store. A connection made under other trust anchors is never reused, so each
// connection was verified against the anchors of the request that uses it.
//
// A request holds its cache, so the cache outlives the request's handle
// whatever the order in which they go; the thread's own reference ends with
// the thread, and the last one closes the connections. The locks cover a
// request used on another thread than the one that made it.
class ConnectionCache {
 public:
  ConnectionCache() : share_(curl_share_init()) {
    if (!share_) throw HttpRequestError("Cannot create the connection cache");
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ConnectionCache::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ConnectionCache::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~ConnectionCache() { curl_share_cleanup(share_); }
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;

  CURLSH* share() const { return share_; }

  // This thread's cache for `store`.
  static std::shared_ptr<ConnectionCache> of_this_thread(const void* store) {
    thread_local std::map<const void*, std::shared_ptr<ConnectionCache>> caches;
    auto& cache = caches[store];
    if (!cache) cache = std::make_shared<ConnectionCache>();
    return cache;
  }

 private:
  // curl may hold one kind of data while it takes another: one lock each.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<ConnectionCache*>(user)->mutex_for(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<ConnectionCache*>(user)->mutex_for(data).unlock();
  }
  std::mutex& mutex_for(curl_lock_data data) {
    auto i = static_cast<std::size_t>(data);
    return mutexes_[i < std::size(mutexes_) ? i : 0];
  }

  CURLSH* share_;
  std::mutex mutexes_[CURL_LOCK_DATA_LAST];
};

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
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &CurlRequest::on_header_line);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(curl_, CURLOPT_PREREQFUNCTION, &CurlRequest::on_connected);
  curl_easy_setopt(curl_, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &CurlRequest::on_progress);
  curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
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

void CurlRequest::post(const std::string& content_type, std::string body) {
  // curl adds Content-Length; the empty Expect stops "Expect: 100-continue".
  add_header("Content-Type: " + content_type);
  add_header("Expect:");
  posting_ = true;
  body_ = std::move(body);
  curl_easy_setopt(curl_, CURLOPT_POST, 1L);
}

void CurlRequest::send_body_at_most_once() {
  body_at_most_once_ = true;
  // The body goes through a read callback, not as post fields, so that curl
  // must ask before it sends it a second time (on_seek).
  curl_easy_setopt(curl_, CURLOPT_READFUNCTION, &CurlRequest::on_read);
  curl_easy_setopt(curl_, CURLOPT_READDATA, this);
  curl_easy_setopt(curl_, CURLOPT_SEEKFUNCTION, &CurlRequest::on_seek);
  curl_easy_setopt(curl_, CURLOPT_SEEKDATA, this);
}

void CurlRequest::use_http_1_1() {
  curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
}

void CurlRequest::verify_tls(const std::optional<std::filesystem::path>& extra_ca_file) {
  extra_pem_.reset();
  if (extra_ca_file) extra_pem_ = read_trust_anchors(*extra_ca_file);
  trust_store_ = tessarch::verify_tls(curl_, extra_pem_ ? &*extra_pem_ : nullptr);
}

void CurlRequest::keep_connections() {
  cache_ = ConnectionCache::of_this_thread(trust_store_);
  curl_easy_setopt(curl_, CURLOPT_SHARE, cache_->share());
}

void CurlRequest::set_connect_timeout(std::chrono::milliseconds timeout) {
  curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
}

void CurlRequest::watch_stall(std::chrono::milliseconds window) { watch_speed(0, window); }

void CurlRequest::watch_speed(std::size_t bytes_per_second, std::chrono::milliseconds window) {
  watching_ = true;
  rate_ = bytes_per_second;
  window_ = window;
}

CURLcode CurlRequest::perform() {
  reply_.clear();
  reply_too_large_ = false;
  resend_refused_ = false;
  body_taken_ = 0;
  callback_failure_ = nullptr;
  error_[0] = '\0';
  watch_.start(rate_, window_);
  uploaded_ = 0;
  if (posting_) {
    if (!body_at_most_once_) curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body_.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
  }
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

// Returning less than was given makes curl end with CURLE_WRITE_ERROR.
std::size_t CurlRequest::on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* self = static_cast<CurlRequest*>(user);
  return guard_curl_callback<std::size_t>(self->callback_failure_, 0, [&] {
    const std::size_t bytes = size * n;
    self->watch_.moved(bytes);
    const std::size_t received = self->reply_.size() + bytes;
    if (received > self->max_reply_) {
      self->reply_too_large_ = true;
      return std::size_t{0};
    }
    if (self->receive_hook_) self->receive_hook_(received);
    self->reply_.append(data, bytes);
    return bytes;
  });
}

std::size_t CurlRequest::on_header_line(char* data, std::size_t size, std::size_t n, void* user) {
  auto* self = static_cast<CurlRequest*>(user);
  return guard_curl_callback<std::size_t>(self->callback_failure_, 0, [&] {
    const std::size_t bytes = size * n;
    self->watch_.moved(bytes);
    if (self->header_hook_) self->header_hook_(std::string_view(data, bytes));
    return bytes;
  });
}

std::size_t CurlRequest::on_read(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto* self = static_cast<CurlRequest*>(user);
  return guard_curl_callback<std::size_t>(self->callback_failure_, CURL_READFUNC_ABORT, [&] {
    const std::size_t bytes = std::min(size * n, self->body_.size() - self->body_taken_);
    std::memcpy(buffer, self->body_.data() + self->body_taken_, bytes);
    self->body_taken_ += bytes;
    return bytes;
  });
}

// curl rewinds the body only to send the request once more on a new
// connection, when a kept-alive one died without a reply. Before any of the
// body went out that is harmless; after, the server may have acted on it, and
// a second send is the caller's decision, not curl's.
int CurlRequest::on_seek(void* user, curl_off_t offset, int origin) {
  auto* self = static_cast<CurlRequest*>(user);
  if (origin == SEEK_SET && offset == 0 && self->body_taken_ == 0) return CURL_SEEKFUNC_OK;
  self->resend_refused_ = true;
  return CURL_SEEKFUNC_FAIL;
}

// Called once the request has its connection (new or reused), before it is
// sent: the connect phase has its own time-out.
int CurlRequest::on_connected(void* user, char*, char*, int, int) {
  static_cast<CurlRequest*>(user)->watch_.connected();
  return CURL_PREREQFUNC_OK;
}

// curl calls this about once a second and whenever bytes move; a non-zero
// answer aborts the transfer with CURLE_ABORTED_BY_CALLBACK.
int CurlRequest::on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* self = static_cast<CurlRequest*>(user);
  return guard_curl_callback<int>(self->callback_failure_, 1, [&] {
    // The request body is counted here, as curl sends it: post fields go
    // out without a callback of ours.
    if (ulnow > self->uploaded_) {
      self->watch_.moved(static_cast<std::size_t>(ulnow - self->uploaded_));
      self->uploaded_ = ulnow;
    }
    if (self->abort_hook_ && self->abort_hook_()) return 1;
    return self->watching_ && self->watch_.too_slow_now() ? 1 : 0;
  });
}

}  // namespace tessarch
