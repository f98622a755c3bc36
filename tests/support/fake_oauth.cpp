/*
 * Serves fake OAuth 1.0 endpoints by registering handlers on the fake service that forward to a
 * shared State. The handlers hold only a weak pointer, so once the FakeOAuth is gone they answer
 * 404 and never touch freed state. A test drives the flow in order: the client gets a request
 * token from /oauth, the test calls authorize() to set the verifier and build the redirect, and
 * the client then exchanges token and verifier at POST /oauth for an access token issued by the
 * service. Every State field is guarded by its mutex, and the public accessors return copies taken
 * under it.
 */
#include "tests/support/fake_oauth.h"

#include <stdexcept>

#include "tessarch/auth/oauth1_signer.h"

namespace testsupport {

namespace oauth1 = tessarch::oauth1;

// Shared by the object and the registered handlers. service and account are non-owning pointers
// and must outlive it.
struct FakeOAuth::State {
  FakeService* service;
  FakeAccount* account;
  std::string consumer_key;
  std::string consumer_secret;

  // Mutable so the const accessors can lock it.
  mutable std::mutex mutex;
  // One request token. verifier stays empty until authorize() grants access; used is set by the
  // first successful exchange, so a second exchange is refused with token_used.
  struct RequestToken {
    std::string secret;
    std::string callback;
    std::string verifier;  // set once the user granted access
    bool used = false;
  };
  // Issue order of request tokens, since the map below sorts them by name.
  std::vector<std::string> order;
  std::map<std::string, RequestToken> tokens;
  // Every nonce check() has seen, including those of requests that then failed the signature test.
  std::set<std::string> nonces;
  std::vector<std::string> access;
  std::vector<std::string> problems;
  // Endpoint name mapped to a one-shot body that replaces the next default reply.
  std::map<std::string, std::string> next_reply;
  int counter = 0;

  // Removes the override as it returns it, so it applies to one reply only.
  std::optional<std::string> take_reply(const std::string& endpoint) {
    auto it = next_reply.find(endpoint);
    if (it == next_reply.end()) return std::nullopt;
    std::string body = std::move(it->second);
    next_reply.erase(it);
    return body;
  }

  static void refuse(httplib::Response& res, const std::string& problem) {
    res.status = 401;
    res.body = "oauth_problem=" + problem;
  }

  // Checks the signature of a request; returns the problem, or "" when sound.
  // Caller holds the mutex.
  std::string check(const std::string& method, const std::string& url, const oauth1::Params& params,
                    const std::string& token_secret) {
    // oauth holds each oauth_ parameter once for lookups. signed_params keeps every parameter
    // except the signature, in the order received, for the base string.
    std::map<std::string, std::string> oauth;
    oauth1::Params signed_params;
    int signatures = 0;
    for (const auto& [name, value] : params) {
      if (name == "oauth_signature") {
        ++signatures;
        oauth[name] = value;
        continue;
      }
      // A repeated oauth_ parameter is refused outright; other parameters may repeat and are all
      // signed.
      if (name.rfind("oauth_", 0) == 0) {
        if (oauth.contains(name)) return "parameter_rejected";
        oauth[name] = value;
      }
      signed_params.emplace_back(name, value);
    }
    // No signature and two signatures both give parameter_absent.
    if (signatures != 1) return "parameter_absent";
    for (const char* required :
         {"oauth_consumer_key", "oauth_nonce", "oauth_signature_method", "oauth_timestamp"}) {
      if (!oauth.contains(required)) return "parameter_absent";
    }
    if (oauth["oauth_consumer_key"] != consumer_key) return "consumer_key_unknown";
    if (oauth["oauth_signature_method"] != "HMAC-SHA1") return "signature_method_rejected";
    if (oauth.contains("oauth_version") && oauth["oauth_version"] != "1.0")
      return "version_rejected";
    // The nonce is stored before the signature is compared, so even a request whose signature is
    // wrong uses up its nonce.
    if (!nonces.insert(oauth["oauth_nonce"]).second) return "nonce_used";
    std::string base = oauth1::signature_base_string(method, url, signed_params);
    if (oauth1::hmac_sha1_signature(base, consumer_secret, token_secret) !=
        oauth["oauth_signature"]) {
      return "signature_invalid";
    }
    return "";
  }

  void handle_oauth(const httplib::Request& req, httplib::Response& res) {
    // Query parameters come first, then form-body parameters, matching the order in which they are
    // signed.
    auto q = req.target.find('?');
    std::string query = q == std::string::npos ? "" : req.target.substr(q + 1);
    oauth1::Params params = oauth1::parse_all_pairs(query);
    bool form = false;
    if (req.method == "POST") {
      std::string type = req.get_header_value("Content-Type");
      // A prefix match accepts a Content-Type that carries a charset; other bodies are not signed
      // or read.
      form = type.rfind("application/x-www-form-urlencoded", 0) == 0;
      if (form) {
        auto body = oauth1::parse_all_pairs(req.body);
        params.insert(params.end(), body.begin(), body.end());
      }
    }
    // When a name repeats, map construction keeps its first value.
    std::map<std::string, std::string> named(params.begin(), params.end());
    std::string url = "https://" + service->host() + "/oauth";

    std::lock_guard lock(mutex);
    // A callback without a token marks the request-token step, signed with an empty token secret.
    if (named.contains("oauth_callback") && !named.contains("oauth_token")) {
      std::string problem = check(req.method, url, params, "");
      if (!problem.empty()) {
        problems.push_back(problem);
        return refuse(res, problem);
      }
      // Tokens run rt-1, rt-2, and so on, and share the counter with their secrets, rts-1, rts-2.
      std::string token = "rt-" + std::to_string(++counter);
      tokens[token] =
          RequestToken{"rts-" + std::to_string(counter), named["oauth_callback"], "", false};
      order.push_back(token);
      res.status = 200;
      res.body = take_reply("request_token")
                     .value_or("oauth_token=" + oauth1::percent_encode(token) +
                               "&oauth_token_secret=" + tokens[token].secret +
                               "&oauth_callback_confirmed=true");
      return;
    }
    // A missing oauth_token looks up "" and lands here as token_rejected.
    auto it = tokens.find(named["oauth_token"]);
    if (it == tokens.end()) {
      problems.push_back("token_rejected");
      return refuse(res, "token_rejected");
    }
    // Checks run in order: signature with the request token's secret, POST method, unused token,
    // then a verifier that authorize() set and the request matches. A declined token has no
    // verifier, so it fails as verifier_invalid.
    std::string problem = check(req.method, url, params, it->second.secret);
    if (problem.empty() && req.method != "POST") problem = "method_rejected";
    if (problem.empty() && it->second.used) problem = "token_used";
    if (problem.empty() &&
        (it->second.verifier.empty() || named["oauth_verifier"] != it->second.verifier)) {
      problem = "verifier_invalid";
    }
    if (!problem.empty()) {
      problems.push_back(problem);
      return refuse(res, problem);
    }
    // Marked used only after every check has passed.
    it->second.used = true;
    std::string access_token = service->issue_token(*account);
    access.push_back(access_token);
    res.status = 200;
    res.body = take_reply("access_token")
                   .value_or("oauth_token=" + oauth1::percent_encode(access_token) +
                             "&oauth_token_secret=&edam_shard=" + account->shard() +
                             "&edam_userId=" + std::to_string(account->id()));
  }

  // Only checks that the token is known; it verifies no signature and changes nothing.
  void handle_authorize_page(const httplib::Request& req, httplib::Response& res) {
    auto q = req.target.find('?');
    auto named = oauth1::parse_form(q == std::string::npos ? "" : req.target.substr(q + 1));
    std::lock_guard lock(mutex);
    if (!tokens.contains(named["oauth_token"])) {
      res.status = 400;
      res.body = "<html><body>Unknown request token</body></html>";
      return;
    }
    res.status = 200;
    res.set_header("Content-Type", "text/html; charset=utf-8");
    res.body = "<html><body>Authorize access to your account?</body></html>";
  }
};

FakeOAuth::FakeOAuth(FakeService& service, FakeAccount& account, std::string consumer_key,
                     std::string consumer_secret)
    : state_(std::make_shared<State>()) {
  state_->service = &service;
  state_->account = &account;
  state_->consumer_key = std::move(consumer_key);
  state_->consumer_secret = std::move(consumer_secret);
  // The service keeps these handlers after this object is destroyed; the weak pointer lets them
  // notice that and answer 404.
  std::weak_ptr<State> weak = state_;
  auto oauth = [weak](const httplib::Request& req, httplib::Response& res) {
    if (auto state = weak.lock()) {
      state->handle_oauth(req, res);
    } else {
      res.status = 404;
    }
  };
  // GET and POST share one handler, and handle_oauth tells the two steps apart.
  service.add_handler("GET", "/oauth", oauth);
  service.add_handler("POST", "/oauth", oauth);
  service.add_handler("GET", "/OAuth.action",
                      [weak](const httplib::Request& req, httplib::Response& res) {
                        if (auto state = weak.lock()) {
                          state->handle_authorize_page(req, res);
                        } else {
                          res.status = 404;
                        }
                      });
}

std::vector<std::string> FakeOAuth::request_tokens() const {
  std::lock_guard lock(state_->mutex);
  return state_->order;
}

std::string FakeOAuth::callback_url(const std::string& request_token) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->tokens.find(request_token);
  return it == state_->tokens.end() ? "" : it->second.callback;
}

// Throws for an unknown token. The verifier is always "v-" plus the token. Declining does not
// clear a verifier set by an earlier grant.
std::string FakeOAuth::authorize(const std::string& request_token, bool granted) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->tokens.find(request_token);
  if (it == state_->tokens.end()) throw std::invalid_argument("fake oauth: unknown request token");
  // The callback gets "?" appended even if it already has a query.
  std::string url = it->second.callback + "?oauth_token=" + oauth1::percent_encode(request_token);
  if (granted) {
    it->second.verifier = "v-" + request_token;
    url += "&oauth_verifier=" + oauth1::percent_encode(it->second.verifier);
  }
  return url;
}

std::vector<std::string> FakeOAuth::access_tokens() const {
  std::lock_guard lock(state_->mutex);
  return state_->access;
}

std::vector<std::string> FakeOAuth::problems() const {
  std::lock_guard lock(state_->mutex);
  return state_->problems;
}

// Replaces any pending override for the endpoint. Endpoint names are not checked, and an override
// under any other name is never taken.
void FakeOAuth::set_next_reply(const std::string& endpoint, std::string body) {
  std::lock_guard lock(state_->mutex);
  state_->next_reply[endpoint] = std::move(body);
}

}  // namespace testsupport
