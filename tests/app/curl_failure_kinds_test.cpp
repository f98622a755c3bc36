// One failure of the network is one kind whoever sent the request: the
// service transport, the OAuth sign-in and the application's log upload
// all read curl's failures in the same place.

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/httpclient.h"
#include "tessarch/auth/evernote_client_oauth.h"
#include "tessarch/client/evernote_client.h"
#include "tessarch/client/http_transport.h"
#include "tessarch/core/config_defaults.h"
#include "tessarch/core/errors.h"
#include "tests/engine/client/client_service_fixture.h"
#include "tests/engine/client/scripted_tls_server.h"

namespace {

using clienttest::ScriptedTlsServer;

// What the caller's request failed with, as the engine's kind; `options`
// name the trust anchor.
std::exception_ptr transport_failure(const std::string& url,
                                     const tessarch::ConnectionOptions& options) {
  // The transport is built, given a one-byte body and flushed, so the request is attempted and
  // whatever the peer does ends up as an exception thrown here.
  try {
    tessarch::HttpTransport transport(url, {}, options);
    const uint8_t byte = 0;
    transport.write(&byte, 1);
    transport.flush();
  } catch (...) {
    // Catching everything, not only std::exception, hands the test exactly what was thrown. A null
    // return means the request did not fail, and the expectation counts that as a failed case.
    return std::current_exception();
  }
  return nullptr;
}

std::exception_ptr oauth_failure(const std::string& url,
                                 const tessarch::ConnectionOptions& options) {
  try {
    // The key and secret only make a signer; each peer fails before any answer, so their values
    // play no part.
    tessarch::OAuthHttpClient(tessarch::oauth1::Signer("key", "secret"), options)
        .request(url, "GET");
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

std::exception_ptr log_upload_failure(const std::string& url,
                                      const tessarch::ConnectionOptions& options) {
  try {
    // The application throws its own exception for a failed post.
    zettlox::httpclient::http_post(url, nlohmann::ordered_json{{"content", "x"}}, options);
  } catch (const zettlox::httpclient::HttpRequestException& e) {
    // The curl failure carried inside that exception is compared, so the kind is judged where all
    // three callers read curl's failures and not by the application's wrapper.
    return e.transport_failure();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

std::string describe(const std::exception_ptr& failure) {
  // A null pointer prints as "no failure", so the message of a case that did not fail says so.
  if (!failure) return "no failure";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// One way the peer can make a request fail. `is_not` is a neighbouring kind that the failure must
// not also be, so a kind that is too broad does not pass.
struct Case {
  std::string name;
  // Sets up the peer and gives the URL to ask; `trusted` is whether the
  // peer's certificate is taken.
  std::function<std::string(std::unique_ptr<ScriptedTlsServer>&, bool& trusted)> peer;
  std::function<bool(const std::exception_ptr&)> is_kind;
  std::function<bool(const std::exception_ptr&)> is_not;
};

TEST(CurlFailureKinds, OneFailureIsOneKindThroughEveryCaller) {
  // The HTTP client is initialised once, before any of the three callers sends.
  zettlox::httpclient::init_http_client();
  // The application's own settings for its requests.
  auto& settings = tessarch::config_defaults();
  settings.set("HTTP_TIMEOUT", std::int64_t{5});
  settings.set("LOG_REFERER", std::string("https://127.0.0.1/"));
  const Case cases[] = {
      {"connection refused",
       [](auto&, bool&) {
         // A port with nothing listening, so the connection is refused. No server is made, so no
         // CA file is given.
         return "https://127.0.0.1:" + std::to_string(clienttest::closed_local_port()) + "/";
       },
       &tessarch::failed_with<tessarch::NetworkError>,
       &tessarch::failed_with<tessarch::SlowTransferError>},
      {"closed during the TLS handshake",
       [](auto& server, bool&) {
         server = std::make_unique<ScriptedTlsServer>(ScriptedTlsServer::CloseDuringHandshake{});
         return "https://" + server->host() + "/";
       },
       &tessarch::failed_with<tessarch::NetworkError>,
       &tessarch::failed_with<tessarch::SlowTransferError>},
      {"certificate not trusted",
       [](auto& server, bool& trusted) {
         // The server would answer with a valid empty 200. With `trusted` false its CA is left out
         // of the options, so only certificate verification can fail, and that failure must not
         // also count as a NetworkError.
         server =
             std::make_unique<ScriptedTlsServer>("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
         trusted = false;
         return "https://" + server->host() + "/";
       },
       &tessarch::failed_with<tessarch::TlsError>, &tessarch::failed_with<tessarch::NetworkError>},
  };
  const std::pair<const char*, std::function<std::exception_ptr(
                                   const std::string&, const tessarch::ConnectionOptions&)>>
      callers[] = {
          {"transport", &transport_failure},
          {"OAuth", &oauth_failure},
          {"log upload", &log_upload_failure},
      };
  // Three cases through three callers make nine requests, each against a fresh peer. The server is
  // made inside the inner loop and destroyed at the end of each pass.
  for (const auto& c : cases) {
    for (const auto& [caller, send] : callers) {
      std::unique_ptr<ScriptedTlsServer> server;
      bool trusted = true;
      const std::string url = c.peer(server, trusted);
      tessarch::ConnectionOptions options;
      // The peer's CA is trusted only when a server exists and the case has not turned trust off.
      if (server && trusted) options.extra_ca_file = server->ca_file();
      const std::exception_ptr failure = send(url, options);
      EXPECT_TRUE(failure && c.is_kind(failure) && !c.is_not(failure))
          << c.name << " through the " << caller << ": " << describe(failure);
    }
  }
}

}  // namespace
