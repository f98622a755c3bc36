/*
 * Carries out the three-legged OAuth 1.0 sign-in. EvernoteOAuthClient signs its requests through
 * OAuthHttpClient to fetch a request token, build the authorisation URL and trade the verified
 * token for an access token. EvernoteOAuthCallbackHandler drives the flow; get_oauth_url must run
 * first, since it stores the request-token reply that the wait and the exchange read. The wait
 * starts a StoppableHTTPServer on its own thread, whose handler records only the redirect that
 * carries this sign-in's token. The caller's thread polls for that record, a server failure or the
 * deadline, and the server is shut down and joined on every exit.
 */
#include "tessarch/auth/evernote_client_oauth.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "tessarch/client/curl_request.h"
#include "tessarch/client/http_transport.h"
#include "tessarch/core/cli_app_util.h"

namespace tessarch {
namespace {

// Bounds how late a recorded callback or a server failure is noticed by the waiting thread.
constexpr auto kCallbackPollInterval = std::chrono::milliseconds(100);

std::string decoded_reply(const std::string& body) {
  // The body is returned unchanged; the check only refuses a reply that is not UTF-8 before it is
  // parsed as a form.
  if (!is_valid_utf8(body)) throw std::runtime_error("The OAuth reply is not valid UTF-8 text");
  return body;
}

const std::string& lookup(const StringMap& map, const std::string& name, const char* where) {
  auto it = map.find(name);
  // The error names both the source and the key, for example "The request-token reply has no
  // oauth_token".
  if (it == map.end()) throw std::out_of_range(std::string(where) + " has no " + name);
  return it->second;
}

}  // namespace

// ---- OAuthHttpClient ---------------------------------------------------------

OAuthHttpClient::OAuthHttpClient(oauth1::Signer signer, const ConnectionOptions& options)
    : signer_(std::move(signer)), options_(options.clamped()) {}

OAuthHttpClient::Response OAuthHttpClient::request(const std::string& url,
                                                   const std::string& method) const {
  // The protocol parameters are signed for this exact method and URL, so they are placed according
  // to the method below.
  oauth1::Params protocol = signer_.sign(method, url);
  std::string target = url;
  std::string form;
  if (method == "GET") {
    target = oauth1::append_query(url, protocol);
  } else if (method == "POST") {
    form = oauth1::encode_pairs(protocol);
  } else {
    throw std::invalid_argument("Unsupported OAuth request method " + method);
  }
  CurlRequest h(target, "https,http");
  if (method == "POST") h.post("application/x-www-form-urlencoded", std::move(form));
  h.verify_tls(options_.extra_ca_file);
  // The time-outs of every service request.
  h.set_connect_timeout(options_.connect_timeout);
  h.watch_speed(options_.low_speed_limit, options_.low_speed_window);

  const CURLcode code = h.perform();
  // The URL in failure texts is the unsigned one: no protocol parameters.
  if (code != CURLE_OK) {
    // With no '?' in the URL, find returns npos and substr keeps the whole URL;
    // ".../oauth?oauth_callback=..." is shown as ".../oauth".
    std::rethrow_exception(
        h.failure(code, "OAuth request to " + url.substr(0, url.find('?')) + " failed: "));
  }
  Response response;
  response.status = h.status();
  response.body = std::move(h.reply());
  return response;
}

// ---- EvernoteOAuthClient -------------------------------------------------------

EvernoteOAuthClient::EvernoteOAuthClient(std::string backend_key, std::string key,
                                         std::string secret, ConnectionOptions connection)
    : EvernoteClientBase(std::move(backend_key), std::move(connection)),
      consumer_key(std::move(key)),
      consumer_secret(std::move(secret)) {}

OAuthHttpClient EvernoteOAuthClient::_get_oauth_client(
    const std::optional<OAuthToken>& token) const {
  // Each request gets a fresh signer; only the access-token step adds the token pair and the
  // verifier.
  oauth1::Signer signer(consumer_key, consumer_secret);
  if (token) {
    signer.set_token(token->key, token->secret);
    if (token->verifier) signer.set_verifier(*token->verifier);
  }
  return OAuthHttpClient(std::move(signer), options);
}

StringMap EvernoteOAuthClient::get_request_token(const std::string& callback_url) {
  std::string url =
      _get_endpoint("oauth") + "?oauth_callback=" + oauth1::percent_encode(callback_url, "/");
  // Signed with the consumer pair alone, since no token exists yet.
  auto response = _get_oauth_client().request(url, "GET");
  return oauth1::parse_form(decoded_reply(response.body));
}

std::string EvernoteOAuthClient::get_authorize_url(const StringMap& request_token) const {
  return _get_endpoint("OAuth.action") + "?oauth_token=" +
         oauth1::percent_encode(lookup(request_token, "oauth_token", "The request-token reply"),
                                "/");
}

std::string EvernoteOAuthClient::get_access_token(const std::string& oauth_token,
                                                  const std::string& oauth_token_secret,
                                                  const std::string& oauth_verifier) {
  auto response = _get_oauth_client(OAuthToken{oauth_token, oauth_token_secret, oauth_verifier})
                      .request(_get_endpoint("oauth"), "POST");
  StringMap reply = oauth1::parse_form(decoded_reply(response.body));
  // Only oauth_token of the access reply is returned; it is the token the sign-in hands back.
  return lookup(reply, "oauth_token", "The access-token reply");
}

// ---- callback server ------------------------------------------------------------

HttpReply CallbackHandler::do_GET(StoppableHTTPServer& server, const std::string& target) {
  auto q = target.find('?');
  std::string path = target.substr(0, q);
  // Any other path gets 404 with an empty body, which the pre-routing handler leaves without a
  // content type.
  if (path != "/oauth_callback") return {404, ""};
  // A callback without a query parses an empty string, has no oauth_token and so gets 400.
  StringMap callback = oauth1::parse_form(q == std::string::npos ? "" : target.substr(q + 1));
  // Only the service's redirect for this sign-in's request token ends the
  // wait: a stray or forged request (another page's link, a stale tab of an
  // earlier sign-in) would end it declined or failed, and the real callback
  // after it would find nobody listening.
  auto token = callback.find("oauth_token");
  // A missing token is refused like a mismatched one; nothing is recorded, so the wait goes on.
  if (token == callback.end() || token->second != server.oauth_token()) return {400, NOT_OURS_PAGE};
  // Recording the parsed query is what ends the wait, because the poller returns the first
  // non-empty response it sees.
  server.set_callback_response(std::move(callback));
  return {200, PAGE};
}

// State shared by the serving thread and the threads that stop it; the three flags are read and
// written under mutex, and changed is signalled when the serve loop ends.
struct StoppableHTTPServer::Impl {
  httplib::Server server;
  Handler handler;
  std::mutex mutex;
  std::condition_variable changed;
  bool running = false;
  bool finished = false;
  bool stop_requested = false;
};

StoppableHTTPServer::StoppableHTTPServer(const std::string& host, int port, Handler handler)
    : impl_(std::make_unique<Impl>()), port_(port) {
  impl_->handler = std::move(handler);
  auto& server = impl_->server;
  // One request at a time, one request per connection: a browser's idle
  // keep-alive connection must not hold the only worker.
  server.new_task_queue = [] { return new httplib::ThreadPool(1); };
  server.set_keep_alive_max_count(1);
  server.set_address_family(AF_INET);
  // Reuse of a lingering address only: the library's default also shares the
  // port with any other listener (SO_REUSEPORT), which would hide a taken port
  // and let another program answer the callback.
  server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "GET") return httplib::Server::HandlerResponse::Unhandled;
    // Every GET goes to the handler whatever its path; other methods fall through to the library's
    // own routing.
    HttpReply reply = impl_->handler(*this, req.target);
    res.status = reply.status;
    // Left without a type, the library would label the page text/plain and
    // browsers would show its markup.
    if (!reply.body.empty()) res.set_header("Content-Type", "text/html; charset=utf-8");
    res.body = std::move(reply.body);
    return httplib::Server::HandlerResponse::Handled;
  });
  bool bound;
  // Port 0 asks the system for a free port, and port_ then holds the one chosen; a non-positive
  // result means binding failed.
  if (port == 0) {
    port_ = server.bind_to_any_port(host);
    bound = port_ > 0;
  } else {
    bound = server.bind_to_port(host, port);
  }
  if (!bound) {
    throw std::runtime_error("Cannot listen for the OAuth callback on " + host + ":" +
                             std::to_string(port));
  }
}

StoppableHTTPServer::~StoppableHTTPServer() {
  bool ran;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stop_requested = true;
    // Set and read under one lock, so a run() on another thread either sees the stop request or
    // has already marked itself running.
    ran = impl_->running;
  }
  // A server that never served still holds its bound socket, which only the
  // serve loop closes: run it, and it stops at once.
  if (!ran) {
    try {
      // run() sees stop_requested and starts its stopper, so this returns once the loop has closed
      // the socket; errors are dropped because a destructor must not throw.
      run();
    } catch (...) {
    }
  }
  // Waits for a running loop to finish; it returns at once when no loop is running.
  shutdown();
}

void StoppableHTTPServer::run() {
  bool stop_at_once;
  {
    std::lock_guard lock(impl_->mutex);
    // A second call returns at once, so each server serves at most once.
    if (impl_->running) return;
    impl_->running = true;
    stop_at_once = impl_->stop_requested;
  }
  // Shut down before serving began: stop the loop as soon as it runs.
  std::thread stopper;
  // The stopper's shutdown() keeps calling stop() until finished is set, which covers a stop
  // issued before the loop has started.
  if (stop_at_once) stopper = std::thread([this] { shutdown(); });
  // Serves on the socket bound in the constructor and blocks this thread until stop() takes
  // effect.
  impl_->server.listen_after_bind();
  {
    std::lock_guard lock(impl_->mutex);
    impl_->finished = true;
  }
  // Wakes shutdown() callers so that they stop retrying.
  impl_->changed.notify_all();
  if (stopper.joinable()) stopper.join();
}

void StoppableHTTPServer::shutdown() {
  std::unique_lock lock(impl_->mutex);
  impl_->stop_requested = true;
  // stop() only takes once the serve loop has started; repeat until it ended.
  while (impl_->running && !impl_->finished) {
    impl_->server.stop();
    // The 10 ms wait is the retry period when no notification arrives; the lock is released while
    // waiting so that run() can set finished.
    impl_->changed.wait_for(lock, std::chrono::milliseconds(10));
  }
}

std::string StoppableHTTPServer::oauth_token() const {
  // The token and the callback response have their own mutex_, apart from the serving state,
  // because the worker thread touches them while the waiter polls.
  std::lock_guard lock(mutex_);
  return oauth_token_;
}

void StoppableHTTPServer::set_oauth_token(std::string request_token) {
  std::lock_guard lock(mutex_);
  oauth_token_ = std::move(request_token);
}

StringMap StoppableHTTPServer::callback_response() const {
  std::lock_guard lock(mutex_);
  // A copy is returned, so the poller never holds a reference into state that the worker may
  // replace.
  return callback_response_;
}

void StoppableHTTPServer::set_callback_response(StringMap response) {
  std::lock_guard lock(mutex_);
  callback_response_ = std::move(response);
}

// ---- flow driver ----------------------------------------------------------------

EvernoteOAuthCallbackHandler::EvernoteOAuthCallbackHandler(
    std::shared_ptr<EvernoteOAuthClient> oauth_client, int oauth_port, std::string host)
    : client(std::move(oauth_client)), server_host(std::move(host)), server_port(oauth_port) {}

std::string EvernoteOAuthCallbackHandler::get_oauth_url() {
  std::string callback_url =
      "http://" + server_host + ":" + std::to_string(server_port) + "/oauth_callback";
  // The reply is kept because its token is needed to match the callback, and its secret is needed
  // to sign the exchange.
  oauth_token = client->get_request_token(callback_url);
  return client->get_authorize_url(oauth_token);
}

StringMap EvernoteOAuthCallbackHandler::_wait_for_callback() {
  // Throws out_of_range when get_oauth_url has not run or its reply lacked a token, before any
  // server starts.
  const std::string& request_token = lookup(oauth_token, "oauth_token", "The request-token reply");
  // Inside a container, the listener binds every interface so that connections arriving through
  // the container's network reach it.
  const std::string host = is_inside_docker() ? "0.0.0.0" : server_host;
  // Binding happens in the constructor, so a taken port fails here on the caller's thread, before
  // any wait.
  StoppableHTTPServer server(host, server_port);
  // Set before the serving thread exists, so every request it handles is compared with this
  // sign-in's token.
  server.set_oauth_token(request_token);

  std::mutex failure_mutex;
  std::exception_ptr failure;
  // Exceptions on the serving thread are stored under failure_mutex and rethrown on the caller's
  // thread by the loop below.
  std::thread serving([&] {
    try {
      server.run();
    } catch (...) {
      std::lock_guard lock(failure_mutex);
      failure = std::current_exception();
    }
  });
  // Declared after the thread, so every exit from the loop, whether return or throw, shuts the
  // server down and joins the thread before server and failure go out of scope.
  struct StopAndJoin {
    StoppableHTTPServer& server;
    std::thread& serving;
    ~StopAndJoin() {
      server.shutdown();
      serving.join();
    }
  } stop_and_join{server, serving};

  const auto deadline = std::chrono::steady_clock::now() + client->options.oauth_callback_timeout;
  for (;;) {
    StringMap response = server.callback_response();
    // A response is checked before a failure, so a callback recorded just before the server failed
    // still wins.
    if (!response.empty()) return response;
    {
      std::lock_guard lock(failure_mutex);
      if (failure) std::rethrow_exception(failure);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) throw OAuthTimeoutError();
    // Sleeps for the poll interval or the time left, whichever is shorter, so the timeout fires at
    // its deadline rather than up to 100 ms late.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kCallbackPollInterval, deadline - now));
  }
}

std::string EvernoteOAuthCallbackHandler::wait_for_token() {
  StringMap callback = _wait_for_callback();
  // A callback with the right token but no verifier is treated as the user declining.
  if (!callback.contains("oauth_verifier")) throw OAuthDeclinedError();
  // The exchange is signed with the callback's token, which matched the request token, and with
  // the secret kept from the request-token reply.
  return client->get_access_token(
      lookup(callback, "oauth_token", "The OAuth callback"),
      lookup(oauth_token, "oauth_token_secret", "The request-token reply"),
      callback.at("oauth_verifier"));
}

}  // namespace tessarch
