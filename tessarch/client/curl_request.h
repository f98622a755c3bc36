#pragma once
// The libcurl layer under every HTTP request of the system (the service
// transport, the OAuth sign-in, the application's own requests): one set-up of
// a transfer, one trust store (curl_setup.h), one low-speed watch, one reply
// buffer and one reading of curl's failures, so that one failure is one
// HttpTransportError kind (http_errors.h) whoever sent the request. No code
// above this layer calls curl itself; the layer knows nothing of the callers
// above it (the service transport plugs its checks in through the hooks).
//
// Contract:
// - classify_curl_failure is the only place that sorts a failed transfer into
//   a kind; curl_failure makes the kind's exception.
// - LowSpeedWatch gives a transfer up once a whole window has passed, from
//   the moment it has its connection, with less than rate x window bytes
//   moved in either direction.
// - CurlRequest is one easy handle with the common options: no signals, the
//   given protocols, TLS verified (verify_tls), the connect time-out, a header
//   list, a GET or a POST of a body, the low-speed watch (bytes moved in
//   either direction: the request body sent, the reply's header lines and
//   body received)
//   and the reply body collected up to a bound. Not thread-safe; one transfer
//   at a time. Nothing a callback or a hook throws unwinds through curl:
//   perform() raises it again, unchanged.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tessarch/client/curl_setup.h"
#include "tessarch/client/http_errors.h"

namespace tessarch {

enum class CurlFailure {
  network,          // NetworkError: worth another attempt
  slow,             // SlowTransferError: a time-out
  name_resolution,  // NameResolutionError
  tls,              // TlsError
  too_large,        // ReplyTooLargeError
  request,          // HttpRequestError: anything else
};

// The kind of the failed transfer of `curl` that ended with `rc` (not
// CURLE_OK); `detail` is curl's error text (OpenSSL's reason included). A
// reset or a close during the TLS handshake is the connection failing
// (network), not the two sides disagreeing on TLS. CURLE_ABORTED_BY_CALLBACK
// and CURLE_SEND_FAIL_REWIND are `request`: what a callback decided is for
// its caller to say.
CurlFailure classify_curl_failure(CURL* curl, CURLcode rc, const std::string& detail);

// The exception of `kind` with `what` as its text.
std::exception_ptr curl_failure(CurlFailure kind, const std::string& what);

// The low-speed watch of one transfer at a time.
class LowSpeedWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // A new transfer: not yet connected, nothing moved. A rate of 0 gives it
  // up only after a whole window without a byte.
  void start(std::size_t bytes_per_second, std::chrono::milliseconds window);
  // The transfer has its connection: the first window starts.
  void connected();
  void moved(std::size_t bytes) { moved_ += bytes; }
  // True once a whole window has passed with less than its quota moved.
  bool too_slow_now();
  bool too_slow() const { return too_slow_; }
  // "less than R bytes/s over W s (N bytes moved)"
  std::string description() const;

 private:
  bool connected_ = false;
  bool too_slow_ = false;
  std::uint64_t moved_ = 0;
  Clock::time_point window_start_;
  std::uint64_t moved_at_window_start_ = 0;
  std::chrono::milliseconds window_{0};
  std::uint64_t window_quota_ = 0;
  std::size_t rate_ = 0;
};

class ConnectionCache;

class CurlRequest {
 public:
  // `protocols`: curl's list of the schemes the URL may have ("https",
  // "http,https"). A GET until post() is called. HttpRequestError when no
  // handle can be made.
  CurlRequest(const std::string& url, const char* protocols);
  ~CurlRequest();
  CurlRequest(const CurlRequest&) = delete;
  CurlRequest& operator=(const CurlRequest&) = delete;

  // Sent in the order added; std::bad_alloc when the list cannot grow.
  void add_header(const std::string& line);
  // Makes the request a POST of `body`, labelled `content_type` (a header
  // after those added so far), without curl's "Expect: 100-continue" round
  // trip. curl sends the body as it likes (with the header block, when it
  // is small), and once more on its own when a kept-alive connection died
  // under the request.
  void post(const std::string& content_type, std::string body = {});
  // The body of a POST goes out at most once: curl reads it from the request
  // and may send it again only while none of it has gone out. A second send
  // after that (on a new connection, when a kept-alive one died under it) is
  // refused, the transfer fails with CURLE_SEND_FAIL_REWIND and
  // resend_refused() is true: whether to send again is the caller's choice.
  void send_body_at_most_once();
  // The body of the next transfer of a POST.
  void set_body(std::string body) { body_ = std::move(body); }
  // Speaks HTTP/1.1 only, never HTTP/2.
  void use_http_1_1();
  // Verifies the peer and its host name against the system trust store,
  // plus the anchors of `extra_ca_file` (a PEM file) when given. TlsError
  // when the file cannot be read or holds no certificate.
  void verify_tls(const std::optional<std::filesystem::path>& extra_ca_file);
  // Uses the calling thread's cache of open connections, TLS sessions and
  // resolved names for the request's trust anchors (call after verify_tls),
  // shared by every request made so on the thread: a connection is only
  // reused by requests that trust the same anchors. A connection whose
  // transfer failed is never used again. The cache of a thread closes its
  // connections once the thread and every request using it have ended.
  void keep_connections();
  void set_connect_timeout(std::chrono::milliseconds timeout);
  void watch_speed(std::size_t bytes_per_second, std::chrono::milliseconds window);
  // Gives the transfer up after a whole `window` in which no byte moved.
  void watch_stall(std::chrono::milliseconds window);
  // The largest reply body kept; more fails the transfer (too_large).
  void set_max_reply(std::size_t bytes) { max_reply_ = bytes; }
  std::size_t max_reply() const { return max_reply_; }

  // The hooks of a caller that judges a transfer as it runs. Each runs in a
  // callback of curl's, guarded: what it throws ends the transfer, and
  // perform() raises it again.
  //
  // Each header line of the reply as it arrives, its line end included; an
  // empty line ("\r\n") ends a header block (an interim reply's, or the
  // final one's, before any of its body).
  void on_header(std::function<void(std::string_view line)> hook) {
    header_hook_ = std::move(hook);
  }
  // The count of reply body bytes received so far, this piece included,
  // each time a piece arrives within the bound, before it is kept.
  void on_receive(std::function<void(std::size_t received)> hook) {
    receive_hook_ = std::move(hook);
  }
  // Asked about once a second, even while nothing arrives, and whenever
  // bytes move; true ends the transfer (CURLE_ABORTED_BY_CALLBACK).
  void abort_when(std::function<bool()> hook) { abort_hook_ = std::move(hook); }

  // Runs the transfer. What a callback threw is raised again here.
  CURLcode perform();
  // The reply body of the last transfer; the caller may take it or give its
  // memory back.
  std::string& reply() { return reply_; }
  // The HTTP status of the last reply; while a transfer runs, of the header
  // block being read.
  long status() const;
  bool too_slow() const { return watch_.too_slow(); }
  // "less than R bytes/s over W s (N bytes moved)", once too_slow().
  std::string speed_description() const { return watch_.description(); }
  // The last transfer ended for a reply body above max_reply().
  bool reply_too_large() const { return reply_too_large_; }
  // The last transfer ended for a second send refused
  // (send_body_at_most_once).
  bool resend_refused() const { return resend_refused_; }
  // curl's text for the failure of the last transfer.
  std::string detail(CURLcode rc) const;
  // The kind of the failure `rc` of the last transfer.
  CurlFailure failure_kind(CURLcode rc) const;
  // The failure `rc` of the last transfer as its kind's exception: `what`,
  // then the watch's description when it gave up, else curl's detail.
  std::exception_ptr failure(CURLcode rc, const std::string& what) const;

 private:
  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user);
  static std::size_t on_header_line(char* data, std::size_t size, std::size_t n, void* user);
  static std::size_t on_read(char* buffer, std::size_t size, std::size_t n, void* user);
  static int on_seek(void* user, curl_off_t offset, int origin);
  static int on_connected(void* user, char*, char*, int, int);
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  // Outlives the handle, which holds its connections.
  std::shared_ptr<ConnectionCache> cache_;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string url_;
  std::optional<std::string> extra_pem_;
  const void* trust_store_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};
  bool posting_ = false;
  bool body_at_most_once_ = false;
  std::string body_;
  std::size_t body_taken_ = 0;
  bool resend_refused_ = false;
  std::string reply_;
  std::size_t max_reply_ = 64u << 20;
  bool reply_too_large_ = false;
  bool watching_ = false;
  std::size_t rate_ = 0;
  std::chrono::milliseconds window_{0};
  LowSpeedWatch watch_;
  curl_off_t uploaded_ = 0;
  std::function<void(std::string_view)> header_hook_;
  std::function<void(std::size_t)> receive_hook_;
  std::function<bool()> abort_hook_;
  std::exception_ptr callback_failure_;
};

}  // namespace tessarch
