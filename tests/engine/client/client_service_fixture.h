#pragma once
// The service client's tests against the fake service: the fake on
// 127.0.0.1, and the connection options of each test's clients: its
// certificate trusted as the extra anchor, every backend's host pointed at
// it, and short retry pauses.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tessarch/client/evernote_client.h"
#include "tests/support/fake_service.h"

namespace clienttest {

class ClientServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { tessarch::http_global_init(); }

  // The fake's options, with 1 ms between retried calls.
  static tessarch::ConnectionOptions options_for(const testsupport::FakeService& fake) {
    tessarch::ConnectionOptions o = fake.client_options();
    o.network_retry_pause = std::chrono::milliseconds(1);
    return o;
  }

  testsupport::FakeService service;
  // Made anew for every test; a test changes it before it makes its clients.
  tessarch::ConnectionOptions options = options_for(service);
};

// A local port on which nothing listens: connections to it are refused.
int closed_local_port();
// A socket listening on 127.0.0.1 at a free port, which goes into `port`.
int listen_on_loopback(int& port);

// A TCP relay on 127.0.0.1 that counts the connections made to it and
// forwards each to the target port, so a test can count attempts that never
// reach the service as a call (a TLS handshake that fails).
class CountingRelay {
 public:
  explicit CountingRelay(int target_port);
  ~CountingRelay();
  CountingRelay(const CountingRelay&) = delete;
  CountingRelay& operator=(const CountingRelay&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void serve();
  int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace clienttest
