// Replies the fake service never sends, as networks, proxies and captive
// portals give them, sorted into the retry policy's kinds.

#include "tessarch/client/http_transport.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

#include "tessarch/client/evernote_client.h"
#include "tessarch/core/errors.h"
#include "tessarch/core/logging.h"
#include "tests/engine/client/scripted_tls_server.h"

namespace {

using clienttest::ScriptedTlsServer;

// A failure kind and whether a failure is of it.
struct Kind {
  std::string name;
  std::function<bool(const std::exception_ptr&)> matches;
};

template <typename E>
Kind kind(std::string name) {
  return {std::move(name), &tessarch::failed_with<E>};
}

std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return tessarch::logging::failure_kind(e) + ": " + e.what();
  } catch (...) {
    return "a failure of no std::exception kind";
  }
}

// A getUser reply for the user "bob", as the service sends it.
constexpr char kUserReplyBytes[] =
    "\x80\x01\x00\x02"
    "\x00\x00\x00\x07getUser"
    "\x00\x00\x00\x00"
    "\x0c\x00\x00"                  // field 0, the User
    "\x08\x00\x01\x00\x00\x00\x01"  // id 1
    "\x0b\x00\x02\x00\x00\x00\x03"
    "bob"    // username
    "\x00"   // end of the User
    "\x00";  // end of the reply
const std::string kUserReply(kUserReplyBytes, sizeof kUserReplyBytes - 1);

std::string reply_with(const std::string& head, const std::string& body) {
  return "HTTP/1.1 200 OK\r\n" + head + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

class BrokenReplyTest : public ::testing::Test {
 protected:
  // A client with 3 attempts per call on `server`, 1 ms apart, taking
  // replies of up to `max_reply` bytes.
  static tessarch::EvernoteClient client_of(
      const ScriptedTlsServer& server, std::size_t max_reply = tessarch::kLargestServiceReply) {
    tessarch::ConnectionOptions options;
    options.service_host = server.host();
    options.extra_ca_file = server.ca_file();
    options.network_retry_pause = std::chrono::milliseconds(1);
    options.max_reply_size = max_reply;
    return tessarch::EvernoteClient("china", "S=s1:U=1:E=3e8", 3, options);
  }
};

TEST_F(BrokenReplyTest, EachBrokenReplyFailsWithItsKindAfterItsAttempts) {
  const std::string cut_chunked =
      "HTTP/1.1 200 OK\r\nContent-Type: application/x-thrift\r\nTransfer-Encoding: chunked\r\n\r\n"
      "40\r\n\x80\x01\x00\x02";
  const std::string endless_chunked =
      "HTTP/1.1 200 OK\r\nContent-Type: application/x-thrift\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4000000\r\n" +
      std::string(64 << 20, 'x') + "\r\n0\r\n\r\n";
  const std::string portal_page = "<html><body>Sign in to the hotel network</body></html>";

  struct Case {
    std::string name;
    std::optional<std::string> reply;  // none: the server closes during the handshake
    Kind kind;
    int attempts;
    std::string message = {};          // part of the failure's text
    std::size_t max_reply = 0;         // a lower bound on replies for the case
    bool body_callback_fails = false;  // as when the reply cannot be kept
    std::size_t sent_at_most = 0;  // reply bytes the server may write before the client gives up
  };
  const auto network = kind<tessarch::NetworkError>("NetworkError");
  const auto invalid = kind<tessarch::InvalidReplyError>("InvalidReplyError");
  const auto too_large = kind<tessarch::ReplyTooLargeError>("ReplyTooLargeError");
  const std::vector<Case> cases = {
      {"body shorter than its Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Type: application/x-thrift\r\nContent-Length: 100\r\n\r\n" +
           kUserReply.substr(0, 20),
       network, 3},
      {"chunked body that breaks off", cut_chunked, network, 3},
      {"FIN during the TLS handshake", std::nullopt, network, 3},
      {"malformed status line", "HTTP/1.1 OK-ish\r\nContent-Length: 0\r\n\r\n", network, 3},
      {"no status line", "garbage\r\n\r\n", network, 3},
      {"malformed header", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", network, 3},
      // The server closes after each reply; saying so keeps curl from trying
      // the closed connection again.
      {"service unavailable",
       "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 4\r\n\r\nbusy",
       kind<tessarch::HttpServerError>("HttpServerError"), 3},
      {"forbidden", "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 2\r\n\r\nno",
       kind<tessarch::HttpStatusError>("HttpStatusError"), 1},
      {"HTML page with status 200",
       reply_with("Content-Type: text/html; charset=utf-8\r\n", portal_page), invalid, 1,
       "The service's reply is not a Thrift message (Content-Type text/html; charset=utf-8)"},
      {"Content-Length above the bound",
       "HTTP/1.1 200 OK\r\nContent-Type: application/x-thrift\r\nContent-Length: "
       "107374182400\r\n\r\n" +
           kUserReply,
       too_large, 1, "too large (Content-Length 107374182400, more than the 1073741824 bytes"},
      {.name = "more bytes than the bound",
       .reply = endless_chunked,
       .kind = too_large,
       .attempts = 1,
       .message = "too large (more than the 262144 bytes of its largest reply)",
       .max_reply = 256 << 10,
       .sent_at_most = 32 << 20},
      {.name = "body callback that fails",
       .reply = reply_with("Content-Type: application/x-thrift\r\n", kUserReply),
       .kind = kind<std::bad_alloc>("std::bad_alloc"),
       .attempts = 1,
       .body_callback_fails = true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server =
        c.reply ? std::make_unique<ScriptedTlsServer>(*c.reply)
                : std::make_unique<ScriptedTlsServer>(ScriptedTlsServer::CloseDuringHandshake{});
    auto client = client_of(*server, c.max_reply ? c.max_reply : tessarch::kLargestServiceReply);
    auto store = client.user_store();
    if (c.body_callback_fails)
      store.transport->set_receive_hook([](std::size_t) { throw std::bad_alloc(); });
    std::exception_ptr failure;
    try {
      store.getUser();
    } catch (...) {
      failure = std::current_exception();
    }
    ASSERT_TRUE(failure) << "the call succeeded";
    EXPECT_TRUE(c.kind.matches(failure))
        << "expected " << c.kind.name << ", got " << describe(failure);
    EXPECT_NE(describe(failure).find(c.message), std::string::npos) << describe(failure);
    EXPECT_EQ(server->connections(), c.attempts);
    if (c.sent_at_most) {
      EXPECT_LE(server->reply_bytes_sent(), c.sent_at_most);
    }
  }
}

TEST_F(BrokenReplyTest, ThriftRepliesAreTakenWithTheirTypesOrWithoutAny) {
  for (const std::string head : {"Content-Type: application/x-thrift\r\n",
                                 "Content-Type: Application/X-Thrift; charset=binary\r\n",
                                 "Content-Type: application/vnd.apache.thrift.binary\r\n", ""}) {
    SCOPED_TRACE(head);
    ScriptedTlsServer server(reply_with(head, kUserReply));
    EXPECT_EQ(client_of(server).user_store().getUser().username, "bob");
  }
  // The type is judged on a successful reply only; a failed one keeps its status.
  ScriptedTlsServer server(
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: "
      "2\r\n\r\nno");
  EXPECT_THROW(client_of(server).user_store().getUser(), tessarch::HttpStatusError);
}

TEST_F(BrokenReplyTest, AReplyAsLargeAsTheBoundIsTaken) {
  ScriptedTlsServer server(reply_with("Content-Type: application/x-thrift\r\n", kUserReply));
  EXPECT_EQ(client_of(server, kUserReply.size()).user_store().getUser().username, "bob");
  EXPECT_THROW(client_of(server, kUserReply.size() - 1).user_store().getUser(),
               tessarch::InvalidReplyError);
}

}  // namespace
