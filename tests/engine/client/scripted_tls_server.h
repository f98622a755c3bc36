#pragma once
// A one-connection-at-a-time HTTPS server on 127.0.0.1 that misbehaves the
// way networks, proxies and captive portals do, so tests can send replies
// the fake service never would (broken chunking or lengths, malformed status
// lines and headers, pages of other types, endless bodies) or close during
// the TLS handshake. Its certificate is made for the run; clients trust it
// through `ca_file()`.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/support/test_cert.h"

namespace clienttest {

class ScriptedTlsServer {
 public:
  // Answers every request with the same raw bytes, then closes the
  // connection (TLS close notify, then FIN).
  explicit ScriptedTlsServer(std::string reply);
  // Takes each connection and closes it with a FIN as soon as the client's
  // first handshake bytes arrived, before any TLS answer.
  struct CloseDuringHandshake {};
  explicit ScriptedTlsServer(CloseDuringHandshake);
  ~ScriptedTlsServer();
  ScriptedTlsServer(const ScriptedTlsServer&) = delete;
  ScriptedTlsServer& operator=(const ScriptedTlsServer&) = delete;

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::filesystem::path ca_file() const { return cert_.cert_file; }
  // Connections accepted.
  int connections() const { return connections_.load(); }
  // Requests read completely (headers and body).
  int requests() const { return requests_.load(); }
  // Reply bytes written into connections so far: a client that gives up
  // early leaves the rest of a long reply unwritten.
  std::size_t reply_bytes_sent() const { return reply_bytes_sent_.load(); }

 private:
  void serve();
  std::string reply_;
  bool close_in_handshake_ = false;
  testsupport::TempDir dir_;
  testsupport::TestCertificate cert_;
  void* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::atomic<std::size_t> reply_bytes_sent_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace clienttest
