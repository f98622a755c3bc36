/*
 * Supplies loopback TCP helpers for the client tests: a port known to refuse connections, a
 * listening socket on a free port, and a relay that counts connections while forwarding them to a
 * target port. Each socket comes from bound_socket, which binds port 0 on the loopback address and
 * reads back the port the kernel chose. CountingRelay's constructor opens its listening socket
 * before starting the thread that runs serve, and serve handles one client at a time, handing both
 * descriptors to relay until either side closes. The destructor sets the shared stop flag, joins
 * the thread and only then closes the listening socket.
 */
#include "tests/engine/client/client_service_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "tests/support/loopback.h"

namespace clienttest {
namespace {

// Binding port 0 lets the kernel pick a free port, and getsockname reads it back into `port`; for
// example, a kernel choice of 41234 comes back through ntohs as 41234 in host order. On failure
// the descriptor is closed before throwing, so no socket leaks.
int bound_socket(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = testsupport::loopback_address(0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Copies bytes both ways until either side closes.
void relay(int a, int b, const std::atomic<bool>& stop) {
  // The 100 ms poll timeout makes the loop look at `stop` at least ten times a second even when
  // neither side sends anything. A read of zero or less means that side closed or failed, and the
  // whole relay ends.
  std::vector<char> buf(16384);
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  while (!stop) {
    int n = poll(fds, 2, 100);
    if (n < 0) break;
    if (n == 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t got = read(fds[i].fd, buf.data(), buf.size());
        if (got <= 0) return;
        ssize_t off = 0;
        // A write may take only part of the buffer, so this loop keeps writing from the offset
        // until all `got` bytes have reached the other socket.
        while (off < got) {
          ssize_t w = write(fds[1 - i].fd, buf.data() + off, static_cast<size_t>(got - off));
          if (w <= 0) return;
          off += w;
        }
      }
    }
  }
}

}  // namespace

int closed_local_port() {
  int port = 0;
  // The port is free when returned but nothing listens on it, so a connection to it is refused.
  int fd = bound_socket(port);  // bound, never listening, then closed
  close(fd);
  return port;
}

int listen_on_loopback(int& port) {
  int fd = bound_socket(port);
  if (listen(fd, 16) != 0) {
    close(fd);
    throw std::runtime_error("listen failed");
  }
  return fd;
}

CountingRelay::CountingRelay(int target_port) : target_port_(target_port) {
  // The socket is listening and port_ is set before the thread starts, so port() is valid as soon
  // as the constructor returns.
  listen_fd_ = listen_on_loopback(port_);
  thread_ = std::thread([this] { serve(); });
}

CountingRelay::~CountingRelay() {
  // serve sees the flag within one 100 ms poll, and relay within one as well, so join does not
  // wait on an idle connection; the listening socket is closed only after join so serve never
  // polls a closed descriptor.
  stop_ = true;
  thread_.join();
  close(listen_fd_);
}

void CountingRelay::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    int client = accept(listen_fd_, nullptr, nullptr);
    if (client < 0) continue;
    // Counted right after accept, before the upstream connect, so an attempt counts even when the
    // target refuses it or its handshake later fails.
    ++connections_;
    int upstream = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = testsupport::loopback_address(target_port_);
    if (upstream >= 0 && connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      relay(client, upstream, stop_);  // one connection at a time is enough here
    }
    if (upstream >= 0) close(upstream);
    close(client);
  }
}

}  // namespace clienttest
