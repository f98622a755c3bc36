// OAuth sign-in: the signer against published example signatures, the URL
// text rules, the callback server, and the whole flow against the fake
// service's OAuth endpoints with the test playing the browser.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tessarch/auth/cli_app_auth_oauth.h"
#include "tessarch/auth/evernote_client_oauth.h"
#include "tessarch/auth/oauth1_signer.h"
#include "tessarch/core/cli_app_util.h"
#include "tests/engine/common/pty_session.h"
#include "tests/engine/common/signin_test_util.h"
#include "tests/support/fake_oauth.h"
#include "tests/support/fake_service.h"
#include "tests/support/temp_dir.h"

namespace {

namespace oauth1 = tessarch::oauth1;
using tessarch::StringMap;
using testsupport::http_get;

// The request target of the browser's redirect to the callback server.
std::string callback_target(const std::string& redirect) {
  // Keeps the redirect from the callback path on, path and query, for http_get to send to the
  // local port. A redirect without that path makes substr throw std::out_of_range, since find
  // returns npos.
  return redirect.substr(redirect.find("/oauth_callback"));
}

// ---- signer and text rules -------------------------------------------------------

TEST(OAuthSigner, ReproducesPublishedExampleSignatures) {
  // OAuth Core 1.0, appendix A.5: a GET with query parameters and a token.
  oauth1::Signer photos("dpf43f3p2l4k3l03", "kd24iq12o263ja94");
  // With the token set, oauth_token joins the parameters and its secret joins the signing key. The
  // fixed nonce and timestamp passed to sign make the signature repeatable, and the signature is
  // the last pair returned.
  photos.set_token("nnch734d00sl2jdk", "pfsferu6ol9j7j98");
  auto params =
      photos.sign("GET", "http://photos.example.net/photos?file=vacation.jpg&size=original", {},
                  "kllo9940pd9333jh", "1191242096");
  EXPECT_EQ(params.back(), (std::pair<std::string, std::string>("oauth_signature",
                                                                "tR3+Ty81lMeYAr/Fid0kMTYa/WM=")));

  // A POST with a form body holding '+', blanks and '!', plus a query.
  oauth1::Signer update("xvz1evFS4wEEPTGEFPHBog", "kAzPIfP79Ty20p7aeg5IA8N2EOpkZ0VliBBeS8T7aCc");
  // The form body's status pair and the URL's query both enter the base string, so the blanks, '+'
  // and '!' must be encoded by the signer's rules for the expected signature to come out.
  update.set_token("370773112-GmHxMAgYyLbNEtIKZeRNFsMKPR9EyMZeS9weJAEb",
                   "LswwdoUaIvS8ltyTt5jkRh4J50vUPVVHtR2YPi5kE");
  params =
      update.sign("POST", "https://api.twitter.com/1.1/statuses/update.json?include_entities=true",
                  {{"status", "Hello Ladies + Gentlemen, a signed OAuth request!"}},
                  "kYjzVBB8Y0ZFabxSWbWovY3uYSQ2pTgmZeNu2VS4cg", "1318622958");
  EXPECT_EQ(params.back().second, "hCtSmYh+iHYCEqBWrE7C7hYmtUk=");
}

TEST(OAuthSigner, ProtocolParametersCarryTokenAndVerifierOnlyWhenGiven) {
  // Reduces the returned parameters to their names in order, so the test checks both which ones
  // appear and where.
  auto names = [](const oauth1::Params& params) {
    std::vector<std::string> out;
    for (const auto& p : params) out.push_back(p.first);
    return out;
  };
  oauth1::Signer signer("key", "secret");
  // Without a token or verifier, only five protocol parameters and the signature come back, sorted
  // by name with the signature last. The oauth_callback in the query is not among them.
  EXPECT_EQ(names(signer.sign("GET", "https://h/oauth?oauth_callback=x")),
            (std::vector<std::string>{"oauth_consumer_key", "oauth_nonce", "oauth_signature_method",
                                      "oauth_timestamp", "oauth_version", "oauth_signature"}));
  signer.set_token("t", "ts");
  // With both set, oauth_token and oauth_verifier slot into the sorted order between timestamp and
  // version. Index 1 stays oauth_nonce, which two calls must not share.
  signer.set_verifier("v");
  auto params = signer.sign("POST", "https://h/oauth");
  EXPECT_EQ(names(params),
            (std::vector<std::string>{"oauth_consumer_key", "oauth_nonce", "oauth_signature_method",
                                      "oauth_timestamp", "oauth_token", "oauth_verifier",
                                      "oauth_version", "oauth_signature"}));
  // Fresh nonces.
  EXPECT_NE(signer.sign("POST", "https://h/oauth")[1].second, params[1].second);
}

// The method is upper-cased, and the scheme and host lower-cased. The default port 443, the query
// and the fragment are dropped from the URL part, and the %20 already in the path is encoded again
// as %2520. x=1 enters only through the params given.
TEST(OAuthSigner, BaseStringNormalisesTheUrl) {
  EXPECT_EQ(
      oauth1::signature_base_string("get", "HTTPS://Example.COM:443/a%20b?x=1#frag", {{"x", "1"}}),
      "GET&https%3A%2F%2Fexample.com%2Fa%2520b&x%3D1");
  // A non-default port stays in the URL, and parameters are sorted by name then value, so b=2,
  // a=2, a=1 become a=1&a=2&b=2.
  EXPECT_EQ(oauth1::signature_base_string("POST", "http://127.0.0.1:8443/oauth",
                                          {{"b", "2"}, {"a", "2"}, {"a", "1"}}),
            "POST&http%3A%2F%2F127.0.0.1%3A8443%2Foauth&a%3D1%26a%3D2%26b%3D2");
}

// Letters, digits and -._~ always stay, and characters in safe stay too, so with "/" the slashes
// survive while ':' does not. Everything else, '%' and '+' included, becomes %XX in upper-case
// hex, one escape per byte for bytes above ASCII.
TEST(OAuthText, PercentEncodingKeepsOnlyUnreservedAndSafe) {
  struct Case {
    std::string text, safe, encoded;
  };
  for (const auto& c : std::vector<Case>{{"http://localhost:10500/oauth_callback", "/",
                                          "http%3A//localhost%3A10500/oauth_callback"},
                                         {"http://localhost:10500/oauth_callback", "",
                                          "http%3A%2F%2Flocalhost%3A10500%2Foauth_callback"},
                                         {"aZ09-._~", "", "aZ09-._~"},
                                         {"a b+c&d=e%", "/", "a%20b%2Bc%26d%3De%25"},
                                         {"\xC3\xA9\xE2\x82\xAC", "/", "%C3%A9%E2%82%AC"}}) {
    EXPECT_EQ(oauth1::percent_encode(c.text, c.safe), c.encoded) << c.text;
  }
}

// Blank values, pairs with no '=', empty names and empty pieces are dropped, and a repeated name
// keeps its last value. '+' becomes a blank and %XX escapes are decoded. Only the first '='
// splits, so k=v=w gives v=w, and a malformed escape such as %zz stays as written.
TEST(OAuthText, FormParsingSkipsBlankValuesAndKeepsTheLastPair) {
  struct Case {
    std::string text;
    StringMap parsed;
  };
  for (const auto& c : std::vector<Case>{
           {"oauth_token=t1&oauth_token_secret=s1",
            {{"oauth_token", "t1"}, {"oauth_token_secret", "s1"}}},
           {"", {}},
           {"a=&b&=&&", {}},
           {"a=1&a=2", {{"a", "2"}}},
           {"x=a+b%20c%2B&%C3%A9=%E2%82%AC", {{"x", "a b c+"}, {"\xC3\xA9", "\xE2\x82\xAC"}}},
           {"k=v=w&bad%zz=1", {{"k", "v=w"}, {"bad%zz", "1"}}}}) {
    EXPECT_EQ(oauth1::parse_form(c.text), c.parsed) << c.text;
  }
}

// ---- callback server ---------------------------------------------------------------

class CallbackServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server accepts callbacks for this request token only, and the stray rows below count on
    // it being exactly rt-9.
    server.set_oauth_token("rt-9");
    // run() blocks while serving, so it gets its own thread; TearDown calls shutdown first so that
    // run can return and the join can finish.
    serving = std::thread([this] { server.run(); });
  }
  void TearDown() override {
    server.shutdown();
    serving.join();
  }
  // Port 0 lets the system choose a free port, and port() reports the one bound.
  tessarch::StoppableHTTPServer server{"127.0.0.1", 0};
  std::thread serving;
};

TEST_F(CallbackServer, AnswersTheCallbackPathOnlyAndKeepsTheLatestParameters) {
  // A path other than the callback gets 404 with an empty body and stores nothing.
  auto other = http_get("127.0.0.1", server.port(), "/favicon.ico");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  EXPECT_EQ(other->body, "");
  EXPECT_TRUE(server.callback_response().empty());

  ASSERT_TRUE(http_get("127.0.0.1", server.port(), "/oauth_callback?oauth_token=rt-9&a=1&b=2"));
  auto page = http_get("127.0.0.1", server.port(), "/oauth_callback?oauth_token=rt-9&c=3");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, tessarch::CallbackHandler::PAGE);
  EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
  // The second callback replaces the stored map whole: a and b from the first are gone.
  EXPECT_EQ(server.callback_response(),
            (StringMap{{"oauth_token", "rt-9"}, {"c", "3"}}));  // replaced whole
  // A path that only starts like the callback's is another path.
  EXPECT_EQ(http_get("127.0.0.1", server.port(), "/oauth_callback/x?oauth_token=rt-9&d=4")->status,
            404);
  EXPECT_EQ(server.callback_response(), (StringMap{{"oauth_token", "rt-9"}, {"c", "3"}}));
}

TEST_F(CallbackServer, ACallbackForAnotherTokenOrForNoneGetsAnErrorPageAndChangesNothing) {
  // Each stray lacks a token, has an empty one, or names a token other than rt-9 by value, case or
  // suffix. Each gets 400 with NOT_OURS_PAGE and leaves the stored parameters empty.
  for (const char* stray :
       {"/oauth_callback", "/oauth_callback?", "/oauth_callback?oauth_token=&oauth_verifier=",
        "/oauth_callback?utm_source=x", "/oauth_callback?oauth_verifier=v-rt-9",
        "/oauth_callback?oauth_token=rt-1&oauth_verifier=v-rt-1",
        "/oauth_callback?oauth_token=RT-9&oauth_verifier=v", "/oauth_callback?oauth_token=rt-9x"}) {
    SCOPED_TRACE(stray);
    auto page = http_get("127.0.0.1", server.port(), stray);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 400);
    EXPECT_EQ(page->body, tessarch::CallbackHandler::NOT_OURS_PAGE);
    EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
    EXPECT_TRUE(server.callback_response().empty());
  }
  // Nor does a stray request undo the callback taken before it.
  ASSERT_TRUE(
      http_get("127.0.0.1", server.port(), "/oauth_callback?oauth_token=rt-9&oauth_verifier=v"));
  // A stray arriving after an accepted callback does not replace it.
  ASSERT_TRUE(http_get("127.0.0.1", server.port(), "/oauth_callback?oauth_token=rt-1"));
  EXPECT_EQ(server.callback_response(),
            (StringMap{{"oauth_token", "rt-9"}, {"oauth_verifier", "v"}}));
}

TEST(CallbackServerLifetime, ShutdownBeforeServingAndATakenPort) {
  {
    // The server binds when constructed, so a second server on the same port throws. Shutdown
    // before run makes run return at once, so the join does not hang.
    tessarch::StoppableHTTPServer server("127.0.0.1", 0);
    int port = server.port();
    // Bound at once, so a second server cannot take the port.
    EXPECT_THROW(tessarch::StoppableHTTPServer("127.0.0.1", port), std::runtime_error);
    server.shutdown();
    std::thread serving([&] { server.run(); });  // returns at once
    serving.join();
  }
  // Never served at all: the port is released when the server goes.
  int port;
  {
    // Destroying a server that never served frees its port, so a new server binds the same number.
    tessarch::StoppableHTTPServer server("127.0.0.1", 0);
    port = server.port();
  }
  tessarch::StoppableHTTPServer again("127.0.0.1", port);
  EXPECT_EQ(again.port(), port);
}

// ---- the flow against the fake service ---------------------------------------------

constexpr const char* kKey = "oauth-consumer";
// kSecret must never appear in any request target or body, as GrantedAccessGivesTheAccessToken
// checks.
constexpr const char* kSecret = "oauth-secret-do-not-log";

// Each test gets its own fake service with OAuth endpoints keyed by kKey and kSecret, and
// connection options pointing at it. The environment holds the scrambled key pair and lacks
// INSIDE_DOCKER_CONTAINER, and a free port is kept for the callback server. oauth is declared
// after service, so it is built from a service that already exists. The fake issues request tokens
// in order, rt-1 then rt-2, and the tests name them directly.
class OAuthFlow : public ::testing::Test {
 protected:
  // Builds a new callback handler from options as they stand, so a test that changes options, such
  // as the callback timeout, must do so before calling this.
  tessarch::EvernoteOAuthCallbackHandler handler(const std::string& host = "127.0.0.1") {
    return tessarch::EvernoteOAuthCallbackHandler(tessarch::get_oauth_client("evernote", options),
                                                  port, host);
  }

  // Plays the browser on another thread: the requests of `before`, then the
  // redirect after the user's answer.
  std::thread browser(const std::string& request_token, bool granted,
                      std::vector<std::string> before = {},
                      const std::string& connect_to = "127.0.0.1") {
    // Copies the arguments into the thread so it outlives the call. Replies to the requests in
    // before are ignored, and browser_status gets the callback's status, or -1 when no reply came.
    return std::thread([=, this] {
      for (const auto& target : before) http_get(connect_to, port, target);
      std::string redirect = oauth.authorize(request_token, granted);
      auto reply = http_get(connect_to, port, callback_target(redirect));
      browser_status = reply ? reply->status : -1;
    });
  }

  testsupport::FakeService service;
  testsupport::FakeOAuth oauth{service, service.account(), kKey, kSecret};
  // How this test's sign-in reaches the fake.
  tessarch::ConnectionOptions options = service.client_options();
  testsupport::ScopedEnv env{
      {{"TESSARCH_API_DATA_OAUTH", testsupport::scrambled_pair(kKey, kSecret)},
       {"INSIDE_DOCKER_CONTAINER", std::nullopt}}};
  int port = testsupport::free_port();
  // Written by the browser thread and read after the join; it stays 0 if no browser ran.
  std::atomic<int> browser_status{0};
};

TEST_F(OAuthFlow, GrantedAccessGivesTheAccessToken) {
  auto driver = handler();
  std::string url = driver.get_oauth_url();
  // The authorisation URL names the first request token the fake issued.
  EXPECT_EQ(url, "https://" + service.host() + "/OAuth.action?oauth_token=rt-1");
  EXPECT_EQ(oauth.callback_url("rt-1"),
            "http://127.0.0.1:" + std::to_string(port) + "/oauth_callback");
  EXPECT_EQ(driver.oauth_token.at("oauth_token"), "rt-1");

  // A site icon and an empty callback first: the wait goes on through both.
  auto user = browser("rt-1", true, {"/favicon.ico", "/oauth_callback"});
  // The favicon and the bare callback are answered without ending the wait; only the granted
  // redirect does.
  std::string token = driver.wait_for_token();
  user.join();
  EXPECT_EQ(browser_status, 200);
  ASSERT_EQ(oauth.access_tokens().size(), 1u);
  EXPECT_EQ(token, oauth.access_tokens()[0]);
  EXPECT_TRUE(oauth.problems().empty());

  auto calls = service.calls("/oauth");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "GET");
  // rfind at position 0 is a prefix test. The first call is a GET carrying the callback URL
  // encoded with '/' kept safe, as in the first percent_encode row, and the POST is the token
  // exchange with no query.
  EXPECT_EQ(calls[0].target.rfind("/oauth?oauth_callback=http%3A//127.0.0.1%3A" +
                                      std::to_string(port) + "/oauth_callback&",
                                  0),
            0u)
      << calls[0].target;
  EXPECT_EQ(calls[1].method, "POST");
  EXPECT_EQ(calls[1].target, "/oauth");
  for (const auto& call : calls) {
    // Neither request carries a User-Agent header, and kSecret shows up in neither target nor
    // body.
    EXPECT_FALSE(call.header("User-Agent")) << "no header of the engine's own";
    EXPECT_EQ(call.target.find(kSecret), std::string::npos);
    EXPECT_EQ(call.body.find(kSecret), std::string::npos);
  }
}

TEST_F(OAuthFlow, ForeignCallbacksBeforeTheRealOneLeaveTheSignInWaiting) {
  // An earlier sign-in that was given up: its authorisation still answers
  // to the same callback address, from a tab left open.
  handler().get_oauth_url();
  // The handler built and dropped after requesting rt-1 stands for the abandoned sign-in;
  // authorize gives a granted and a declined redirect for rt-1.
  const std::string stale = oauth.authorize("rt-1");
  const std::string stale_declined = oauth.authorize("rt-1", false);

  auto driver = handler();
  driver.get_oauth_url();
  ASSERT_EQ(driver.oauth_token.at("oauth_token"), "rt-2");
  std::vector<int> statuses;
  std::thread user([&] {
    for (const std::string& target :
         {std::string("/oauth_callback?utm_source=x"),
          std::string("/oauth_callback?oauth_token=forged&oauth_verifier=v"),
          callback_target(stale), callback_target(stale_declined),
          callback_target(oauth.authorize("rt-2"))}) {
      auto reply = http_get("127.0.0.1", port, target);
      statuses.push_back(reply ? reply->status : -1);
    }
  });
  std::string token = driver.wait_for_token();
  user.join();
  // The four stray callbacks get 400 and the wait goes on; only the rt-2 callback gets 200 and
  // ends it.
  EXPECT_EQ(statuses, (std::vector<int>{400, 400, 400, 400, 200}));
  ASSERT_EQ(oauth.access_tokens().size(), 1u);
  EXPECT_EQ(token, oauth.access_tokens()[0]);
  EXPECT_TRUE(oauth.problems().empty());
  EXPECT_EQ(service.calls("/oauth").size(), 3u) << "two request tokens, one exchange";
}

TEST_F(OAuthFlow, CallbackWithoutVerifierIsDeclined) {
  auto driver = handler();
  driver.get_oauth_url();
  auto user = browser("rt-1", false);
  // A declined redirect arrives without a verifier, so the wait throws OAuthDeclinedError and no
  // exchange is requested.
  EXPECT_THROW(driver.wait_for_token(), tessarch::OAuthDeclinedError);
  user.join();
  EXPECT_EQ(service.calls("/oauth").size(), 1u) << "no token exchange";
}

TEST_F(OAuthFlow, NoCallbackBeforeTheDeadlineEndsTheWaitAndFreesThePort) {
  // A 300 ms deadline with no browser at all; options is changed before handler() reads it.
  options.oauth_callback_timeout = std::chrono::milliseconds(300);
  auto driver = handler();
  driver.get_oauth_url();
  EXPECT_THROW(driver.wait_for_token(), tessarch::OAuthTimeoutError);
  // The callback server is gone with the wait.
  EXPECT_NO_THROW(tessarch::StoppableHTTPServer("127.0.0.1", port));
  EXPECT_EQ(service.calls("/oauth").size(), 1u) << "no access-token request";
}

TEST_F(OAuthFlow, ServerListensOnTheConfiguredHostOnly) {
  auto driver = handler("127.0.0.1");
  driver.get_oauth_url();
  std::atomic<bool> other_address_answered{true};
  std::thread user([&] {
    EXPECT_TRUE(http_get("127.0.0.1", port, "/favicon.ico"));  // listening now
    other_address_answered =
        http_get("127.0.0.2", port, "/favicon.ico", std::chrono::milliseconds(0)).has_value();
    std::string redirect = oauth.authorize("rt-1");
    http_get("127.0.0.1", port, callback_target(redirect));
  });
  // Returns once the real callback arrives on 127.0.0.1.
  driver.wait_for_token();
  user.join();
  EXPECT_FALSE(other_address_answered);
}

TEST_F(OAuthFlow, InsideAContainerTheServerListensOnAllInterfaces) {
  testsupport::ScopedEnv docker{{{"INSIDE_DOCKER_CONTAINER", ""}}};
  auto driver = handler("localhost");
  driver.get_oauth_url();
  // The callback still names the configured host.
  EXPECT_EQ(oauth.callback_url("rt-1"),
            "http://localhost:" + std::to_string(port) + "/oauth_callback");
  auto user = browser("rt-1", true, {}, "127.0.0.2");
  EXPECT_FALSE(driver.wait_for_token().empty());
  user.join();
  EXPECT_EQ(browser_status, 200);
}

TEST_F(OAuthFlow, RepliesMissingTheirFieldsEndTheFlowWithALookupFailure) {
  // Request token without oauth_token: before any browser or server.
  oauth.set_next_reply("request_token", "oauth_token_secret=s&oauth_callback_confirmed=true");
  auto first = handler();
  // Reading oauth_token from the parsed reply fails at once, so no URL is built.
  EXPECT_THROW(first.get_oauth_url(), std::out_of_range);

  // Without oauth_token_secret: after the callback.
  oauth.set_next_reply("request_token", "oauth_token=rt-2");
  auto second = handler();
  EXPECT_EQ(second.get_oauth_url(), "https://" + service.host() + "/OAuth.action?oauth_token=rt-2");
  auto user = browser("rt-2", true);
  // The URL came back, so the missing secret only fails once the callback has arrived and
  // wait_for_token goes on.
  EXPECT_THROW(second.wait_for_token(), std::out_of_range);
  user.join();

  // Access-token reply without oauth_token, and one that is not UTF-8.
  for (auto [reply, kind] : std::vector<std::pair<std::string, int>>{{"oauth_token_secret=", 0},
                                                                     {"oauth_token=\xff", 1}}) {
    auto driver = handler();
    driver.get_oauth_url();
    // The last request token is the one this driver was just given.
    std::string token = oauth.request_tokens().back();
    oauth.set_next_reply("access_token", reply);
    auto u = browser(token, true);
    if (kind == 0) {
      EXPECT_THROW(driver.wait_for_token(), std::out_of_range);
    } else {
      // The value that is not UTF-8 fails as std::runtime_error, not as a lookup failure.
      EXPECT_THROW(driver.wait_for_token(), std::runtime_error);
    }
    u.join();
  }
}

TEST_F(OAuthFlow, ARefusedSignatureIsParsedLikeAnyReply) {
  testsupport::ScopedEnv wrong{
      {{"TESSARCH_API_DATA_OAUTH", testsupport::scrambled_pair(kKey, "not-the-secret")}}};
  // The fake rejects the signature made with the wrong secret and records signature_invalid. Its
  // reply has no oauth_token, so reading it fails like any other reply missing that field.
  auto driver = handler();
  EXPECT_THROW(driver.get_oauth_url(), std::out_of_range);
  EXPECT_EQ(oauth.problems(), std::vector<std::string>{"signature_invalid"});
}

TEST_F(OAuthFlow, TakenCallbackPortFailsTheWait) {
  // Binding the callback port first makes the server's construction in the wait throw, as
  // CallbackServerLifetime shows a taken port does.
  tessarch::StoppableHTTPServer squatter("127.0.0.1", port);
  auto driver = handler();
  driver.get_oauth_url();
  EXPECT_THROW(driver._wait_for_callback(), std::runtime_error);
}

TEST_F(OAuthFlow, RefusedWithoutTerminalFirstThenForChinaBackends) {
  {
    // With standard output not a terminal, both backends fail with the same text, so the terminal
    // check comes before the backend check.
    testsupport::StdoutNotTerminal no_terminal;
    for (const char* backend : {"china", "evernote"}) {
      try {
        tessarch::evernote_login_oauth(backend, port, "127.0.0.1", options);
        ADD_FAILURE();
      } catch (const tessarch::ProgramTerminatedError& e) {
        EXPECT_STREQ(e.what(), "OAuth requires user input!");
      }
    }
  }
  // On a pseudo-terminal, the china backends fail with their own text and exit status 1.
  for (const char* backend : {"china", "china:sandbox"}) {
    testsupport::PtySession session(
        {SIGNIN_CONSOLE_DRIVER, "oauth", backend, std::to_string(port), "127.0.0.1"});
    EXPECT_EQ(session.finish(), 1);
    EXPECT_NE(session.output().find(
                  "FAILED tessarch::ProgramTerminatedError: OAuth is not supported to log in to "
                  "Yinxiang!\nYou will have to reset your Evernote account password and use your "
                  "credentials to log in."),
              std::string::npos)
        << session.output();
  }
  // No case reaches the fake at all.
  EXPECT_TRUE(service.calls().empty());
}

class OAuthConsole : public OAuthFlow {
 protected:
  // Writes an xdg-open script into the temporary bin directory that saves its first argument to
  // bin/opened, and puts that directory first on PATH, so the opener the console driver runs is
  // this script. PATH falls back to /usr/bin:/bin when unset. The driver gets the fake's host, CA
  // file and key pair through its environment.
  testsupport::PtySession start(std::vector<std::string> extra_args = {}) {
    // A browser opener of our own on PATH records what it was asked to open.
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << (bin / "opened").string() << "'\n";
    script.close();
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    std::vector<std::string> args{SIGNIN_CONSOLE_DRIVER, "oauth", "evernote", std::to_string(port),
                                  "127.0.0.1"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return testsupport::PtySession(
        args, {{"TESSARCH_SERVICE_HOST", service.host()},
               {"TESSARCH_EXTRA_CA_FILE", service.ca_file().string()},
               {"TESSARCH_API_DATA_OAUTH", testsupport::scrambled_pair(kKey, kSecret)},
               {"PATH", bin.path().string() + ":" + (path ? path : "/usr/bin:/bin")}});
  }
  std::string opened() {
    // Polls bin/opened up to 500 times at 10 ms, about 5 seconds, and gives an empty string if
    // nothing was written.
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(bin / "opened");
      std::stringstream text;
      text << in.rdbuf();
      if (!text.str().empty()) return text.str();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }
  testsupport::TempDir bin;
};

TEST_F(OAuthConsole, PrintsAndOpensTheAuthorisationPageThenReturnsTheToken) {
  auto session = start();
  std::string url = "https://" + service.host() + "/OAuth.action?oauth_token=rt-1";
  // The driver prints the notice and the URL, and the opener receives the same URL.
  ASSERT_TRUE(session.wait_for(
      "Opening authorization page...\n"
      "If it didn't open automatically, please copy this URL into your browser:\n" +
      url + "\n"))
      << session.output();
  EXPECT_EQ(opened(), url);
  std::string redirect = oauth.authorize("rt-1");
  auto reply = http_get("127.0.0.1", port, callback_target(redirect));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // After the granted callback, the driver prints the access token in brackets and exits 0.
  ASSERT_TRUE(session.wait_for("RESULT token=[")) << session.output();
  EXPECT_EQ(session.finish(), 0);
  ASSERT_EQ(oauth.access_tokens().size(), 1u);
  EXPECT_NE(session.output().find("RESULT token=[" + oauth.access_tokens()[0] + "]"),
            std::string::npos)
      << session.output();
}

TEST_F(OAuthConsole, DeclinedAccessEndsWithItsText) {
  auto session = start();
  ASSERT_TRUE(session.wait_for("please copy this URL into your browser:\n")) << session.output();
  std::string redirect = oauth.authorize("rt-1", false);
  ASSERT_TRUE(http_get("127.0.0.1", port, callback_target(redirect)));
  // A declined redirect ends the driver with status 1 and the declined text.
  EXPECT_EQ(session.finish(), 1);
  EXPECT_NE(
      session.output().find("FAILED tessarch::ProgramTerminatedError: Authorization declined!"),
      std::string::npos)
      << session.output();
}

TEST_F(OAuthConsole, NoCallbackInTimeEndsWithItsText) {
  auto session = start({"300"});
  ASSERT_TRUE(session.wait_for("please copy this URL into your browser:\n")) << session.output();
  // With the extra argument and no callback sent, the driver ends with status 1 and the timed-out
  // text.
  EXPECT_EQ(session.finish(), 1);
  EXPECT_NE(
      session.output().find("FAILED tessarch::ProgramTerminatedError: Authorization timed out!\n"
                            "The authorization page was not completed in time; please try again."),
      std::string::npos)
      << session.output();
}

TEST_F(OAuthConsole, ARequestTokenReplyWithoutTokenEndsBeforeTheBrowserOpens) {
  // An oauth_problem reply lacks oauth_token, so the driver fails on the lookup before printing
  // the notice or running the opener.
  oauth.set_next_reply("request_token", "oauth_problem=consumer_key_refused");
  auto session = start();
  EXPECT_EQ(session.finish(), 1);
  EXPECT_NE(session.output().find("FAILED std::out_of_range"), std::string::npos)
      << session.output();
  EXPECT_EQ(session.output().find("Opening authorization page"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(bin / "opened"));
}

TEST(OneTimeCodePrompt, ShowsTheHintInParenthesesAndAsksAgainOnEmpty) {
  for (const auto& [hint, question] : std::vector<std::pair<std::string, std::string>>{
           {"", "Enter one-time code: "}, {"an app", "Enter one-time code (an app): "}}) {
    // An empty hint gives the bare question; any other hint goes in parentheses after it.
    testsupport::PtySession session({SIGNIN_CONSOLE_DRIVER, "ota", hint});
    ASSERT_TRUE(session.wait_for(question)) << session.output();
    // The first occurrence of the prompt text is the full question, so no other form of the prompt
    // was shown before it.
    EXPECT_EQ(session.output().find("Enter one-time code"), session.output().find(question));
    session.type("\n424242\n");  // an empty answer is asked again
    ASSERT_TRUE(session.wait_for(question)) << session.output();
    ASSERT_TRUE(session.wait_for("RESULT code=[424242]")) << session.output();
    EXPECT_EQ(session.finish(), 0);
  }
}

}  // namespace
