#pragma once
// The HTTP client transport of every service call: a Thrift transport that
// collects what the protocol writes and, on flush(), posts it as one HTTPS
// request over libcurl, reads the whole reply and serves the protocol's reads
// from it.
//
// Contract:
// - One transport per user; not thread-safe. Each transport owns its own curl
//   handle (and connection); nothing mutable is shared between transports.
// - TLS is always verified (peer and host name) against the system trust
//   store, plus one optional extra trust anchor given as a PEM file.
// - No time-out is set.
// - Failures of the HTTP exchange are HttpTransportError subclasses; the
//   retry policy repeats NetworkError only. A reply that does not decode as a
//   Thrift message surfaces from the protocol as
//   apache::thrift::protocol::TProtocolException, or as
//   apache::thrift::transport::TTransportException with type END_OF_FILE when
//   it ends early; those are never HttpTransportError.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <thrift/transport/TVirtualTransport.h>

namespace tessarch {

// Initialises libcurl for the process. Idempotent and thread-safe; call it
// from the main thread before starting threads. Transports call it too.
void http_global_init();

// Reads a PEM file of extra trust anchors; TlsError when it cannot be read
// or is empty.
std::string read_trust_anchors(const std::filesystem::path& pem_file);

// Makes a curl handle verify the peer and its host name against the system
// trust store, plus the certificates of `extra_pem` when given (they are
// added to the system's, never put in their place). `extra_pem` must outlive
// the handle's transfers. The anchors are loaded once per process into a
// shared store. Verification is never switched off.
void verify_tls(void* curl_handle, const std::string* extra_pem);

// Any failure of the HTTP exchange itself.
class HttpTransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The connection failed in a way worth retrying: refused, reset or aborted,
// a broken pipe, the server closed without a reply, a malformed status line
// or header, a chunked body that broke off.
class NetworkError : public HttpTransportError {
 public:
  using HttpTransportError::HttpTransportError;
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

// The server answered with an HTTP status other than 200. Not retried.
class HttpStatusError : public HttpTransportError {
 public:
  HttpStatusError(long status, const std::string& what)
      : HttpTransportError(what), status(status) {}
  long status;
};

// Any other failure of the request (bad URL, out of memory, ...). Not retried.
class HttpRequestError : public HttpTransportError {
 public:
  using HttpTransportError::HttpTransportError;
};

class HttpTransport : public apache::thrift::transport::TVirtualTransport<HttpTransport> {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // `headers` are sent in this order with names as given, after curl's own
  // Host line; the request carries no other user agent or accept header.
  HttpTransport(std::string url, Headers headers,
                std::optional<std::filesystem::path> extra_ca_file = std::nullopt);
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

 private:
  struct Impl;
  std::string url_;
  std::unique_ptr<Impl> impl_;
  std::string request_;
  std::string reply_;
  std::size_t reply_pos_ = 0;
};

}  // namespace tessarch
