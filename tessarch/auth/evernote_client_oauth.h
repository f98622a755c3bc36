#pragma once
// The OAuth 1.0 sign-in on the service's international backends: the OAuth
// client (request token, authorisation URL, access token), the flow driver
// with its local callback server, and the callback's request handler.
//
// Requests are signed with HMAC-SHA1 (oauth1_signer.h) and sent over libcurl
// with TLS verified against the system trust store plus the extra trust
// anchor of the client's ConnectionOptions. They carry no header of the
// engine's own and go through no retry; they have the options' connect
// time-out and give up below their low-speed limit over their window (both a
// SlowTransferError, a NetworkError). Reply statuses are not examined; a
// reply body that is not UTF-8 fails with std::runtime_error, network
// failures with the call layer's HttpTransportError kinds.
//
// The wait for the browser's callback ends after the client's
// oauth_callback_timeout (10 minutes by default) with OAuthTimeoutError.
//
// Threads: the client and the driver are used by one thread; the callback
// server serves on a thread of its own and hands the callback's parameters
// to the waiting thread under a lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tessarch/auth/oauth1_signer.h"
#include "tessarch/client/evernote_client.h"

namespace tessarch {

using StringMap = std::map<std::string, std::string>;

// The callback arrived without an oauth_verifier: the user did not grant access.
class OAuthDeclinedError : public std::exception {
 public:
  const char* what() const noexcept override { return ""; }
};

// No callback arrived before the wait's deadline.
class OAuthTimeoutError : public std::exception {
 public:
  const char* what() const noexcept override { return "No OAuth callback before the deadline"; }
};

// An OAuth token (key and secret), optionally with the verifier of the callback.
struct OAuthToken {
  std::string key;
  std::string secret;
  std::optional<std::string> verifier;
};

// A signing HTTP client for one consumer pair and optional token, with the
// time-outs and trust anchor of `options`.
class OAuthHttpClient {
 public:
  struct Response {
    long status = 0;
    std::string body;
  };

  OAuthHttpClient(oauth1::Signer signer, const ConnectionOptions& options);

  // GET carries the protocol parameters in the query; POST in a form body.
  Response request(const std::string& url, const std::string& method = "GET") const;

 private:
  oauth1::Signer signer_;
  ConnectionOptions options_;
};

class EvernoteOAuthClient : public EvernoteClientBase {
 public:
  EvernoteOAuthClient(std::string backend, std::string consumer_key, std::string consumer_secret,
                      ConnectionOptions options);

  std::string consumer_key;
  std::string consumer_secret;

  // GET "<endpoint oauth>?oauth_callback=<callback_url encoded>", signed
  // without a token; the reply parsed as form pairs.
  StringMap get_request_token(const std::string& callback_url);
  // "<endpoint OAuth.action>?oauth_token=<the request token, encoded>".
  // Fails with std::out_of_range when the map has no oauth_token.
  std::string get_authorize_url(const StringMap& request_token) const;
  // POST to the "oauth" endpoint signed with the token and the verifier;
  // returns the reply's oauth_token (std::out_of_range when missing).
  std::string get_access_token(const std::string& oauth_token,
                               const std::string& oauth_token_secret,
                               const std::string& oauth_verifier);

  OAuthHttpClient _get_oauth_client(const std::optional<OAuthToken>& token = std::nullopt) const;
};

// ---- the local callback server ---------------------------------------------

class StoppableHTTPServer;

// An answer of the callback server. A body goes out as an HTML page (UTF-8);
// beyond that only the server's framing headers are sent.
struct HttpReply {
  int status = 200;
  std::string body;
};

// The request handler of the callback server.
class CallbackHandler {
 public:
  static constexpr const char* PAGE =
      "<html><head><title>OAuth Callback</title></head>"
      "<body>You can close this tab now...</body></html>";
  static constexpr const char* NOT_OURS_PAGE =
      "<html><head><title>OAuth Callback</title></head>"
      "<body>This is not the authorization of the sign-in in progress. "
      "Please answer the authorization page that the sign-in opened.</body></html>";

  // "/oauth_callback" with the server's request token as its oauth_token:
  // the query's form pairs replace the server's callback_response whole, and
  // the page is answered with 200. The callback path with another
  // oauth_token, or none: 400 with NOT_OURS_PAGE, and the map stays as it
  // was. Any other path: 404 without a body.
  static HttpReply do_GET(StoppableHTTPServer& server, const std::string& target);
  // The server keeps no request log.
  static void log_message(const std::string&) {}
};

// An HTTP server on one IPv4 address serving one handler, one request at a
// time (each connection serves one request). The constructor binds and
// listens at once and fails with std::runtime_error when it cannot. run()
// serves on the calling thread until shutdown(), then closes the listening
// socket. shutdown() may be called from any thread, before or during run(),
// and returns once serving has stopped.
class StoppableHTTPServer {
 public:
  using Handler = std::function<HttpReply(StoppableHTTPServer&, const std::string& target)>;

  StoppableHTTPServer(const std::string& host, int port,
                      Handler handler = &CallbackHandler::do_GET);
  ~StoppableHTTPServer();
  StoppableHTTPServer(const StoppableHTTPServer&) = delete;
  StoppableHTTPServer& operator=(const StoppableHTTPServer&) = delete;

  void run();
  void shutdown();

  // The request token whose callback is awaited; empty at start, when no
  // callback is taken.
  std::string oauth_token() const;
  void set_oauth_token(std::string request_token);
  // The callback map: empty at start, replaced whole by every callback taken.
  StringMap callback_response() const;
  void set_callback_response(StringMap response);

  int port() const { return port_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_;
  mutable std::mutex mutex_;
  std::string oauth_token_;
  StringMap callback_response_;
};

// The flow driver.
class EvernoteOAuthCallbackHandler {
 public:
  EvernoteOAuthCallbackHandler(std::shared_ptr<EvernoteOAuthClient> oauth_client, int oauth_port,
                               std::string server_host);

  std::shared_ptr<EvernoteOAuthClient> client;
  std::string server_host;
  int server_port;
  StringMap oauth_token;  // the request-token map, empty until get_oauth_url

  // Fetches the request token for "http://<host>:<port>/oauth_callback" and
  // returns the authorisation URL.
  std::string get_oauth_url();
  // Waits for the callback and exchanges the request token and the verifier
  // for the access token. No verifier: OAuthDeclinedError; no callback
  // within the client's oauth_callback_timeout: OAuthTimeoutError.
  std::string wait_for_token();
  // Serves the callback address (all IPv4 interfaces inside a container) on
  // a thread of its own until the callback for the request token arrived,
  // then stops the server and returns its callback map. OAuthTimeoutError
  // when none came within the client's oauth_callback_timeout; std::out_of_range at
  // once when there is no request token.
  StringMap _wait_for_callback();
};

}  // namespace tessarch
