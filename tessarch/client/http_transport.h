#pragma once
// The HTTP client transport of every service call: a Thrift transport that
// collects what the protocol writes and, on flush(), posts it as one HTTPS
// request of the curl layer (curl_request.h), reads the whole reply and
// serves the protocol's reads from it. The failure kinds are those of
// http_errors.h; http_global_init and the trust anchors are curl_setup.h's.
//
// Contract:
// - One transport per user; not thread-safe. Each transport owns its own curl
//   handle; nothing mutable is shared between transports except the
//   connection cache below.
// - Connections are kept alive between requests (HTTP/1.1 keep-alive): every
//   thread has its own cache of open connections and TLS sessions, used by all
//   the transports made on it, one cache per set of trust anchors. A cached
//   connection that the server has closed is replaced before the request goes
//   out; once the request body has gone out, a connection that dies is a
//   NetworkError, never a silent second send. The cache of a thread closes its
//   connections when the thread ends.
// - TLS is always verified (peer and host name) against the system trust
//   store, plus the options' optional extra trust anchor (a PEM file), on
//   every new connection; a connection is only reused by transports that
//   trust the same anchors.
// - Time-outs (the transport's ConnectionOptions, taken when it is made): the
//   connect phase, TLS handshake included, may take connect_timeout (30 s);
//   once it has its connection, a request must move low_speed_limit bytes a
//   second (1 KiB/s) in either direction, counted over each low_speed_window
//   (60 s): fewer than limit x window bytes in a window give it up (zero or
//   less is taken as 1 ms, a rate below 1 as 1). A silent peer and one that
//   trickles are both caught, while there is no limit on the whole request,
//   so a large note on a slow but honest link still arrives. Both time-outs
//   are SlowTransferError, a NetworkError that the retry policy repeats only
//   a few times.
// - A stop request of the calling thread's current StopSignal (taken when
//   flush() starts) ends the exchange: before it starts, or within about a
//   second while it runs, with OperationStopped.
// - Failures of the HTTP exchange are HttpTransportError subclasses; the
//   retry policy repeats NetworkError only (HttpServerError, the statuses
//   500, 502, 503 and 504, is one). A reply that does not decode as a
//   Thrift message surfaces from the protocol as
//   apache::thrift::protocol::TProtocolException, or as
//   apache::thrift::transport::TTransportException with type END_OF_FILE when
//   it runs out of bytes; those are never HttpTransportError. A body shorter
//   than its Content-Length never reaches the protocol: it is a NetworkError.
// - A reply is never buffered beyond its bound: the options' max_reply_size
//   (1 GiB), or the lower bound of the calling thread's ReplyLimitScope (taken
//   when flush() starts). A Content-Length above it, or more bytes than that, fail the
//   call at once (ReplyTooLargeError), before the reply is read whole.
//   So does a status 200 reply whose Content-Type is not a Thrift type; a
//   reply without a Content-Type is taken as Thrift and left to the decoder.
// - No failure unwinds through libcurl: whatever a callback throws (an
//   allocation failure, for one) ends the transfer and is raised again from
//   flush(), unchanged. A connection whose transfer failed is never used again.

#include <thrift/transport/TVirtualTransport.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessarch/client/connection_options.h"
#include "tessarch/client/curl_setup.h"
#include "tessarch/client/http_errors.h"

namespace tessarch {

// Bounds the replies of the requests this thread starts while the scope
// lives (a lower bound than the transport's max_reply_size; the lower one
// wins), and tells `on_received`, when given, the count of reply body bytes
// received so far each time a piece of a reply arrives, before it is kept;
// what it throws fails the call. Scopes nest; the previous one is back afterwards. Must end
// on the thread that made it.
class ReplyLimitScope {
 public:
  explicit ReplyLimitScope(std::size_t max_bytes,
                           std::function<void(std::size_t received)> on_received = {});
  ~ReplyLimitScope();
  ReplyLimitScope(const ReplyLimitScope&) = delete;
  ReplyLimitScope& operator=(const ReplyLimitScope&) = delete;

  std::size_t max_bytes() const { return max_bytes_; }
  const std::function<void(std::size_t)>& on_received() const { return on_received_; }
  // The scope in force on this thread, or nullptr.
  static const ReplyLimitScope* current();

 private:
  std::size_t max_bytes_;
  std::function<void(std::size_t)> on_received_;
  const ReplyLimitScope* previous_;
};

class HttpTransport : public apache::thrift::transport::TVirtualTransport<HttpTransport> {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // `headers` are sent in this order with names as given, after curl's own
  // Host line; the request carries no other user agent or accept header.
  // The time-outs, the reply bound and the trust anchors are those of
  // `options`.
  HttpTransport(std::string url, Headers headers, const ConnectionOptions& options);
  ~HttpTransport() override;
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  bool isOpen() const override { return true; }
  void open() override {}
  void close() override {}

  uint32_t read(uint8_t* buf, uint32_t len);
  // The protocol borrows a string's bytes straight from the reply once it has
  // read the string's length. A length beyond what is left of the reply fails
  // here at once (TTransportException END_OF_FILE: an undecodable reply),
  // before the protocol allocates anything by it.
  const uint8_t* borrow(uint8_t* buf, uint32_t* len);
  void consume(uint32_t len);
  // The message has been read: the buffer of a large reply is given back.
  uint32_t readEnd() override;
  void write(const uint8_t* buf, uint32_t len);
  // Posts everything written since the last flush and reads the whole reply.
  // Whatever was left of the previous reply is dropped first.
  void flush() override;

  // Drops unsent request bytes and the rest of the last reply, so that a new
  // attempt starts clean.
  void discard();

  const std::string& url() const { return url_; }

  // Test seam: called from curl's body callback with the count of reply body
  // bytes received so far, this piece included, before they are kept. What
  // it throws fails the call as a failure to keep them would (std::bad_alloc).
  void set_receive_hook(std::function<void(std::size_t received)> hook);

 private:
  struct Impl;
  std::string url_;
  std::unique_ptr<Impl> impl_;
  std::string request_;
  // The reply buffer of the transport's request.
  std::string* reply_ = nullptr;
  std::size_t reply_pos_ = 0;
};

}  // namespace tessarch
