#pragma once
// A TCP relay on 127.0.0.1 that makes loopback behave like a long link: it
// forwards every connection to a target port and holds each piece of data
// for a fixed delay in each direction, so a request and its reply cost one
// round trip of twice the delay, and so does every handshake step. A new
// connection pays one round trip before its first byte moves, as the TCP
// handshake does on a real link. Bandwidth is not limited: pieces are
// pipelined, each held from the moment it arrived.
//
// Contract: the constructor listens and starts accepting; the destructor
// stops, closes every connection and joins all threads. Counters are
// thread-safe. An end closing its side is passed on after the delay; a
// failed connect to the target closes the client's connection.

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace testsupport {

class DelayRelay {
 public:
  DelayRelay(int target_port, std::chrono::milliseconds one_way_delay);
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  int port() const { return port_; }
  std::chrono::milliseconds one_way_delay() const { return delay_; }
  // Connections accepted since the start.
  int connections() const { return connections_.load(); }

 private:
  struct Link;
  void accept_loop();
  void reap_finished();

  int target_port_;
  std::chrono::milliseconds delay_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  std::mutex links_mutex_;
  std::list<std::unique_ptr<Link>> links_;
  std::thread accept_thread_;
};

}  // namespace testsupport
