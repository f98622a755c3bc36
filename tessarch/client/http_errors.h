#pragma once
// The failures of an HTTP exchange, one kind each, whoever sent the request
// (the service transport, the OAuth sign-in, the application's own
// requests). The curl layer (curl_request.h) sorts a failed transfer into
// one of them; the transport adds the statuses and replies of the service.

#include <stdexcept>
#include <string>

#include "tessarch/core/stack_trace.h"

namespace tessarch {

// Any failure of the HTTP exchange itself.
class HttpTransportError : public std::runtime_error, public TracedFailure {
 public:
  using std::runtime_error::runtime_error;
};

// The connection failed in a way worth retrying: refused, reset or aborted,
// a broken pipe, the server closed during the TLS handshake or without a
// reply, a malformed status line or header, a body that broke off (chunked,
// or shorter than its Content-Length), a time-out.
class NetworkError : public HttpTransportError {
 public:
  using HttpTransportError::HttpTransportError;
};

// A time-out: the connect phase took longer than its connect time-out, or the
// transfer moved less than the low-speed watch asks for. Each attempt costs
// the whole time-out, so the retry policy repeats these only a few times.
class SlowTransferError : public NetworkError {
 public:
  using NetworkError::NetworkError;
};

// The server answered 500, 502, 503 or 504: the service, or a gateway in
// front of it, failed for the moment. Retried like a connection failure.
class HttpServerError : public NetworkError {
 public:
  HttpServerError(long http_status, const std::string& what)
      : NetworkError(what), status(http_status) {}
  long status;
};

// The service host name could not be resolved. Not retried.
class NameResolutionError : public HttpTransportError {
 public:
  using HttpTransportError::HttpTransportError;
};

// The TLS handshake or the certificate check failed. Not retried.
class TlsError : public HttpTransportError {
 public:
  using HttpTransportError::HttpTransportError;
};

// The server answered with an HTTP status other than 200 that is no
// HttpServerError. Not retried.
class HttpStatusError : public HttpTransportError {
 public:
  HttpStatusError(long http_status, const std::string& what)
      : HttpTransportError(what), status(http_status) {}
  long status;
};

// The reply cannot be one of the service's: larger than the largest reply it
// sends, or a status 200 page of a type other than Thrift's (a captive
// portal, a proxy's notice). Not retried: asking again gets the same.
class InvalidReplyError : public HttpTransportError {
 public:
  using HttpTransportError::HttpTransportError;
};

// The reply is larger than the bound of its request: a Content-Length above
// it, or more bytes than that. The bound is the largest reply the service
// sends for the call, so the same request gets the same reply again.
class ReplyTooLargeError : public InvalidReplyError {
 public:
  using InvalidReplyError::InvalidReplyError;
};

// Any other failure of the request (bad URL, out of memory, ...). Not retried.
class HttpRequestError : public HttpTransportError {
 public:
  using HttpTransportError::HttpTransportError;
};

}  // namespace tessarch
