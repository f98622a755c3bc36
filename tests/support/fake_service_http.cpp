/*
 * Runs a small HTTPS/1.1 server for tests, built on OpenSSL and loopback TCP. The Server
 * constructor loads the certificate and key into a TLS context, binds the listening socket and
 * starts accept_loop on its own thread. accept_loop gives each accepted socket a Worker in a list,
 * with a thread that runs serve. serve completes the TLS handshake, parses each request from a
 * byte buffer and hands it to the handler together with a Connection, which the handler uses to
 * reply, reset or close. workers_mutex_ guards the worker list and each worker's fd: finished
 * workers are reaped on the next accept, and the destructor shuts every socket down before it
 * joins the threads.
 */
#include "tests/support/fake_service_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tests/support/loopback.h"

namespace testsupport::fake_http {
namespace {

// A header block larger than kMaxHeaderBytes drops the connection with no reply; a declared body
// larger than kMaxBodyBytes gets a 413.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 256 * 1024 * 1024;

// Strings of different lengths are unequal at once; each char is cast to unsigned char because
// std::tolower is undefined for negative values.
bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips leading spaces and tabs, and trailing spaces, tabs and CR, so " text/plain\r" becomes
// "text/plain"; an all-blank string gives "".
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Appends the text for the current errno, so call it right after the failing system call.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("fake service: " + what + ": " + std::strerror(errno));
}

}  // namespace

// Linear search; when a name is repeated, the first header in arrival order wins.
const std::string* Request::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return &v;
  return nullptr;
}

// Unknown codes get the generic phrase "Status", so the status line stays well-formed for any
// number.
std::string status_text(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

// Loops until every byte is written; any failure marks the connection closed, so later writes and
// responds return false at once.
bool Connection::write(const std::string& bytes) {
  if (closed_) return false;
  size_t sent = 0;
  while (sent < bytes.size()) {
    int n = SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool Connection::respond(int status,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::string& body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) + "\r\n";
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  // Content-Length always comes from the body, so a Content-Length passed in headers would be sent
  // twice.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Only a close_after_reply made before this call puts Connection: close into the reply.
  if (!keep_alive_) out += "Connection: close\r\n";
  out += "\r\n";
  out += body;
  return write(out);
}

void Connection::reset() {
  if (closed_) return;
  // Linger 0 makes the close send a TCP reset instead of an orderly FIN.
  linger lg{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  // The socket itself is closed at the end of serve; closed_ stops serve from sending a TLS
  // shutdown first.
  closed_ = true;
}

void Connection::close_clean() {
  if (closed_) return;
  // Sends close_notify only; serve closes the socket when its loop ends, which closed_ brings
  // about.
  SSL_shutdown(ssl_);
  closed_ = true;
}

Server::Server(const std::filesystem::path& cert_file, const std::filesystem::path& key_file,
               int port, Handler handler)
    : handler_(std::move(handler)) {
  // A peer that goes away while we write must not kill the test process.
  ::signal(SIGPIPE, SIG_IGN);

  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr) throw std::runtime_error("fake service: SSL_CTX_new failed");
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx_, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    // The destructor does not run when the constructor throws, so the context is freed here.
    SSL_CTX_free(ctx_);
    throw std::runtime_error("fake service: cannot load the test certificate");
  }

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) fail("socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Port 0 lets the kernel choose; getsockname below reads back the bound port so port() reports
  // it.
  sockaddr_in addr = loopback_address(port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    // close and SSL_CTX_free may overwrite errno, so it is saved and restored for fail's message.
    int saved = errno;
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
    errno = saved;
    fail("cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] { accept_loop(); });
}

Server::~Server() {
  // Shutting down the listening socket wakes accept4; the accept thread is joined before close so
  // the descriptor cannot be reused under it.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(listen_fd_);
  std::list<Worker> workers;
  {
    std::lock_guard lock(workers_mutex_);
    for (auto& w : workers_)
      if (w.fd >= 0) ::shutdown(w.fd, SHUT_RDWR);
    // Shutting down each worker socket makes its blocked SSL_read return; the list is moved out so
    // the joins run without the mutex, which serve takes just before it finishes.
    workers.splice(workers.end(), workers_);
  }
  for (auto& w : workers)
    if (w.thread.joinable()) w.thread.join();
  for (auto& w : workers)
    if (w.fd >= 0) ::close(w.fd);
  SSL_CTX_free(ctx_);
}

void Server::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      // EINTR and ECONNABORTED are transient; any other accept error ends the loop without a
      // report.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    ++accepted_;
    // An idle keep-alive connection ends by itself after a while.
    timeval tv{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Replies span several TLS records; without this, Nagle's algorithm holds
    // the later ones back until the client's delayed acknowledgement.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(workers_mutex_);
    // Reap finished connection threads so a long run does not pile them up.
    for (auto it = workers_.begin(); it != workers_.end();) {
      // serve sets done last, after closing its socket, so this join returns at once and fd is
      // normally already -1.
      if (it->done) {
        it->thread.join();
        if (it->fd >= 0) ::close(it->fd);
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    // Checked again under the lock, because the destructor shuts sockets down under the same lock
    // and would miss a worker added after it.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // std::list keeps w at a fixed address while other workers are erased, so the lambda's
    // reference stays valid until w is reaped.
    Worker& w = workers_.emplace_back();
    w.fd = fd;
    w.thread = std::thread([this, &w] { serve(&w); });
  }
}

void Server::serve(Worker* worker) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, worker->fd);
  std::string buf;
  // Appends up to 16 KiB; returns false on end of stream, TLS error or the 60-second receive
  // timeout.
  auto read_more = [&]() -> bool {
    char chunk[16384];
    int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };

  Connection conn(ssl, worker->fd);
  if (SSL_accept(ssl) == 1) {
    while (!stopping_ && conn.keep_alive()) {
      size_t end;
      // Bytes are read until a blank line ends the head; a head that is too large or a failed read
      // drops the connection with no reply.
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (buf.size() > kMaxHeaderBytes || !read_more()) goto done;
      }
      Request req;
      {
        std::string head = buf.substr(0, end);
        // Removes the head and its CRLFCRLF, leaving any pipelined bytes in buf for later.
        buf.erase(0, end + 4);
        size_t line_end = head.find("\r\n");
        std::string line = head.substr(0, line_end);
        // Splits at the first and last spaces: "GET /a?b=1 HTTP/1.1" gives method GET, target
        // "/a?b=1", path "/a", query "b=1". A line with one space has sp1 == sp2 and gets a 400.
        size_t sp1 = line.find(' ');
        size_t sp2 = line.rfind(' ');
        if (sp1 == std::string::npos || sp2 == sp1) {
          conn.close_after_reply();
          conn.respond(400, {}, "");
          break;
        }
        req.method = line.substr(0, sp1);
        req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        req.version = line.substr(sp2 + 1);
        size_t q = req.target.find('?');
        req.path = req.target.substr(0, q);
        if (q != std::string::npos) req.query = req.target.substr(q + 1);
        // Header lines start after the request line; lines without a colon are skipped, and names
        // are kept as sent while values are trimmed.
        size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
          size_t e = head.find("\r\n", pos);
          if (e == std::string::npos) e = head.size();
          std::string h = head.substr(pos, e - pos);
          pos = e + 2;
          size_t colon = h.find(':');
          if (colon == std::string::npos) continue;
          req.headers.emplace_back(h.substr(0, colon), trim(h.substr(colon + 1)));
        }
      }
      if (req.version != "HTTP/1.1") conn.close_after_reply();
      if (const auto* c = req.header("Connection"); c && iequals(*c, "close"))
        conn.close_after_reply();
      // Only identity transfer coding is accepted, since bodies are read by Content-Length alone.
      if (const auto* te = req.header("Transfer-Encoding"); te && !iequals(*te, "identity")) {
        conn.close_after_reply();
        conn.respond(411, {}, "");
        break;
      }
      size_t length = 0;
      if (const auto* cl = req.header("Content-Length")) {
        try {
          length = std::stoull(*cl);
        } catch (...) {
          // An unparsable length counts as oversized and gets a 413.
          length = kMaxBodyBytes + 1;
        }
        if (length > kMaxBodyBytes) {
          conn.close_after_reply();
          conn.respond(413, {}, "");
          break;
        }
      }
      if (const auto* ex = req.header("Expect"); ex && iequals(*ex, "100-continue")) {
        // The interim reply goes out before the body is read, so clients that wait for it can send
        // the body.
        if (!conn.write("HTTP/1.1 100 Continue\r\n\r\n")) break;
      }
      while (buf.size() < length)
        if (!read_more()) goto done;
      // Bytes past the body stay in buf for the next request.
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      try {
        handler_(req, conn);
      } catch (const std::exception&) {
        // A handler that already closed the connection gets no 500.
        if (!conn.closed()) {
          conn.close_after_reply();
          conn.respond(500, {{"Content-Type", "text/plain"}}, "fake service failure");
        }
      }
      // Closes without any Connection: close in the reply, the way a server silently drops a
      // kept-alive connection.
      if (close_after_each_reply_) conn.close_clean();
    }
  }
// Reached on a failed handshake, a failed read, an oversized head or the end of the request loop.
done:
  if (!conn.closed()) SSL_shutdown(ssl);
  SSL_free(ssl);
  {
    // Closing under the lock and setting fd to -1 keeps the destructor and the reaper from
    // shutting down or closing a descriptor that is already gone.
    std::lock_guard lock(workers_mutex_);
    ::close(worker->fd);
    worker->fd = -1;
  }
  // Set last, so a reaper that sees done can join and find the socket already closed.
  worker->done = true;
}

}  // namespace testsupport::fake_http
