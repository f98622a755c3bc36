#include "app/httpclient.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "tessarch/client/evernote_client.h"
#include "tessarch/client/http_transport.h"
#include "tessarch/core/config_defaults.h"

namespace zettlox::httpclient {
namespace {

// Values copied from a desktop browser; the log server expects a browser.
constexpr const char* kSecChUa =
    "\"Microsoft Edge\";v=\"123\", \"Not:A-Brand\";v=\"8\", \"Chromium\";v=\"123\"";
constexpr const char* kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/123.0.0.0 Safari/537.36 Edg/123.0.0.0";

std::once_flag curl_init_once;
CURLcode curl_init_result = CURLE_OK;

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Tracks when bytes last moved in either direction, so that the time-out
// applies to each wait for data rather than to the whole request.
struct Progress {
  std::chrono::steady_clock::duration timeout;
  std::chrono::steady_clock::time_point last_change = std::chrono::steady_clock::now();
  curl_off_t last_total = 0;
  bool timed_out = false;
};

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* p = static_cast<Progress*>(user);
  auto now = std::chrono::steady_clock::now();
  curl_off_t total = dlnow + ulnow;
  if (total != p->last_total) {
    p->last_total = total;
    p->last_change = now;
    return 0;
  }
  if (now - p->last_change >= p->timeout) {
    p->timed_out = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

// The reply text, and what went wrong while it was taken, to be raised
// again once curl has returned: nothing may unwind through curl's frames.
struct Reply {
  std::string text;
  std::exception_ptr failure;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* reply = static_cast<Reply*>(user);
  return tessarch::guard_curl_callback(reply->failure, size_t{0}, [&] {
    reply->text.append(data, size * n);
    return size * n;
  });
}

std::string status_description(long status) {
  const char* kind = status < 500 ? "Client Error" : "Server Error";
  return std::to_string(status) + " " + kind;
}

}  // namespace

void init_http_client() {
  std::call_once(curl_init_once, [] { curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (curl_init_result != CURLE_OK) {
    throw HttpRequestException(std::string("HTTP client set-up failed: ") +
                               curl_easy_strerror(curl_init_result));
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

nlohmann::json http_post(const std::string& url, const nlohmann::ordered_json& data) {
  init_http_client();
  const std::int64_t timeout_s = tessarch::config_defaults().get_int("HTTP_TIMEOUT");
  const std::string body = data.dump();

  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) throw HttpRequestException("HTTP client could not make a request handle");

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  auto append_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr) throw std::bad_alloc();
    header_list.release();
    header_list.reset(next);
  };
  for (const auto& [name, value] : headers()) append_header(name + ": " + value);
  append_header("Content-Type: application/json");
  append_header("Expect:");  // no 100-continue round trip

  // The system trust store, plus the optional extra anchor of the service
  // client's setting (a local test server); verification stays on.
  std::string extra_pem;
  if (auto ca = tessarch::extra_ca_file()) extra_pem = tessarch::read_trust_anchors(*ca);

  Progress progress{std::chrono::seconds(timeout_s)};
  Reply reply;
  char error_buffer[CURL_ERROR_SIZE] = {};

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  tessarch::verify_tls(c, &extra_pem);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_s * 1000));
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &progress);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);

  CURLcode rc = curl_easy_perform(c);
  if (reply.failure) std::rethrow_exception(reply.failure);
  if (rc != CURLE_OK) {
    if (progress.timed_out || rc == CURLE_OPERATION_TIMEDOUT) {
      throw HttpRequestException("Request to " + url + " timed out after " +
                                 std::to_string(timeout_s) + " seconds");
    }
    std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
    throw HttpRequestException("Request to " + url + " failed: " + detail);
  }

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400 && status <= 599) {
    throw HttpRequestException(status_description(status) + " for url: " + url);
  }
  try {
    return nlohmann::json::parse(reply.text);
  } catch (const nlohmann::json::parse_error& e) {
    throw HttpRequestException("Reply from " + url + " is not JSON: " + e.what());
  }
}

}  // namespace zettlox::httpclient
