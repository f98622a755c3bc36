#pragma once
// The service's OAuth 1.0 endpoints on the fake service.
//
//   GET  /oauth?oauth_callback=...   request token (signed without a token)
//   GET  /OAuth.action?oauth_token=  the authorisation page a browser shows
//   POST /oauth                      access token (signed with the request
//                                    token and the verifier, form body)
//
// Every signed request is checked like the service does: consumer key,
// HMAC-SHA1 signature over the request as received, a fresh nonce, a known
// token and its verifier. A request that fails a check is answered 401 with
// "oauth_problem=<why>" and the reason is kept in problems().
//
// The test plays the user: authorize() returns the URL that the browser
// would be redirected to (the callback with oauth_token and, when granted,
// oauth_verifier). The access token is a valid token of the given account.
//
// Thread-safe; lives no longer than the service it was added to.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/fake_service.h"

namespace testsupport {

class FakeOAuth {
 public:
  FakeOAuth(FakeService& service, FakeAccount& account, std::string consumer_key,
            std::string consumer_secret);

  // The request tokens handed out so far, in order.
  std::vector<std::string> request_tokens() const;
  // The callback URL that came with a request token ("" for an unknown one).
  std::string callback_url(const std::string& request_token) const;
  // The browser's redirect after the user answered the authorisation page:
  // "<callback>?oauth_token=<t>&oauth_verifier=<v>" when granted, without the
  // verifier when declined.
  std::string authorize(const std::string& request_token, bool granted = true);
  // Access tokens issued, in order.
  std::vector<std::string> access_tokens() const;
  // Why signed requests were refused, in order.
  std::vector<std::string> problems() const;

  // Replace the next reply body of an endpoint ("request_token" or
  // "access_token") with a text of the test's own; status stays 200.
  void set_next_reply(const std::string& endpoint, std::string body);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace testsupport
