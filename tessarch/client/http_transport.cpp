#include "tessarch/client/http_transport.h"

#include <thrift/transport/TTransportException.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "tessarch/client/curl_request.h"
#include "tessarch/core/stop_signal.h"

namespace tessarch {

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

}  // namespace

struct HttpTransport::Impl {
  // The handle with the options of every request of the system, its
  // low-speed watch and its reply buffer; this transport plugs the service's
  // checks into its hooks.
  std::unique_ptr<CurlRequest> request;
  const std::string* url = nullptr;
  // The time-outs and the reply bound of every request, clamped.
  ConnectionOptions options;
  // The stop signal of the thread in flush(), if any: a stop request aborts
  // the transfer from curl's progress callback, which curl calls at least
  // about once a second even while nothing arrives.
  std::shared_ptr<StopSignal> stop;
  std::function<void(std::size_t)> receive_hook;
  // The calling thread's reply scope's observer, for the transfer in progress.
  std::function<void(std::size_t)> scope_observer;

  // The reply's bound, and the Content-Type of the header block being read.
  std::size_t max_reply = 0;
  std::optional<std::string> content_type;

  void start_transfer(std::string request_body) {
    request->set_body(std::move(request_body));
    request->set_connect_timeout(options.connect_timeout);
    request->watch_speed(options.low_speed_limit, options.low_speed_window);
    max_reply = options.max_reply_size;
    scope_observer = nullptr;
    if (const ReplyLimitScope* scope = ReplyLimitScope::current()) {
      max_reply = std::min(max_reply, scope->max_bytes());
      scope_observer = scope->on_received();
    }
    request->set_max_reply(max_reply);
    content_type.reset();
  }

  // Each piece of the reply body, within its bound, before it is kept.
  void on_receive(std::size_t received) const {
    if (receive_hook) receive_hook(received);
    if (scope_observer) scope_observer(received);
  }

  // Judges each header block as it ends, before any of its body arrives: a
  // length above the bound, or a page in place of a Thrift message.
  void on_header(std::string_view line) {
    const char* data = line.data();
    const std::size_t n = line.size();
    if (starts_with_ci(data, n, "http/")) {
      content_type.reset();  // a new header block (after an interim reply)
    } else if (starts_with_ci(data, n, "content-type:")) {
      content_type = header_value(data, n, std::strlen("content-type:"));
    } else if (starts_with_ci(data, n, "content-length:")) {
      const std::string text = header_value(data, n, std::strlen("content-length:"));
      const auto length = length_value(text);
      if (length && *length > max_reply) throw_too_large(text, max_reply, *url);
    } else if (n <= 2 && (n == 0 || data[0] == '\r' || data[0] == '\n')) {
      check_content_type();
    }
  }

  // A reply without a Content-Type is left to the decoder: a peer may omit it.
  void check_content_type() const {
    if (request->status() != 200 || !content_type || is_thrift_type(*content_type)) return;
    std::string shown = content_type->substr(0, 200);
    for (auto& c : shown) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    throw InvalidReplyError("The service's reply is not a Thrift message (Content-Type " + shown +
                            ")");
  }

  // The failure `rc` of the transfer, in the kind every request of the
  // system gives it, with this transport's texts.
  [[noreturn]] void raise_failure(CURLcode rc) const {
    const std::string where = " (" + *url + ")";
    if (rc == CURLE_ABORTED_BY_CALLBACK && request->too_slow()) {
      throw SlowTransferError("Transfer too slow: " + request->speed_description() + where);
    }
    if (rc == CURLE_SEND_FAIL_REWIND && request->resend_refused()) {
      throw NetworkError("Connection failed: closed after the request was sent" + where);
    }
    const CurlFailure kind = request->failure_kind(rc);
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
    std::rethrow_exception(curl_failure(kind, text + request->detail(rc) + where));
  }
};

HttpTransport::HttpTransport(std::string url, Headers headers, const ConnectionOptions& options)
    : url_(std::move(url)), impl_(std::make_unique<Impl>()) {
  impl_->url = &url_;
  impl_->options = options.clamped();
  impl_->request = std::make_unique<CurlRequest>(url_, "https");
  CurlRequest& request = *impl_->request;
  Impl* self = impl_.get();

  // Our headers in our order and case. curl adds Host and Content-Length and,
  // for a header it already has under any case, takes ours instead of its own
  // (Accept).
  for (const auto& [name, value] : headers) request.add_header(name + ": " + value);
  request.post("application/x-thrift");
  request.send_body_at_most_once();
  request.use_http_1_1();
  request.on_header([self](std::string_view line) { self->on_header(line); });
  request.on_receive([self](std::size_t received) { self->on_receive(received); });
  request.abort_when([self] { return self->stop && self->stop->stop_requested(); });
  request.verify_tls(impl_->options.extra_ca_file);
  request.keep_connections();
  reply_ = &request.reply();
}

HttpTransport::~HttpTransport() = default;

uint32_t HttpTransport::read(uint8_t* buf, uint32_t len) {
  std::size_t left = reply_->size() - reply_pos_;
  uint32_t n = static_cast<uint32_t>(std::min<std::size_t>(left, len));
  if (n > 0) {
    std::memcpy(buf, reply_->data() + reply_pos_, n);
    reply_pos_ += n;
    countConsumedMessageBytes(n);
  }
  return n;
}

const uint8_t* HttpTransport::borrow(uint8_t*, uint32_t* len) {
  const std::size_t left = reply_->size() - reply_pos_;
  if (*len > left) {
    throw apache::thrift::transport::TTransportException(
        apache::thrift::transport::TTransportException::END_OF_FILE,
        "Length beyond the end of the reply (" + url_ + ")");
  }
  *len = static_cast<uint32_t>(std::min<std::size_t>(left, UINT32_MAX));
  return reinterpret_cast<const uint8_t*>(reply_->data()) + reply_pos_;
}

void HttpTransport::consume(uint32_t len) {
  reply_pos_ += len;
  countConsumedMessageBytes(len);
}

uint32_t HttpTransport::readEnd() {
  // A note's reply can be hundreds of megabytes; the next reply of this
  // client is most likely far smaller.
  if (reply_->capacity() > (1u << 20)) {
    std::string().swap(*reply_);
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
  reply_->clear();
  reply_pos_ = 0;
}

void HttpTransport::flush() {
  std::string body;
  body.swap(request_);
  reply_->clear();
  reply_pos_ = 0;
  impl_->start_transfer(std::move(body));

  impl_->stop = current_stop_signal();
  if (impl_->stop) impl_->stop->throw_if_stopped();

  CurlRequest& request = *impl_->request;
  CURLcode rc;
  try {
    rc = request.perform();
  } catch (...) {
    // What a hook threw: nothing of the reply is kept.
    impl_->stop.reset();
    request.set_body({});
    std::string().swap(*reply_);
    throw;
  }
  request.set_body({});
  const auto stop = std::move(impl_->stop);
  if (rc != CURLE_OK) {
    // Nothing of a failed reply is kept. curl itself closes the connection
    // of an HTTP/1.1 transfer that ended early, so it is not used again.
    std::string().swap(*reply_);
  }
  if (request.reply_too_large()) throw_too_large("", impl_->max_reply, url_);
  if (rc == CURLE_ABORTED_BY_CALLBACK && stop && stop->stop_requested()) throw OperationStopped();

  if (rc != CURLE_OK) impl_->raise_failure(rc);

  const long status = request.status();
  if (status != 200) {
    reply_->clear();
    std::string what = "HTTP status " + std::to_string(status) + " (" + url_ + ")";
    if (is_transient_status(status)) throw HttpServerError(status, what);
    throw HttpStatusError(status, what);
  }
  // The whole reply is here: the protocol may not claim more than it holds.
  setKnownMessageSize(static_cast<long>(reply_->size()));
  setRemainingMessageSize(static_cast<long>(reply_->size()));
}

}  // namespace tessarch
