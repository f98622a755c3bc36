#pragma once
// The application's own HTTP client (libcurl): JSON POST requests with a fixed
// set of browser-like headers, a time-out from the setting HTTP_TIMEOUT, and the
// server's certificate and host name always verified against the system trust
// store (plus the extra anchor of the caller's tessarch::ConnectionOptions,
// when it names one).
//
// Thread: any, after init_http_client. Failures: HttpRequestException.

#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tessarch/client/connection_options.h"

namespace zettlox::httpclient {

// Every failure that http_post reports: no connection, a time-out, a reply
// status from 400 to 599, a reply body that is not JSON. A failure of the
// exchange itself also carries the engine's HttpTransportError of its kind,
// the one every other request of the system gives the same failure.
class HttpRequestException : public std::runtime_error {
 public:
  explicit HttpRequestException(const std::string& what, std::exception_ptr transport_failure = {})
      : std::runtime_error(what), transport_failure_(std::move(transport_failure)) {}
  // The HttpTransportError, or null when the exchange itself succeeded.
  const std::exception_ptr& transport_failure() const { return transport_failure_; }

 private:
  std::exception_ptr transport_failure_;
};

// Sets up libcurl once for the whole process (curl_global_init); safe to call
// again. Must run before any request and before other threads start.
void init_http_client();

// The fixed header set sent with every request, in sending order. The Referer
// page comes from the setting LOG_REFERER.
std::vector<std::pair<std::string, std::string>> headers();

// POSTs data as a UTF-8 JSON object to url and returns the parsed reply body.
// Of `connection` only the extra trust anchor is used.
nlohmann::json http_post(const std::string& url, const nlohmann::ordered_json& data,
                         const tessarch::ConnectionOptions& connection);

}  // namespace zettlox::httpclient
