#pragma once
// A one-connection-at-a-time HTTPS server on 127.0.0.1 that answers every
// request with the same raw bytes and then closes the connection, so tests
// can send replies the fake service never would (broken chunking, malformed
// status lines and headers). Its certificate is made for the run; clients
// trust it through `ca_file()`.

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/support/test_cert.h"

namespace clienttest {

class ScriptedTlsServer {
 public:
  explicit ScriptedTlsServer(std::string reply);
  ~ScriptedTlsServer();
  ScriptedTlsServer(const ScriptedTlsServer&) = delete;
  ScriptedTlsServer& operator=(const ScriptedTlsServer&) = delete;

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::filesystem::path ca_file() const { return cert_.cert_file; }
  // Requests read completely (headers and body).
  int requests() const { return requests_.load(); }

 private:
  void serve();
  std::string reply_;
  testsupport::TempDir dir_;
  testsupport::TestCertificate cert_;
  void* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace clienttest
