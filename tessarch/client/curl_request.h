#pragma once
// The libcurl layer under every HTTP request of the system (the service
// transport, the OAuth sign-in, the application's own requests): one set-up of
// a transfer, one trust store, one low-speed watch and one reading of curl's
// failures, so that one failure is one HttpTransportError kind whoever sent
// the request.
//
// Contract:
// - classify_curl_failure is the only place that sorts a failed transfer into
//   a kind; curl_failure makes the kind's exception.
// - LowSpeedWatch gives a transfer up once a whole window has passed, from
//   the moment it has its connection, with less than rate x window bytes
//   moved in either direction.
// - CurlRequest is one easy handle with the common options: no signals, the
//   given protocols, TLS verified (verify_tls), the connect time-out, a header
//   list, the low-speed watch and the reply body collected up to a bound.
//   Not thread-safe; one transfer at a time. Nothing a callback throws
//   unwinds through curl: perform() raises it again.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "tessarch/client/http_transport.h"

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

class CurlRequest {
 public:
  // `protocols`: curl's list of the schemes the URL may have ("https",
  // "http,https"). HttpRequestError when no handle can be made.
  CurlRequest(const std::string& url, const char* protocols);
  ~CurlRequest();
  CurlRequest(const CurlRequest&) = delete;
  CurlRequest& operator=(const CurlRequest&) = delete;

  CURL* handle() const { return curl_; }
  // Sent in the order added; std::bad_alloc when the list cannot grow.
  void add_header(const std::string& line);
  // The system trust store plus `extra_pem`'s anchors, when given. Returns
  // the store's identity (tessarch::verify_tls).
  const void* verify_tls(std::optional<std::string> extra_pem);
  void set_connect_timeout(std::chrono::milliseconds timeout);
  void watch_speed(std::size_t bytes_per_second, std::chrono::milliseconds window);
  // Gives the transfer up after a whole `window` in which no byte moved.
  void watch_stall(std::chrono::milliseconds window);
  // The largest reply body kept; more fails the transfer (too_large).
  void set_max_reply(std::size_t bytes) { max_reply_ = bytes; }

  // Runs the transfer. What a callback threw is raised again here.
  CURLcode perform();
  std::string& reply() { return reply_; }
  long status() const;
  bool too_slow() const { return watch_.too_slow(); }
  // curl's text for the failure of the last transfer.
  std::string detail(CURLcode rc) const;
  // The kind of the failure `rc` of the last transfer.
  CurlFailure failure_kind(CURLcode rc) const;
  // The failure `rc` of the last transfer as its kind's exception: `what`,
  // then the watch's description when it gave up, else curl's detail.
  std::exception_ptr failure(CURLcode rc, const std::string& what) const;

 private:
  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user);
  static int on_connected(void* user, char*, char*, int, int);
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string url_;
  std::optional<std::string> extra_pem_;
  char error_[CURL_ERROR_SIZE] = {};
  std::string reply_;
  std::size_t max_reply_ = 64u << 20;
  bool reply_too_large_ = false;
  std::size_t rate_ = 0;
  std::chrono::milliseconds window_{0};
  LowSpeedWatch watch_;
  curl_off_t progress_total_ = 0;
  std::exception_ptr callback_failure_;
};

}  // namespace tessarch
