/*
 * Runs a loopback TCP relay that adds a fixed delay in each direction. A background thread accepts
 * clients and opens a matching connection to the target port for each one. Every link then gets
 * two pump threads, which copy bytes in opposite directions and hold each chunk read until its due
 * time. Links live in a mutex-guarded list owned by the relay, and finished links are reaped when
 * the next client is accepted. The destructor sets the shared stopping flag, shuts the listener
 * and every socket down, and joins all threads through the Link destructors.
 */
#include "tests/support/delay_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>

#include "tests/support/loopback.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Turns Nagle's algorithm off so a small piece goes out as soon as its time comes instead of
// waiting to be coalesced; the result of setsockopt is ignored.
void no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Loops until every byte is written and retries on EINTR. MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE. Any error or a zero-byte send gives false.
bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// One direction of a link: what arrives on `src` leaves on `dst` `delay`
// after its arrival (and never before `open_at`, the end of the simulated
// TCP handshake). The end of `src` is passed on the same way.
void pump(int src, int dst, Clock::time_point open_at, std::chrono::milliseconds delay,
          const std::atomic<bool>& stopping) {
  // A queued chunk: due is when it may leave; end marks the source's end of stream and carries no
  // bytes.
  struct Piece {
    Clock::time_point due;
    std::string bytes;
    bool end = false;
  };
  std::deque<Piece> queue;
  bool src_open = true;
  // One read becomes one queued piece, so no piece is larger than 64 KiB.
  std::string buf(64 * 1024, '\0');
  while (!stopping) {
    Clock::time_point now = Clock::now();
    // Due times never decrease, because each is max(now, open_at) plus the same delay on a steady
    // clock. Popping from the front therefore sends pieces in arrival order.
    while (!queue.empty() && queue.front().due <= now) {
      // The end marker is queued after all data read before it, so dst is half-closed only once
      // those bytes have left; the other direction keeps running.
      if (queue.front().end) {
        ::shutdown(dst, SHUT_WR);
        return;
      }
      if (!send_all(dst, queue.front().bytes)) {
        // The receiving end is gone: take the whole link down.
        ::shutdown(src, SHUT_RDWR);
        ::shutdown(dst, SHUT_RDWR);
        return;
      }
      queue.pop_front();
    }
    // Poll waits at most 100 ms so the stopping flag is seen promptly, and less when the front
    // piece is due sooner: 37.2 ms to go becomes ceil 38 ms.
    int timeout_ms = 100;
    if (!queue.empty()) {
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(queue.front().due - now);
      timeout_ms = static_cast<int>(std::clamp<long long>(wait.count(), 0, 100));
    }
    // Once the source has ended, no events are requested and poll only sleeps until queued pieces
    // are due.
    pollfd p{src, static_cast<short>(src_open ? POLLIN : 0), 0};
    int ready = ::poll(&p, 1, timeout_ms);
    // Reads only after a real event on a still-open source; timeouts and poll errors go back to
    // the top of the loop.
    if (ready <= 0 || !src_open || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    ssize_t got = ::read(src, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    // Delay counts from arrival, but never from before open_at. With a 50 ms delay, a byte read 10
    // ms after accept (open_at = accept + 100 ms) leaves at accept + 150 ms.
    Clock::time_point due = std::max(Clock::now(), open_at) + delay;
    // End of file and any read error other than EINTR both count as the source's end.
    if (got <= 0) {
      src_open = false;
      queue.push_back({due, {}, true});
    } else {
      queue.push_back({due, buf.substr(0, static_cast<std::size_t>(got)), false});
    }
  }
}

}  // namespace

// One relayed connection: its two sockets, the two pump threads, and finished, which counts the
// pumps that have returned.
struct DelayRelay::Link {
  int client = -1;
  int upstream = -1;
  std::thread to_server;
  std::thread to_client;
  std::atomic<int> finished{0};

  // True once both pumps have returned, so destroying the Link joins without blocking.
  bool done() const { return finished.load() == 2; }
  // Shutting both sockets down makes pending reads return and sends fail. With stopping set, each
  // pump leaves its loop within one poll timeout.
  void stop() {
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(upstream, SHUT_RDWR);
  }
  // Joins before closing, so no pump still uses a descriptor number that has already been closed
  // and could have been reused.
  ~Link() {
    if (to_server.joinable()) to_server.join();
    if (to_client.joinable()) to_client.join();
    ::close(client);
    ::close(upstream);
  }
};

// Binds to port 0 on loopback, so the system picks a free port, which getsockname reads back.
DelayRelay::DelayRelay(int target_port, std::chrono::milliseconds one_way_delay)
    : target_port_(target_port), delay_(one_way_delay) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("delay relay: socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback_address(0);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error(std::string("delay relay: cannot listen: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The accept thread starts last, after port_ and the listener are ready.
  accept_thread_ = std::thread([this] { accept_loop(); });
}

// The accept thread is joined before links are cleared, so no link is added meanwhile. Clearing
// the list runs each Link destructor, which joins its pumps.
DelayRelay::~DelayRelay() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(listen_fd_);
  std::lock_guard lock(links_mutex_);
  for (auto& link : links_) link->stop();
  links_.clear();  // joins
}

// Runs only on the accept thread. It removes links whose pumps have both returned.
void DelayRelay::reap_finished() {
  std::lock_guard lock(links_mutex_);
  links_.remove_if([](const std::unique_ptr<Link>& link) { return link->done(); });
}

void DelayRelay::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms poll lets the loop notice stopping_ without any connection arriving.
    if (::poll(&p, 1, 100) <= 0) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Counted on acceptance, even when the upstream connect then fails.
    ++connections_;
    // Two delays ahead stands for the simulated handshake: no byte of this link moves before one
    // round trip has passed.
    const Clock::time_point open_at = Clock::now() + 2 * delay_;
    // Reaping on each accept keeps finished links from piling up during a long test.
    reap_finished();
    int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback_address(target_port_);
    // The connect blocks. On failure the client is closed and no link is made.
    if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (upstream >= 0) ::close(upstream);
      ::close(client);
      continue;
    }
    no_delay(client);
    no_delay(upstream);
    auto link = std::make_unique<Link>();
    link->client = client;
    link->upstream = upstream;
    // The threads use a raw pointer. The Link stays in links_ until both have incremented
    // finished, or until the destructor joins them.
    Link* l = link.get();
    l->to_server = std::thread([this, l, open_at] {
      pump(l->client, l->upstream, open_at, delay_, stopping_);
      ++l->finished;
    });
    l->to_client = std::thread([this, l, open_at] {
      pump(l->upstream, l->client, open_at, delay_, stopping_);
      ++l->finished;
    });
    std::lock_guard lock(links_mutex_);
    links_.push_back(std::move(link));
  }
}

}  // namespace testsupport
