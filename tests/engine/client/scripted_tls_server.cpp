#include "tests/engine/client/scripted_tls_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "tests/engine/client/client_service_fixture.h"

namespace clienttest {
namespace {

SSL_CTX* as_ctx(void* p) { return static_cast<SSL_CTX*>(p); }

// Reads one request: headers, then as many body bytes as Content-Length says.
bool read_request(SSL* ssl) {
  std::string data;
  char buf[4096];
  std::size_t header_end = std::string::npos;
  std::size_t body_len = 0;
  while (true) {
    if (header_end != std::string::npos && data.size() >= header_end + 4 + body_len) return true;
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        std::string head = data.substr(0, header_end);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto pos = head.find("content-length:");
        if (pos != std::string::npos) body_len = std::stoul(head.substr(pos + 15));
      }
    }
  }
}

bool readable_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

// Waits for the client's first bytes (its ClientHello), reads them, and sends
// a FIN: shutting down the sending side, unlike a close with unread bytes, is
// never a reset. Then waits for the client to give up.
void close_in_handshake(int fd) {
  char buf[16384];
  if (readable_within(fd, 2000)) (void)::recv(fd, buf, sizeof buf, 0);
  ::shutdown(fd, SHUT_WR);
  while (readable_within(fd, 2000) && ::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace

ScriptedTlsServer::ScriptedTlsServer(std::string reply)
    : reply_(std::move(reply)), cert_(testsupport::make_test_certificate(dir_.path())) {
  // A client that goes away while a long reply is written must not end the
  // test process.
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_file(ctx, cert_.cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, cert_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (ctx) SSL_CTX_free(ctx);
    throw std::runtime_error("cannot set up the TLS server context");
  }
  ctx_ = ctx;
  listen_fd_ = listen_on_loopback(port_);
  thread_ = std::thread([this] { serve(); });
}

ScriptedTlsServer::ScriptedTlsServer(CloseDuringHandshake) : ScriptedTlsServer(std::string()) {
  close_in_handshake_ = true;
}

ScriptedTlsServer::~ScriptedTlsServer() {
  stop_ = true;
  thread_.join();
  close(listen_fd_);
  SSL_CTX_free(as_ctx(ctx_));
}

void ScriptedTlsServer::serve() {
  while (!stop_) {
    if (!readable_within(listen_fd_, 50)) continue;
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    ++connections_;
    if (close_in_handshake_) {
      close_in_handshake(fd);
      close(fd);
      continue;
    }
    SSL* ssl = SSL_new(as_ctx(ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1 && read_request(ssl)) {
      ++requests_;
      // In pieces, so that the count shows how much a client that gives up
      // early has taken.
      constexpr std::size_t kPiece = 16 * 1024;
      for (std::size_t at = 0; at < reply_.size() && !stop_; at += kPiece) {
        const int n = static_cast<int>(std::min(kPiece, reply_.size() - at));
        if (SSL_write(ssl, reply_.data() + at, n) != n) break;
        reply_bytes_sent_ += static_cast<std::size_t>(n);
      }
      SSL_shutdown(ssl);
    }
    ERR_clear_error();
    SSL_free(ssl);
    close(fd);
  }
}

}  // namespace clienttest
