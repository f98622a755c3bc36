#include "app/httpclient.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <string>

#include "tessarch/client/curl_request.h"
#include "tessarch/core/config_defaults.h"

namespace zettlox::httpclient {
namespace {

// Values copied from a desktop browser; the log server expects a browser.
constexpr const char* kSecChUa =
    "\"Microsoft Edge\";v=\"123\", \"Not:A-Brand\";v=\"8\", \"Chromium\";v=\"123\"";
constexpr const char* kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/123.0.0.0 Safari/537.36 Edg/123.0.0.0";

std::string status_description(long status) {
  const char* kind = status < 500 ? "Client Error" : "Server Error";
  return std::to_string(status) + " " + kind;
}

}  // namespace

void init_http_client() {
  try {
    tessarch::http_global_init();
  } catch (const tessarch::HttpTransportError& e) {
    throw HttpRequestException(std::string("HTTP client set-up failed: ") + e.what());
  }
}

std::vector<std::pair<std::string, std::string>> headers() {
  return {
      {"sec-ch-ua", kSecChUa},
      {"Referer", tessarch::config_defaults().get_str("LOG_REFERER")},
      {"sec-ch-ua-mobile", "?0"},
      {"User-Agent", kUserAgent},
      {"sec-ch-ua-platform", "\"macOS\""},
  };
}

nlohmann::json http_post(const std::string& url, const nlohmann::ordered_json& data,
                         const tessarch::ConnectionOptions& connection) {
  init_http_client();
  const std::int64_t timeout_s = tessarch::config_defaults().get_int("HTTP_TIMEOUT");

  tessarch::CurlRequest request(url, "http,https");
  for (const auto& [name, value] : headers()) request.add_header(name + ": " + value);
  request.post("application/json", data.dump());
  // The system trust store, plus the optional extra anchor of the service
  // client's options (a local test server); verification stays on.
  request.verify_tls(connection.extra_ca_file);
  const std::chrono::milliseconds timeout = std::chrono::seconds(timeout_s);
  request.set_connect_timeout(timeout);
  // The time-out applies to each wait for data rather than to the whole
  // request: a window of it without a byte moved gives the request up.
  request.watch_stall(timeout);

  const CURLcode rc = request.perform();
  if (rc != CURLE_OK) {
    const tessarch::CurlFailure kind = request.failure_kind(rc);
    const std::string what =
        kind == tessarch::CurlFailure::slow
            ? "Request to " + url + " timed out after " + std::to_string(timeout_s) + " seconds"
            : "Request to " + url + " failed: " + request.detail(rc);
    throw HttpRequestException(what, tessarch::curl_failure(kind, what));
  }

  const long status = request.status();
  if (status >= 400 && status <= 599) {
    throw HttpRequestException(status_description(status) + " for url: " + url);
  }
  try {
    return nlohmann::json::parse(request.reply());
  } catch (const nlohmann::json::parse_error& e) {
    throw HttpRequestException("Reply from " + url + " is not JSON: " + e.what());
  }
}

}  // namespace zettlox::httpclient
