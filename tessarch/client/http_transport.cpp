#include "tessarch/client/http_transport.h"

#include <curl/curl.h>
#include <thrift/transport/TTransportException.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "tessarch/client/curl_request.h"
#include "tessarch/core/stop_signal.h"

namespace tessarch {

namespace {

std::atomic<long long> g_connect_timeout_ms{30'000};
std::atomic<std::size_t> g_low_speed_bytes_per_second{1024};
std::atomic<long long> g_low_speed_window_ms{60'000};

// The largest reply the service sends is getNote with the content and every
// resource's data, recognition and alternate data, which the sync asks for.
// The binary protocol adds little to it: a byte string is its bytes after a
// 3-byte field header and a 4-byte length. So the reply is at most about:
// - the content: up to 5 Mi characters of ENML, at most 4 bytes each in
//   UTF-8: 20 MiB;
// - the resources' data: a note (its content's characters plus its resources'
//   bytes) is at most 200 MiB, so the data bodies are at most 200 MiB;
// - recognition and alternate data: made by the service from a resource and
//   not counted in the note's size; allowing each the size of the data
//   itself: 400 MiB;
// - the rest (up to 1000 resources with hashes, sizes, attributes and
//   application data under the service's text limits, the note's own fields,
//   the message and field framing): under 64 KiB per resource, 63 MiB.
// About 683 MiB in all. A sync chunk carries no content and no resource
// bodies, so its notes' metadata stays well below that. The bound gives
// headroom over the estimate, since refusing a real note would leave it out
// of every backup for good, while a reply above it can only be a fault.
constexpr std::size_t kLargestServiceReply = std::size_t{1} << 30;  // 1 GiB

std::atomic<std::size_t> g_max_reply_bytes{kLargestServiceReply};

long long at_least_1ms(std::chrono::milliseconds t) { return std::max<long long>(t.count(), 1); }

}  // namespace

void set_connect_timeout(std::chrono::milliseconds timeout) {
  g_connect_timeout_ms = at_least_1ms(timeout);
}
std::chrono::milliseconds connect_timeout() {
  return std::chrono::milliseconds(g_connect_timeout_ms.load());
}
void set_low_speed_limit(std::size_t bytes_per_second, std::chrono::milliseconds window) {
  g_low_speed_bytes_per_second = std::max<std::size_t>(bytes_per_second, 1);
  g_low_speed_window_ms = at_least_1ms(window);
}
std::size_t low_speed_limit() { return g_low_speed_bytes_per_second.load(); }
std::chrono::milliseconds low_speed_window() {
  return std::chrono::milliseconds(g_low_speed_window_ms.load());
}
void set_max_reply_size(std::size_t bytes) { g_max_reply_bytes = bytes; }
std::size_t max_reply_size() { return g_max_reply_bytes.load(); }

namespace {
const ReplyLimitScope*& current_reply_limit() {
  thread_local const ReplyLimitScope* scope = nullptr;
  return scope;
}
}  // namespace

ReplyLimitScope::ReplyLimitScope(std::size_t max_bytes,
                                 std::function<void(std::size_t)> on_received)
    : max_bytes_(max_bytes),
      on_received_(std::move(on_received)),
      previous_(std::exchange(current_reply_limit(), this)) {}

ReplyLimitScope::~ReplyLimitScope() { current_reply_limit() = previous_; }

const ReplyLimitScope* ReplyLimitScope::current() { return current_reply_limit(); }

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

std::string lower_case(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The value of a header line "Name: value\r\n" of `size` bytes whose name,
// colon included, takes `name_size` bytes; without surrounding blanks.
std::string header_value(const char* data, std::size_t size, std::size_t name_size) {
  std::string value(data + name_size, size - name_size);
  const auto first = value.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return value.substr(first, value.find_last_not_of(" \t\r\n") - first + 1);
}

// The media types a Thrift binary reply is labelled with.
bool is_thrift_type(const std::string& content_type) {
  std::string type = lower_case(content_type.substr(0, content_type.find(';')));
  type.erase(type.find_last_not_of(" \t") + 1);
  return type == "application/x-thrift" || type == "application/vnd.apache.thrift.binary";
}

// A Content-Length value as a number, or nullopt when it is not one (curl
// judges those); a number too long for the type is taken as the largest.
std::optional<std::uint64_t> length_value(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  return value;
}

// `length`: the announced Content-Length, when that is what is too large.
[[noreturn]] void throw_too_large(const std::string& length, std::size_t bound,
                                  const std::string& url) {
  throw ReplyTooLargeError("The service's reply is too large (" +
                           (length.empty() ? "" : "Content-Length " + length + ", ") +
                           "more than the " + std::to_string(bound) +
                           " bytes of its largest reply) (" + url + ")");
}

// 500, 502, 503, 504: the service or a gateway failed for the moment.
bool is_transient_status(long status) {
  return status == 500 || status == 502 || status == 503 || status == 504;
}

// The open connections, TLS sessions and resolved names of one thread for one
// trust store, shared by every easy handle made on that thread with that
// store. A connection made under other trust anchors is never reused, so each
// connection was verified against the anchors of the transport that uses it.
//
// A transport holds its cache, so the cache outlives the transport's handle
// whatever the order in which they go; the thread's own reference ends with
// the thread, and the last one closes the connections. The locks cover a
// transport used on another thread than the one that made it.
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

}  // namespace

struct HttpTransport::Impl {
  using Clock = std::chrono::steady_clock;

  std::shared_ptr<ConnectionCache> cache;  // outlives `request`
  // The handle with the options of every request of the system; this
  // transport replaces its body callback with its own.
  std::unique_ptr<CurlRequest> request;
  CURL* curl = nullptr;
  const std::string* url = nullptr;
  std::string* reply = nullptr;
  // The stop signal of the thread in flush(), if any: a stop request aborts
  // the transfer from curl's progress callback, which curl calls at least
  // about once a second even while nothing arrives.
  std::shared_ptr<StopSignal> stop;
  // What a callback threw; raised again once curl has returned.
  std::exception_ptr failure;
  std::function<void(std::size_t)> receive_hook;
  // The calling thread's reply scope's observer, for the transfer in progress.
  std::function<void(std::size_t)> scope_observer;

  // The request body of the transfer in progress, and how much of it curl
  // has taken to send.
  std::string body;
  std::size_t body_taken = 0;
  bool resend_refused = false;

  // The reply's bound, and the Content-Type of the header block being read.
  std::size_t max_reply = 0;
  std::optional<std::string> content_type;

  // The bytes moved in either direction, counted by the callbacks.
  LowSpeedWatch watch;

  void start_transfer(std::string request_body) {
    body = std::move(request_body);
    body_taken = 0;
    resend_refused = false;
    watch.start(low_speed_limit(), low_speed_window());
    max_reply = max_reply_size();
    scope_observer = nullptr;
    if (const ReplyLimitScope* scope = ReplyLimitScope::current()) {
      max_reply = std::min(max_reply, scope->max_bytes());
      scope_observer = scope->on_received();
    }
    content_type.reset();
    failure = nullptr;
  }

  // Runs a callback's body under guard_curl_callback with this transfer's
  // failure slot.
  template <typename R, typename F>
  R guarded(R abort, F&& body_of_callback) noexcept {
    return guard_curl_callback(failure, abort, std::forward<F>(body_of_callback));
  }

  // Returning less than was given makes curl end with CURLE_WRITE_ERROR.
  static std::size_t on_body(char* data, std::size_t size, std::size_t nmemb, void* user) {
    auto* self = static_cast<Impl*>(user);
    return self->guarded<std::size_t>(0, [&] {
      const std::size_t n = size * nmemb;
      self->watch.moved(n);
      const std::size_t received = self->reply->size() + n;
      if (received > self->max_reply) {
        throw_too_large("", self->max_reply, *self->url);
      }
      if (self->receive_hook) self->receive_hook(received);
      if (self->scope_observer) self->scope_observer(received);
      self->reply->append(data, n);
      return n;
    });
  }

  // Judges each header block as it ends, before any of its body arrives: a
  // length above the bound, or a page in place of a Thrift message.
  static std::size_t on_header(char* data, std::size_t size, std::size_t nmemb, void* user) {
    auto* self = static_cast<Impl*>(user);
    return self->guarded<std::size_t>(0, [&] {
      std::size_t n = size * nmemb;
      self->watch.moved(n);
      if (starts_with_ci(data, n, "http/")) {
        self->content_type.reset();  // a new header block (after an interim reply)
      } else if (starts_with_ci(data, n, "content-type:")) {
        self->content_type = header_value(data, n, std::strlen("content-type:"));
      } else if (starts_with_ci(data, n, "content-length:")) {
        const std::string text = header_value(data, n, std::strlen("content-length:"));
        const auto length = length_value(text);
        if (length && *length > self->max_reply) {
          throw_too_large(text, self->max_reply, *self->url);
        }
      } else if (n <= 2 && (n == 0 || data[0] == '\r' || data[0] == '\n')) {
        self->check_content_type();
      }
      return n;
    });
  }

  // A reply without a Content-Type is left to the decoder: a peer may omit it.
  void check_content_type() const {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200 || !content_type || is_thrift_type(*content_type)) return;
    std::string shown = content_type->substr(0, 200);
    for (auto& c : shown) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    throw InvalidReplyError("The service's reply is not a Thrift message (Content-Type " + shown +
                            ")");
  }

  static std::size_t on_read(char* buffer, std::size_t size, std::size_t nitems, void* user) {
    auto* self = static_cast<Impl*>(user);
    return self->guarded<std::size_t>(CURL_READFUNC_ABORT, [&] {
      std::size_t n = std::min(size * nitems, self->body.size() - self->body_taken);
      std::memcpy(buffer, self->body.data() + self->body_taken, n);
      self->body_taken += n;
      self->watch.moved(n);
      return n;
    });
  }

  // curl rewinds the body only to send the request once more on a new
  // connection, when a kept-alive one died without a reply. Before any of
  // the body went out that is harmless; after, the server may have acted on
  // it, and a second send is the retry policy's decision, not curl's.
  static int on_seek(void* user, curl_off_t offset, int origin) {
    auto* self = static_cast<Impl*>(user);
    return self->guarded<int>(CURL_SEEKFUNC_FAIL, [&] {
      if (origin == SEEK_SET && offset == 0 && self->body_taken == 0) return CURL_SEEKFUNC_OK;
      self->resend_refused = true;
      return CURL_SEEKFUNC_FAIL;
    });
  }

  // Called once the request has its connection (new or reused), before it
  // is sent: the connect phase has its own time-out.
  static int on_connected(void* user, char*, char*, int, int) {
    auto* self = static_cast<Impl*>(user);
    return self->guarded<int>(CURL_PREREQFUNC_ABORT, [&] {
      self->watch.connected();
      return CURL_PREREQFUNC_OK;
    });
  }

  // curl calls this about once a second and whenever bytes move; a non-zero
  // answer aborts the transfer with CURLE_ABORTED_BY_CALLBACK: on a stop
  // request or a transfer that is too slow.
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Impl*>(user);
    return self->guarded<int>(1, [&] {
      if (self->stop && self->stop->stop_requested()) return 1;
      return self->watch.too_slow_now() ? 1 : 0;
    });
  }

  // The failure `rc` of the transfer, in the kind every request of the
  // system gives it, with this transport's texts.
  [[noreturn]] void raise_failure(CURLcode rc) const {
    const std::string where = " (" + *url + ")";
    if (rc == CURLE_ABORTED_BY_CALLBACK && watch.too_slow()) {
      throw SlowTransferError("Transfer too slow: " + watch.description() + where);
    }
    if (rc == CURLE_SEND_FAIL_REWIND && resend_refused) {
      throw NetworkError("Connection failed: closed after the request was sent" + where);
    }
    const std::string detail = request->detail(rc);
    const CurlFailure kind = classify_curl_failure(curl, rc, detail);
    const char* text = "HTTP request failed: ";
    switch (kind) {
      case CurlFailure::name_resolution:
        text = "Cannot resolve the service host: ";
        break;
      case CurlFailure::slow:
        text = "Connection timed out: ";
        break;
      case CurlFailure::tls:
        text = "TLS failure: ";
        break;
      case CurlFailure::network:
        text = rc == CURLE_UNSUPPORTED_PROTOCOL ? "Malformed reply: " : "Connection failed: ";
        break;
      case CurlFailure::too_large:
      case CurlFailure::request:
        if (rc == CURLE_COULDNT_CONNECT) text = "Connection failed: ";
        break;
    }
    std::rethrow_exception(curl_failure(kind, text + detail + where));
  }
};

HttpTransport::HttpTransport(std::string url, Headers headers,
                             std::optional<std::filesystem::path> extra_ca_file)
    : url_(std::move(url)), impl_(std::make_unique<Impl>()) {
  std::optional<std::string> extra_pem;
  if (extra_ca_file) extra_pem = read_trust_anchors(*extra_ca_file);

  impl_->request = std::make_unique<CurlRequest>(url_, "https");
  CurlRequest& request = *impl_->request;
  CURL* c = impl_->curl = request.handle();
  Impl* self = impl_.get();

  // Our headers in our order and case. curl adds Host and Content-Length and,
  // for a header it already has under any case, takes ours instead of its own
  // (Accept); the empty Expect stops "Expect: 100-continue".
  for (const auto& [name, value] : headers) request.add_header(name + ": " + value);
  request.add_header("Content-Type: application/x-thrift");
  request.add_header("Expect:");

  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Impl::on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, self);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Impl::on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, self);
  // The body goes through a read callback, not as post fields, so that curl
  // must ask before it sends it a second time (on_seek).
  curl_easy_setopt(c, CURLOPT_READFUNCTION, &Impl::on_read);
  curl_easy_setopt(c, CURLOPT_READDATA, self);
  curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, &Impl::on_seek);
  curl_easy_setopt(c, CURLOPT_SEEKDATA, self);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &Impl::on_connected);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, self);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, self);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  const void* store = request.verify_tls(std::move(extra_pem));
  impl_->cache = ConnectionCache::of_this_thread(store);
  curl_easy_setopt(c, CURLOPT_SHARE, impl_->cache->share());
  impl_->reply = &reply_;
  impl_->url = &url_;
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

void HttpTransport::set_receive_hook(std::function<void(std::size_t)> hook) {
  impl_->receive_hook = std::move(hook);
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
  impl_->start_transfer(std::move(body));

  impl_->stop = current_stop_signal();
  if (impl_->stop) impl_->stop->throw_if_stopped();

  CURL* c = impl_->curl;
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(impl_->body.size()));
  impl_->request->set_connect_timeout(connect_timeout());
  CURLcode rc = impl_->request->perform();
  impl_->body.clear();
  const auto stop = std::move(impl_->stop);
  if (rc != CURLE_OK || impl_->failure) {
    // Nothing of a failed reply is kept. curl itself closes the connection
    // of an HTTP/1.1 transfer that ended early, so it is not used again.
    std::string().swap(reply_);
  }
  if (auto failure = std::exchange(impl_->failure, nullptr)) std::rethrow_exception(failure);
  if (rc == CURLE_ABORTED_BY_CALLBACK && stop && stop->stop_requested()) throw OperationStopped();

  if (rc != CURLE_OK) impl_->raise_failure(rc);

  const long status = impl_->request->status();
  if (status != 200) {
    reply_.clear();
    std::string what = "HTTP status " + std::to_string(status) + " (" + url_ + ")";
    if (is_transient_status(status)) throw HttpServerError(status, what);
    throw HttpStatusError(status, what);
  }
  // The whole reply is here: the protocol may not claim more than it holds.
  setKnownMessageSize(static_cast<long>(reply_.size()));
  setRemainingMessageSize(static_cast<long>(reply_.size()));
}

}  // namespace tessarch
