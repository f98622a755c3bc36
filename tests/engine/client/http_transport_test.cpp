// Replies the fake service never sends, sorted into the retry policy's kinds.

#include "tessarch/client/http_transport.h"

#include <gtest/gtest.h>

#include "tessarch/client/evernote_client.h"
#include "tests/engine/client/scripted_tls_server.h"

namespace {

using clienttest::ScriptedTlsServer;

class BrokenReplyTest : public ::testing::Test {
 protected:
  void TearDown() override {
    tessarch::set_service_host_override(std::nullopt);
    tessarch::set_extra_ca_file(std::nullopt);
    tessarch::set_network_retry_pause(std::chrono::milliseconds(500));
  }
  // getUser through a Store with 3 attempts against a server that always
  // sends `reply`; returns the kind of failure and the number of requests.
  template <typename E>
  int expect_failure(const std::string& reply) {
    ScriptedTlsServer server(reply);
    tessarch::set_service_host_override(server.host());
    tessarch::set_extra_ca_file(server.ca_file());
    tessarch::set_network_retry_pause(std::chrono::milliseconds(1));
    tessarch::EvernoteClient client("china", "S=s1:U=1:E=3e8", 3);
    EXPECT_THROW(client.user_store().getUser(), E);
    return server.requests();
  }
};

TEST_F(BrokenReplyTest, ChunkedBodyThatBreaksOffIsRetried) {
  int requests = expect_failure<tessarch::NetworkError>(
      "HTTP/1.1 200 OK\r\nContent-Type: application/x-thrift\r\nTransfer-Encoding: chunked\r\n\r\n"
      "40\r\n\x80\x01\x00\x02");
  EXPECT_EQ(requests, 3);
}

TEST_F(BrokenReplyTest, MalformedStatusLineIsRetried) {
  EXPECT_EQ(expect_failure<tessarch::NetworkError>("HTTP/1.1 OK-ish\r\nContent-Length: 0\r\n\r\n"), 3);
  EXPECT_EQ(expect_failure<tessarch::NetworkError>("garbage\r\n\r\n"), 3);
}

TEST_F(BrokenReplyTest, MalformedHeaderIsRetried) {
  EXPECT_EQ(expect_failure<tessarch::NetworkError>(
                "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n"),
            3);
}

TEST_F(BrokenReplyTest, ServerErrorStatusIsRetriedOthersAreNot) {
  // The server closes after each reply; saying so keeps curl from trying the
  // closed connection again.
  EXPECT_EQ(expect_failure<tessarch::HttpServerError>(
                "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 4\r\n\r\n"
                "busy"),
            3);
  EXPECT_EQ(expect_failure<tessarch::HttpStatusError>(
                "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 2\r\n\r\nno"),
            1);
}

}  // namespace
