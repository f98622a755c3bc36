#pragma once
// The HTTPS side of the fake service: a small HTTP/1.1 server over OpenSSL on
// 127.0.0.1. It keeps request headers in arrival order and lets the request
// handler answer in ways a real server never would (reset the connection, cut a
// body short), which is what the fault scripts need.
//
// Contract: the constructor binds and starts the accept thread; the destructor
// stops accepting, shuts down every open connection and joins all threads. The
// handler runs on the connection's own thread, one request at a time per
// connection. Bodies need Content-Length (no chunked requests).

#include <atomic>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace testsupport::fake_http {

struct Request {
  std::string method;
  std::string target;  // as received
  std::string path;    // target without the query
  std::string query;   // text after '?', "" when none
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // arrival order
  std::string body;

  const std::string* header(const std::string& name) const;  // case-insensitive
};

// What the handler may do with the connection of one request.
class Connection {
 public:
  Connection(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  // Writes raw bytes; false when the peer is gone.
  bool write(const std::string& bytes);
  // A complete response with Content-Length; the headers given are sent first.
  bool respond(int status, const std::vector<std::pair<std::string, std::string>>& headers,
               const std::string& body);
  void reset();        // TCP reset without any TLS close
  void close_clean();  // TLS close_notify, then close
  void close_after_reply() { keep_alive_ = false; }
  bool closed() const { return closed_; }
  bool keep_alive() const { return keep_alive_ && !closed_; }

 private:
  friend class Server;
  SSL* ssl_;
  int fd_;
  bool closed_ = false;
  bool keep_alive_ = true;
};

std::string status_text(int status);

class Server {
 public:
  using Handler = std::function<void(const Request&, Connection&)>;

  Server(const std::filesystem::path& cert_file, const std::filesystem::path& key_file, int port,
         Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  // TCP connections accepted since the start.
  int connections_accepted() const { return accepted_.load(); }
  // When set, every connection is closed right after its reply, the way a
  // server drops a kept-alive connection: without announcing it in the reply.
  void set_close_after_each_reply(bool close) { close_after_each_reply_ = close; }

 private:
  struct Worker {
    std::thread thread;
    int fd = -1;
    std::atomic<bool> done{false};
  };

  void accept_loop();
  void serve(Worker* worker);

  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<bool> close_after_each_reply_{false};
  std::mutex workers_mutex_;
  std::list<Worker> workers_;
  std::thread accept_thread_;
};

}  // namespace testsupport::fake_http
