// The connections under the call layer, against the fake service: kept alive
// across Stores on one thread, replaced when the server dropped them, never
// reused under other trust anchors or after a reply was given up, and given
// up after the connect time-out and the low-speed watch, both retried a few
// times.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <new>
#include <string>
#include <thread>

#include "tessarch/client/evernote_client.h"
#include "tessarch/client/http_transport.h"
#include "tests/engine/client/client_service_fixture.h"

namespace {

using namespace std::chrono_literals;
using clienttest::ClientServiceTest;
using tessarch::EvernoteClient;
using testsupport::Fault;

class ServiceConnectionTest : public ClientServiceTest {
 protected:
  EvernoteClient client(int retries = 3) {
    return EvernoteClient("china", service.developer_token(), retries, options);
  }
};

TEST_F(ServiceConnectionTest, CallsOfOneThreadShareOneConnectionAndSendTheSameRequests) {
  auto c = client();
  c.verify_token();
  c.user();
  c.note_store().getSyncState();
  c.get_note_store("s1").listTags();
  EXPECT_EQ(service.connections_accepted(), 1);

  auto calls = service.calls("getUser");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].headers, calls[0].headers);
  EXPECT_EQ(calls[1].body, calls[0].body);
  // The fixed headers in their order, after curl's Host; nothing added for
  // keeping the connection.
  std::vector<std::string> names;
  const auto call = service.calls("getSyncState").at(0);
  for (const auto& [name, value] : call.headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "x-feature-version", "accept",
                                             "cache-control", "Content-Type", "Content-Length"}));

  // Another thread has connections of its own.
  std::thread([&] { client().note_store().getSyncState(); }).join();
  EXPECT_EQ(service.connections_accepted(), 2);
}

TEST_F(ServiceConnectionTest, AConnectionTheServerDroppedIsReplacedBeforeTheRequest) {
  service.set_close_after_each_reply(true);
  client(1).user_store().getUser();
  // Let the server's close arrive, as it has when a connection sat idle.
  std::this_thread::sleep_for(300ms);
  service.set_close_after_each_reply(false);
  EXPECT_EQ(client(1).note_store().getSyncState().updateCount, service.account().update_count());
  EXPECT_EQ(service.connections_accepted(), 2);
  EXPECT_EQ(service.call_count("getSyncState"), 1u);
}

TEST_F(ServiceConnectionTest, AReusedConnectionLostAfterTheRequestIsOneFailedAttempt) {
  client().user_store().getUser();
  // The server takes the request, then closes without a reply: curl must not
  // send it again by itself, the retry policy decides.
  service.add_fault("getSyncState", Fault::closed_without_reply());
  EXPECT_THROW(client(1).note_store().getSyncState(), tessarch::NetworkError);
  EXPECT_EQ(service.call_count("getSyncState"), 1u);

  service.add_fault("getSyncState", Fault::connection_reset());
  EXPECT_NO_THROW(client(2).note_store().getSyncState());
  EXPECT_EQ(service.call_count("getSyncState"), 3u);
}

TEST_F(ServiceConnectionTest, AConnectionWhoseReplyWasGivenUpIsNeverUsedAgain) {
  auto c = client(1);
  c.user_store().getUser();
  ASSERT_EQ(service.connections_accepted(), 1);

  // The body callback fails with the rest of the reply still on the
  // connection; the Store itself works on afterwards.
  auto store = c.note_store();
  store.transport->set_receive_hook([](std::size_t) { throw std::bad_alloc(); });
  EXPECT_THROW(store.getSyncState(), std::bad_alloc);
  store.transport->set_receive_hook(nullptr);
  EXPECT_EQ(store.getSyncState().updateCount, service.account().update_count());
  EXPECT_EQ(service.connections_accepted(), 2);

  // A reply above the bound is given up at its headers, before its body.
  c.options.max_reply_size = 16;
  EXPECT_THROW(c.user_store().getUser(), tessarch::InvalidReplyError);
  c.options.max_reply_size = tessarch::kLargestServiceReply;
  EXPECT_EQ(c.user_store().getUser().username, "tester");
  EXPECT_EQ(service.connections_accepted(), 3);
  EXPECT_EQ(service.call_count("getSyncState"), 2u);
}

TEST_F(ServiceConnectionTest, OtherTrustAnchorsNeverGetTheVerifiedConnection) {
  client().user_store().getUser();
  options.extra_ca_file.reset();
  EXPECT_THROW(client(1).user_store().getUser(), tessarch::TlsError);
  EXPECT_EQ(service.connections_accepted(), 2);
  EXPECT_EQ(service.call_count("getUser"), 1u);
}

TEST_F(ServiceConnectionTest, AStalledReplyIsGivenUpAndRetried) {
  // Long enough for a sanitizer build on a busy machine to answer the other
  // calls; the stalled ones wait far longer, so a call that waited would get
  // its reply on the first attempt.
  options.low_speed_limit = 1024;
  options.low_speed_window = 1s;
  service.add_fault("getUser", Fault::delay_only(4s));
  try {
    client(1).user_store().getUser();
    FAIL();
  } catch (const tessarch::NetworkError& e) {
    EXPECT_NE(std::string(e.what()).find("Transfer too slow: less than 1024 bytes/s over 1 s"),
              std::string::npos)
        << e.what();
  }

  service.add_fault("getSyncState", Fault::delay_only(4s));
  EXPECT_EQ(client(2).note_store().getSyncState().updateCount, service.account().update_count());
  EXPECT_EQ(service.call_count("getSyncState"), 2u);
}

TEST_F(ServiceConnectionTest, AServerThatAcceptsAndNeverAnswersHitsTheConnectTimeout) {
  // Connections are accepted by the kernel into the backlog; no TLS answer
  // ever comes.
  int port = 0;
  int listener = clienttest::listen_on_loopback(port);
  options.service_host = "127.0.0.1:" + std::to_string(port);
  options.connect_timeout = 200ms;
  // A time-out: three attempts, however many the client allows.
  EXPECT_THROW(client(50).user_store().getUser(), tessarch::SlowTransferError);

  int attempts = 0;
  ::fcntl(listener, F_SETFL, O_NONBLOCK);
  for (int fd; (fd = ::accept(listener, nullptr, nullptr)) >= 0; ++attempts) ::close(fd);
  ::close(listener);
  EXPECT_EQ(attempts, 3);
}

}  // namespace
