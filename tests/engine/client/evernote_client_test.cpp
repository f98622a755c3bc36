// The call layer against the fake service: token injection, the request as
// the service receives it, the retry policy and the token check.

#include "tessarch/client/evernote_client.h"

#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TProtocolException.h>

#include <string>
#include <vector>

#include "tests/engine/client/client_service_fixture.h"

namespace {

using clienttest::ClientServiceTest;
using tessarch::EvernoteClient;
using testsupport::Fault;

class CallLayerTest : public ClientServiceTest {
 protected:
  EvernoteClient client(int retries = 3) {
    return EvernoteClient("china", service.developer_token(), retries, options);
  }
};

// Neither call below passes a token, so the client puts its own c.token into the parameter named
// authenticationToken wherever that parameter stands: first for getNote and second for
// authenticateToSharedNotebook.
TEST_F(CallLayerTest, TokenGoesIntoItsParameterWhereverItStands) {
  auto& account = service.account();
  std::string nb = account.add_notebook("Inbox");
  std::string note = account.add_note(nb, "First");
  testsupport::FakeAccount& owner = service.add_account("owner", "s2");
  std::string owner_nb = owner.add_notebook("Shared");
  account.add_linked_notebook(owner, owner_nb, testsupport::LinkAccess::shared_notebook);
  auto c = client();

  // The four booleans after the guid go out as separate named arguments; the two that are checked
  // arrive as the strings "true" and "false".
  auto got = c.note_store().getNote(note, true, false, false, false);
  EXPECT_EQ(got.title, "First");
  auto call = service.calls("getNote").at(0);
  EXPECT_EQ(call.arg_position("authenticationToken"), 1);
  EXPECT_EQ(call.arg_value("authenticationToken"), c.token);
  EXPECT_EQ(call.arg_position("guid"), 2);
  EXPECT_EQ(call.arg_value("guid"), note);
  EXPECT_EQ(call.arg_value("withContent"), "true");
  EXPECT_EQ(call.arg_value("withResourcesData"), "false");

  // get_note_store("s2") reaches the owner's shard; the share key takes slot 1 and the token moves
  // to slot 2, so injection goes by parameter name and not by a fixed position.
  auto auth = c.get_note_store("s2").authenticateToSharedNotebook(owner_nb);
  EXPECT_FALSE(auth.authenticationToken.empty());
  call = service.calls("authenticateToSharedNotebook").at(0);
  EXPECT_EQ(call.arg_position("shareKey"), 1);
  EXPECT_EQ(call.arg_value("shareKey"), owner_nb);
  EXPECT_EQ(call.arg_position("authenticationToken"), 2);
  EXPECT_EQ(call.arg_value("authenticationToken"), c.token);
}

// An explicit token argument is sent as given instead of the client's own, so getUser(other)
// answers for the account named "other".
TEST_F(CallLayerTest, CallWithAllItsArgumentsGoesOutAsMade) {
  auto c = client();
  std::string other = service.issue_token(service.add_account("other", "s3"));
  EXPECT_EQ(c.user_store().getUser(other).username, "other");
  EXPECT_EQ(service.calls("getUser").at(0).arg_value("authenticationToken"), other);

  // A tokenless Store passes sign-in arguments through, the temporary token included.
  EvernoteClient signin("china", "", 1, options);
  // The call is expected to fail on the fake; only the recorded request is examined afterwards.
  EXPECT_ANY_THROW(signin.user_store().completeTwoFactorAuthentication("S=s1:U=1:E=0:tmp", "123456",
                                                                       "dev-id", "tessarch [box]"));
  auto call = service.calls("completeTwoFactorAuthentication").at(0);
  std::vector<std::pair<std::string, int>> expected = {{"authenticationToken", 1},
                                                       {"oneTimeCode", 2},
                                                       {"deviceIdentifier", 3},
                                                       {"deviceDescription", 4}};
  // Each sign-in argument must sit in its declared slot, 1 to 4; the streamed name labels any
  // failure.
  for (const auto& [name, pos] : expected) EXPECT_EQ(call.arg_position(name), pos) << name;
  EXPECT_EQ(call.arg_value("authenticationToken"), "S=s1:U=1:E=0:tmp");
  EXPECT_EQ(call.arg_value("oneTimeCode"), "123456");
  EXPECT_EQ(call.arg_value("deviceDescription"), "tessarch [box]");
}

TEST_F(CallLayerTest, RequestCarriesExactlyTheFixedHeaders) {
  client().user_store().getUser();
  auto call = service.calls("getUser").at(0);
  EXPECT_EQ(call.method, "POST");
  EXPECT_EQ(call.path, "/edam/user");

  std::vector<std::pair<std::string, std::string>> ours;
  // Header names are lowercased before comparing because their case may vary, but the values
  // pushed into ours keep their original spelling.
  for (const auto& h : call.headers) {
    std::string lower;
    for (char ch : h.first)
      lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(lower, "expect");
    EXPECT_NE(lower, "accept-encoding");
    // Host, Content-Length and Content-Type depend on the transport and body; the two that matter
    // are checked separately below.
    if (lower == "host" || lower == "content-length" || lower == "content-type") continue;
    ours.push_back(h);
  }
  std::vector<std::pair<std::string, std::string>> expected = {
      {"User-Agent", "YXScript Windows/603139;"},
      {"x-feature-version", "3"},
      {"accept", "application/x-thrift"},
      {"cache-control", "no-cache"},
  };
  // Vector equality is order- and case-sensitive, so exactly these four headers must appear, in
  // this order and spelling, with nothing else beside them.
  EXPECT_EQ(ours, expected);
  EXPECT_EQ(call.header("Content-Type"), "application/x-thrift");
  EXPECT_EQ(call.header("Host"), service.host());
}

// The backend string picks the User-Agent: the sandbox backend sends a different one from "china".
TEST_F(CallLayerTest, UserAgentFollowsTheBackend) {
  EvernoteClient("evernote:sandbox", service.developer_token(), 1, options).user_store().getUser();
  EXPECT_EQ(service.calls("getUser").at(0).header("user-agent"), "ENScript Windows/309091;");
}

// Sign-in through a tokenless client; the reply's token must decode, and the std::nullopt
// arguments must be left out of the request entirely.
TEST_F(CallLayerTest, V2LoginGoesOutAndItsReplyIsRead) {
  service.account().set_password("pw");
  EvernoteClient signin("china", "", 1, options);
  auto result = signin.user_store().authenticateLongSessionV2(
      "tester", "pw", std::nullopt, "key", "secret", std::nullopt, signin.device_description, true,
      true);
  EXPECT_FALSE(result.authenticationToken.empty());
  auto call = service.calls("authenticateLongSessionV2").at(0);
  EXPECT_EQ(call.arg_value("usernameOrEmail"), "tester");
  // An argument passed as std::nullopt is omitted from the request, not sent empty.
  EXPECT_FALSE(call.has_arg("ssoLoginToken"));
  EXPECT_EQ(call.arg_value("supportsBusinessOnlyAccounts"), "true");
  EXPECT_EQ(call.header("User-Agent"), "YXScript Windows/603139;");
}

// ---- retries -----------------------------------------------------------------

TEST_F(CallLayerTest, CountOfOneMakesOneAttempt) {
  // With a count of 1 the single scripted fault surfaces straight away as NetworkError after
  // exactly one call.
  service.add_fault("getUser", Fault::connection_reset());
  EXPECT_THROW(client(1).user_store().getUser(), tessarch::NetworkError);
  EXPECT_EQ(service.call_count("getUser"), 1u);
}

// Three different faults are queued, each used up by one call, so with 4 attempts calls 1 to 3
// fail and call 4 returns the user.
TEST_F(CallLayerTest, ConnectionFailuresAreRetriedWithTheWholeRequest) {
  service.add_fault("getUser", Fault::connection_reset());
  service.add_fault("getUser", Fault::closed_without_reply());
  // A body shorter than its Content-Length: the connection broke under it.
  service.add_fault("getUser", Fault::cut_short());
  EXPECT_EQ(client(4).user_store().getUser().username, "tester");
  auto calls = service.calls("getUser");
  ASSERT_EQ(calls.size(), 4u);
  // Every retry sends a body byte-identical to the first attempt's.
  for (const auto& call : calls) EXPECT_EQ(call.body, calls[0].body);
}

TEST_F(CallLayerTest, LastNetworkFailureReachesTheCaller) {
  // The last argument makes the fault cover three calls, so all three attempts fail and the third
  // failure is the one thrown.
  service.add_fault("getSyncState", Fault::closed_without_reply(), 3);
  EXPECT_THROW(client(3).note_store().getSyncState(), tessarch::NetworkError);
  EXPECT_EQ(service.call_count("getSyncState"), 3u);
}

TEST_F(CallLayerTest, RefusedConnectionsAreRetriedUpToTheCount) {
  // Pointing the host at a closed local port makes every connection be refused.
  int port = clienttest::closed_local_port();
  options.service_host = "127.0.0.1:" + std::to_string(port);
  int pauses = 0;
  // The outer policy makes 4 attempts, and each builds a client with a count of 1; pauses counts
  // the 3 waits between those attempts, with a zero delay.
  auto op = tessarch::network_retry(4, std::chrono::milliseconds(0), [&](auto) { ++pauses; })([&] {
    return EvernoteClient("china", service.developer_token(), 1, options).user_store().getUser();
  });
  EXPECT_THROW(op(), tessarch::NetworkError);
  EXPECT_EQ(pauses, 3);
  // The Store's own policy gives the same failure after its attempts.
  EXPECT_THROW(client(3).user_store().getUser(), tessarch::NetworkError);
}

TEST_F(CallLayerTest, UntrustedCertificateIsNotRetried) {
  // The relay forwards to the fake and counts connections; resetting extra_ca_file leaves the
  // fake's certificate untrusted.
  clienttest::CountingRelay relay(service.port());
  options.service_host = "127.0.0.1:" + std::to_string(relay.port());
  options.extra_ca_file.reset();
  EXPECT_THROW(client(5).user_store().getUser(), tessarch::TlsError);
  // Even with a count of 5 the TLS failure ends the call after one connection, and no request
  // reaches the service.
  EXPECT_EQ(relay.connections(), 1);
  EXPECT_EQ(service.call_count("getUser"), 0u);
}

TEST_F(CallLayerTest, ServiceAndHttpFailuresAreNotRetried) {
  auto c = client(5);
  service.add_fault("getUser", Fault::refused_token());
  EXPECT_THROW(c.user_store().getUser(), evernote::edam::EDAMUserException);
  EXPECT_EQ(service.call_count("getUser"), 1u);

  for (int status : {400, 404}) {
    // Clearing the records makes call_count cover only this round.
    service.clear_calls();
    service.add_fault("getUser", Fault::http_error(status));
    try {
      c.user_store().getUser();
      ADD_FAILURE() << status;
    } catch (const tessarch::HttpStatusError& e) {
      EXPECT_EQ(e.status, status);
    }
    EXPECT_EQ(service.call_count("getUser"), 1u) << status;
  }

  service.clear_calls();
  service.add_fault("getUser", Fault::bad_data());
  EXPECT_THROW(c.user_store().getUser(), apache::thrift::protocol::TProtocolException);
  EXPECT_EQ(service.call_count("getUser"), 1u);

  // The same Store serves a later call normally.
  auto store = c.note_store();
  // A reply that fails to decode must not leave stale bytes in the store: the next call on the
  // same store decodes normally.
  service.add_fault("getSyncState", Fault::bad_data());
  EXPECT_ANY_THROW(store.getSyncState());
  EXPECT_EQ(store.getSyncState().updateCount, service.account().update_count());
}

TEST_F(CallLayerTest, TransientServerStatusesAreRetriedLikeConnectionFailures) {
  for (int status : {500, 502, 503, 504}) {
    service.clear_calls();
    // The fault covers two calls, so with a count of 3 the trace is two failures then success, and
    // 3 recorded calls.
    service.add_fault("getSyncState", Fault::http_error(status), 2);
    EXPECT_EQ(client(3).note_store().getSyncState().updateCount, service.account().update_count())
        << status;
    auto calls = service.calls("getSyncState");
    ASSERT_EQ(calls.size(), 3u) << status;
    EXPECT_EQ(calls[2].body, calls[0].body);

    // The last one reaches the caller with its status.
    service.add_fault("getSyncState", Fault::http_error(status), 2);
    // With a count of 2 both attempts hit the fault, and the error carries the status in its field
    // and in its text.
    try {
      client(2).note_store().getSyncState();
      ADD_FAILURE() << status;
    } catch (const tessarch::HttpServerError& e) {
      EXPECT_EQ(e.status, status);
      EXPECT_NE(std::string(e.what()).find("HTTP status " + std::to_string(status)),
                std::string::npos);
    }
  }
}

// ---- token check and user name -----------------------------------------------

TEST_F(CallLayerTest, VerifyTokenMapsAuthenticationErrors) {
  auto c = client();
  EXPECT_NO_THROW(c.verify_token());
  EXPECT_EQ(service.call_count("getUser"), 1u);

  // Scripts one fault, then returns the EvernoteAuthError text, or a sentinel string when
  // verify_token ends without one.
  auto auth_text = [&](Fault f) -> std::string {
    service.add_fault("getUser", f);
    try {
      c.verify_token();
    } catch (const tessarch::EvernoteAuthError& e) {
      return e.what();
    }
    return "<no EvernoteAuthError>";
  };
  // These texts are the same as the authenticationToken rows of the mapping table in the util
  // test.
  EXPECT_EQ(auth_text(Fault::refused_token()), "Invalid authentication token!");
  EXPECT_EQ(auth_text(Fault::expired_token()), "Authentication token expired or revoked!");

  // A token that is actually expired, not just a scripted fault, maps to the same error type.
  EvernoteClient expired("china", service.expired_token(service.account()), 3, options);
  EXPECT_THROW(expired.verify_token(), tessarch::EvernoteAuthError);
}

TEST_F(CallLayerTest, VerifyTokenPassesOtherServiceErrorsUnchanged) {
  auto c = client();
  // A rate-limit system error is rethrown as is, keeping its code and its 42-second duration.
  service.add_fault("getUser", Fault::rate_limit(42));
  try {
    c.verify_token();
    FAIL();
  } catch (const evernote::edam::EDAMSystemException& e) {
    EXPECT_EQ(e.errorCode, evernote::edam::EDAMErrorCode::RATE_LIMIT_REACHED);
    EXPECT_EQ(e.rateLimitDuration, 42);
  }
  // This system error is also rethrown unchanged rather than turned into an auth error.
  service.add_fault("getUser", Fault::system_error(4, "authenticationToken"));
  EXPECT_THROW(c.verify_token(), evernote::edam::EDAMSystemException);
}

TEST_F(CallLayerTest, UserIsFetchedOnce) {
  auto c = client();
  // The second call is answered from the _user cache, so the service sees getUser only once.
  EXPECT_EQ(c.user(), "tester");
  EXPECT_EQ(c.user(), "tester");
  EXPECT_EQ(service.call_count("getUser"), 1u);
  EXPECT_EQ(c._user, "tester");
}

}  // namespace
