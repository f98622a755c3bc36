// The log upload against local HTTPS log servers on 127.0.0.1 with a
// certificate made for the run: what is sent (the log file's tail, the body,
// the fixed headers in order), and the box that tells each outcome.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/httpclient.h"
#include "app/send_log.h"
#include "tessarch/core/config_defaults.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cert.h"

namespace fs = std::filesystem;
using zettlox::MessageBoxKind;

namespace {

constexpr const char* kReferer = "https://zettlox.test/feedback";
// Every upload is expected to carry these headers with these values in this order. The order is
// checked only against the raw bytes in headers_are_sent_in_order, because the cpp-httplib header
// map does not keep it.
const std::vector<std::pair<std::string, std::string>> kBrowserHeaders = {
    {"sec-ch-ua", R"("Microsoft Edge";v="123", "Not:A-Brand";v="8", "Chromium";v="123")"},
    {"Referer", kReferer},
    {"sec-ch-ua-mobile", "?0"},
    {"User-Agent",
     "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/123.0.0.0 Safari/537.36 Edg/123.0.0.0"},
    {"sec-ch-ua-platform", R"("macOS")"},
};

// One recorded call of the message box function. Tests check parent, kind, title and text this way
// instead of showing a modal box.
struct Box {
  QWidget* parent;
  MessageBoxKind kind;
  QString title;
  QString text;
};

// What LogServer keeps of each request: the parsed header map and the body bytes.
struct Request {
  httplib::Headers headers;
  std::string body;
};

// Gives "(missing)" for an absent header, so a failed QCOMPARE shows that the header was not sent
// rather than an empty value.
std::string header(const Request& req, const std::string& name) {
  auto it = req.headers.find(name);
  return it == req.headers.end() ? std::string("(missing)") : it->second;
}

std::string log_url(int port) { return "https://127.0.0.1:" + std::to_string(port) + "/api/log/"; }

// How LogServer answers. silence holds the handler until the server is destroyed or 30 s pass, so
// the client's time-out fires first.
enum class Reply { json, not_json, status_500, silence };

// The log server: POST /api/log/ over HTTPS, answering as told.
class LogServer {
 public:
  // Binds a free loopback port, serves on its own thread, and returns only once the accept loop
  // runs, so url() is usable at once.
  LogServer(const testsupport::TestCertificate& cert, Reply reply)
      : server_(cert.cert_file.c_str(), cert.key_file.c_str()), reply_(reply) {
    // The request is stored before the reply is chosen, so even 500 and silence replies count in
    // requests().
    server_.Post("/api/log/", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back({req.headers, req.body});
      }
      switch (reply_) {
        case Reply::json:
          res.set_content(R"({"code": 0, "msg": "ok"})", "application/json");
          break;
        case Reply::not_json:
          res.set_content("<html>thanks</html>", "text/html");
          break;
        case Reply::status_500:
          res.status = 500;
          res.set_content(R"({"error": "internal"})", "application/json");
          break;
        case Reply::silence: {
          std::unique_lock lock(mutex_);
          // The unique_lock frees mutex_ while waiting, so requests() can still read the list
          // while a silent handler is held here.
          released_cv_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
          break;
        }
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is ignored until the accept loop runs.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Releases a held silence handler first, then stops and joins. Without the release, stop would
  // wait up to 30 s on the blocked handler.
  ~LogServer() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string url() const { return log_url(port_); }
  // Returns a copy taken under the lock, because the handler thread appends concurrently.
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  httplib::SSLServer server_;
  Reply reply_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::vector<Request> requests_;
};

// A TCP socket on 127.0.0.1 with a port of the system's choice, listening when
// asked; its port is stored in *port.
int loopback_socket(bool listening, int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 in addr lets the kernel pick; getsockname then writes the chosen port back into addr,
  // with len used for both input and output.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      (listening && ::listen(fd, 4) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot make a loopback socket");
  }
  *port = ntohs(addr.sin_port);
  // The caller owns and must close the descriptor.
  return fd;
}

// A TLS server on plain OpenSSL that keeps the request's bytes as they came,
// since header order is lost in cpp-httplib's header map.
class RawRecordingServer {
 public:
  // Loads the test certificate and key as PEM. Accepts exactly one connection on a background
  // thread.
  explicit RawRecordingServer(const testsupport::TestCertificate& cert) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(ctx_, cert.cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, cert.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("raw server: cannot load the certificate");
    }
    listener_ = loopback_socket(true, &port_);
    thread_ = std::thread([this] { serve_one(); });
  }
  // Shutting down the listener makes a pending accept in serve_one return, so the join finishes
  // even if no client connected.
  ~RawRecordingServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  std::string url() const { return log_url(port_); }
  // The request up to the end of its header block.
  std::string head() {
    // Joining first makes head_ complete. The finished placeholder thread keeps the destructor's
    // join valid, since a thread cannot be joined twice.
    thread_.join();
    thread_ = std::thread([] {});
    return head_;
  }

 private:
  void serve_one() {
    // Only the first connection is served; any later one waits in the backlog unanswered.
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    // On a failed handshake nothing is recorded, and head_ stays empty.
    if (SSL_accept(ssl) == 1) {
      std::string data;
      char buf[4096];
      std::size_t end;
      // Reads until the blank line that ends the header block. Body bytes that arrive in the same
      // read are cut off below.
      while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
      }
      // Keeps the CRLF of the last header (end + 2), so every header line ends with \r\n. For
      // "POST ...\r\nA: b\r\n\r\n", end points at the blank line and "A: b\r\n" is kept whole.
      head_ = data.substr(0, end == std::string::npos ? data.size() : end + 2);
      // Content-Length 11 is the byte length of {"ok":true}. Connection: close lets the client
      // stop reading after it.
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
          "Connection: close\r\n\r\n{\"ok\":true}";
      SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  }

  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string head_;
};

// A listening socket that is never accepted: the connection is made by the
// kernel, but no TLS handshake ever answers.
class DeafListener {
 public:
  // The kernel completes TCP connects into the backlog, but nothing accepts, so a client waits on
  // its TLS handshake until it times out.
  DeafListener() : fd_(loopback_socket(true, &port_)) {}
  ~DeafListener() { ::close(fd_); }
  std::string url() const { return log_url(port_); }

 private:
  int port_ = 0;
  // fd_ is declared after port_, so port_ gets its zero first and loopback_socket's write to it is
  // not overwritten afterwards.
  int fd_;
};

// A port on which nothing listens.
std::string closed_port_url() {
  // The socket is bound, never listened on, then closed, so connecting to that port is refused
  // unless another process takes it in between.
  int port = 0;
  ::close(loopback_socket(false, &port));
  return log_url(port);
}

// Binary mode writes the bytes as given, so \r\n and partial UTF-8 sequences reach the log file
// unchanged.
void write_file(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// Writes lines from and to inclusive, each carrying its number and non-ASCII text. For example,
// (501, 1500) gives 1000 lines.
std::string numbered_lines(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) {
    text += "INFO:syncer:第 " + std::to_string(i) + " 行 line " + std::to_string(i) + "\n";
  }
  return text;
}

}  // namespace

class LogUploadTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<testsupport::TempDir> tmp_;
  testsupport::TestCertificate cert_;
  fs::path log_file_;
  // A real widget whose address every recorded box must carry as its parent.
  QWidget parent_;
  std::vector<Box> boxes_;
  // The upload's options: the test certificate as the extra trust anchor.
  tessarch::ConnectionOptions connection_;

  // Records boxes instead of showing them, so send_log returns without waiting for a user.
  zettlox::MessageBoxFunction recorder() {
    return [this](QWidget* parent, MessageBoxKind kind, const QString& title, const QString& text) {
      boxes_.push_back({parent, kind, title, text});
    };
  }
  // Points the upload at a server by setting SEND_LOG_URL in the shared settings.
  void use_server(const std::string& url) { tessarch::config_defaults().set("SEND_LOG_URL", url); }
  // Text is compared by prefix, because failure boxes append the client's own description after
  // the fixed text.
  void verify_one_box(MessageBoxKind kind, const QString& title, const QString& text_start) {
    QCOMPARE(boxes_.size(), 1u);
    QCOMPARE(boxes_[0].parent, &parent_);
    QVERIFY(boxes_[0].kind == kind);
    QCOMPARE(boxes_[0].title, title);
    QVERIFY2(boxes_[0].text.startsWith(text_start), qPrintable(boxes_[0].text));
  }

 private Q_SLOTS:
  void initTestCase() { zettlox::httpclient::init_http_client(); }
  // Each test gets a fresh directory and certificate, and resets the settings, because
  // failed_request_shows_its_description lowers HTTP_TIMEOUT to 1.
  void init() {
    tmp_ = std::make_unique<testsupport::TempDir>();
    cert_ = testsupport::make_test_certificate(tmp_->path());
    connection_ = {};
    connection_.extra_ca_file = cert_.cert_file;
    // The log file path is only set here, not created, so a test that writes no file sees a
    // missing log.
    log_file_ = tmp_->path() / ".log";
    auto& settings = tessarch::config_defaults();
    settings.set("LOG_FILE", log_file_.string());
    settings.set("APP_NAME", std::string("Zettlox"));
    settings.set("HTTP_TIMEOUT", std::int64_t{5});
    settings.set("LOG_REFERER", std::string(kReferer));
    boxes_.clear();
  }
  void cleanup() { tmp_.reset(); }

  void sends_the_last_1000_lines_data() {
    QTest::addColumn<QByteArray>("log");
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("empty file") << QByteArray() << QByteArray();
    QTest::newRow("999 lines: all of them") << QByteArray::fromStdString(numbered_lines(1, 999))
                                            << QByteArray::fromStdString(numbered_lines(1, 999));
    QTest::newRow("1000 lines: all of them") << QByteArray::fromStdString(numbered_lines(1, 1000))
                                             << QByteArray::fromStdString(numbered_lines(1, 1000));
    QTest::newRow("1500 lines: lines 501 to 1500")
        << QByteArray::fromStdString(numbered_lines(1, 1500))
        << QByteArray::fromStdString(numbered_lines(501, 1500));
    QTest::newRow("last line without a line end")
        << QByteArray("one\ntwo\nthree") << QByteArray("one\ntwo\nthree");
    QTest::newRow("1001 lines, the last without a line end")
        << QByteArray::fromStdString(numbered_lines(1, 1000) + "tail")
        << QByteArray::fromStdString(numbered_lines(2, 1000) + "tail");
    QTest::newRow("line ends and blank lines unchanged")
        << QByteArray("a\r\n\nb\r\n") << QByteArray("a\r\n\nb\r\n");
    // The file is read in pieces of 64 KiB: a character across the boundary.
    const QByteArray split = QByteArray(65535, 'x') + "\xE4\xB8\xAD\n";
    QTest::newRow("character across a read boundary") << split << split;
  }
  void sends_the_last_1000_lines() {
    QFETCH(QByteArray, log);
    QFETCH(QByteArray, sent);
    write_file(log_file_, log.toStdString());
    LogServer server(cert_, Reply::json);
    use_server(server.url());

    zettlox::send_log(&parent_, connection_, recorder());

    verify_one_box(MessageBoxKind::information, QStringLiteral("成功"),
                   QStringLiteral("日志发送成功"));
    QCOMPARE(boxes_[0].text, QStringLiteral("日志发送成功"));
    auto requests = server.requests();
    QCOMPARE(requests.size(), 1u);
    const auto& req = requests[0];
    for (const auto& [name, value] : kBrowserHeaders) {
      QCOMPARE(QString::fromStdString(header(req, name)), QString::fromStdString(value));
    }
    QCOMPARE(QString::fromStdString(header(req, "Content-Type")),
             QStringLiteral("application/json"));
    // The body: product, then content, in UTF-8.
    auto body = nlohmann::ordered_json::parse(req.body);
    QCOMPARE(std::size_t{body.size()}, std::size_t{2});
    QCOMPARE(body.begin().key(), std::string("product"));
    QCOMPARE(body["product"].get<std::string>(), std::string("Zettlox"));
    QCOMPARE(QByteArray::fromStdString(body["content"].get<std::string>()), sent);
  }

  // Each failure of the request ends in the same information box titled
  // "错误", with the client's own description after the fixed text.
  void failed_request_shows_its_description_data() {
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("described");
    QTest::newRow("status 500") << "500"
                                << "500 Server Error";
    QTest::newRow("status 200, body not JSON") << "not json"
                                               << "not JSON";
    QTest::newRow("no answer to the request") << "silence"
                                              << "timed out";
    QTest::newRow("no answer to the TLS handshake") << "deaf"
                                                    << "timed out";
    QTest::newRow("nothing listening") << "closed"
                                       << "connect";
    QTest::newRow("certificate not trusted") << "untrusted"
                                             << "certificate";
  }
  void failed_request_shows_its_description() {
    QFETCH(QString, server);
    QFETCH(QString, described);
    write_file(log_file_, "INFO:main:something\n");
    // A one-second time-out keeps the silence and deaf cases short.
    tessarch::config_defaults().set("HTTP_TIMEOUT", std::int64_t{1});
    std::unique_ptr<LogServer> log_server;
    std::unique_ptr<DeafListener> deaf;
    std::size_t expected_requests = 1;
    if (server == "500") {
      log_server = std::make_unique<LogServer>(cert_, Reply::status_500);
    } else if (server == "not json") {
      log_server = std::make_unique<LogServer>(cert_, Reply::not_json);
    } else if (server == "silence") {
      log_server = std::make_unique<LogServer>(cert_, Reply::silence);
    } else if (server == "untrusted") {
      // Without the extra trust anchor the handshake fails before any request is sent, so the
      // server records none.
      connection_.extra_ca_file.reset();
      log_server = std::make_unique<LogServer>(cert_, Reply::json);
      expected_requests = 0;
    }
    // Without a LogServer, the case is either the deaf listener or a port with nothing listening.
    if (log_server) {
      use_server(log_server->url());
    } else if (server == "deaf") {
      deaf = std::make_unique<DeafListener>();
      use_server(deaf->url());
    } else {
      use_server(closed_port_url());
    }

    const auto start = std::chrono::steady_clock::now();
    zettlox::send_log(&parent_, connection_, recorder());
    const auto elapsed = std::chrono::steady_clock::now() - start;

    verify_one_box(MessageBoxKind::information, QStringLiteral("错误"),
                   QStringLiteral("发送日志失败: "));
    QVERIFY2(boxes_[0].text.contains(described), qPrintable(boxes_[0].text));
    // Request counts exist only for the LogServer cases.
    if (log_server) QCOMPARE(log_server->requests().size(), expected_requests);
    // Generous bound: the time-out is one second; this only shows it is not ignored.
    QVERIFY(elapsed < std::chrono::seconds(20));
  }

  // No log file is written, so the upload must stop with a critical box before any request.
  void missing_log_file_sends_nothing() {
    LogServer server(cert_, Reply::json);
    use_server(server.url());
    zettlox::send_log(&parent_, connection_, recorder());
    verify_one_box(MessageBoxKind::critical, QStringLiteral("错误"),
                   QStringLiteral("日志文件不存在"));
    QCOMPARE(boxes_[0].text, QStringLiteral("日志文件不存在"));
    QCOMPARE(server.requests().size(), 0u);
  }

  // A log file that exists but cannot be read as UTF-8 text: no box, no request.
  void unreadable_log_file_ends_quietly_data() {
    QTest::addColumn<bool>("directory");
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("not valid UTF-8") << false << QByteArray("INFO:main:\xFF\xFE\n");
    QTest::newRow("sequence cut at the end") << false << QByteArray("INFO:main:ok\n\xE4\xB8");
    QTest::newRow("a directory") << true << QByteArray();
  }
  void unreadable_log_file_ends_quietly() {
    QFETCH(bool, directory);
    QFETCH(QByteArray, content);
    if (directory) {
      // A directory at the log path exists but cannot be read as a file.
      fs::create_directories(log_file_);
    } else {
      write_file(log_file_, content.toStdString());
    }
    LogServer server(cert_, Reply::json);
    use_server(server.url());
    zettlox::send_log(&parent_, connection_, recorder());
    QCOMPARE(boxes_.size(), 0u);
    QCOMPARE(server.requests().size(), 0u);
  }

  // The fixed headers go out in their order; the parsed reply comes back.
  void headers_are_sent_in_order() {
    RawRecordingServer server(cert_);
    nlohmann::ordered_json data;
    data["product"] = "Zettlox";
    data["content"] = "x";
    auto reply = zettlox::httpclient::http_post(server.url(), data, connection_);
    QVERIFY(reply == nlohmann::json({{"ok", true}}));

    const std::string head = server.head();
    // rfind at position 0 acts as a starts-with check on the request line.
    QVERIFY2(head.rfind("POST /api/log/ HTTP/1.1\r\n", 0) == 0, head.c_str());
    std::size_t pos = 0;
    // Each search starts at the previous match's line. The leading \r\n anchors a name at a line
    // start, and pos = at + 2 makes the next search begin at this header's name.
    for (const auto& [name, value] : kBrowserHeaders) {
      const std::string line = "\r\n" + name + ": " + value + "\r\n";
      std::size_t at = head.find(line, pos);
      QVERIFY2(at != std::string::npos, (name + " missing or out of order in:\n" + head).c_str());
      pos = at + 2;
    }
    QVERIFY(head.find("\r\nContent-Type: application/json\r\n") != std::string::npos);
    QVERIFY(head.find("Expect:") == std::string::npos);
  }

  // Without a recorder, the boxes are Qt's own modal boxes over the parent.
  void default_boxes_are_modal_message_boxes_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("icon");
    QTest::newRow("information") << int(MessageBoxKind::information)
                                 << int(QMessageBox::Information);
    QTest::newRow("critical") << int(MessageBoxKind::critical) << int(QMessageBox::Critical);
  }
  void default_boxes_are_modal_message_boxes() {
    QFETCH(int, kind);
    QFETCH(int, icon);
    QString title, text;
    QWidget* parent = nullptr;
    int shown_icon = -1;
    // The zero-delay timer runs inside the modal box's own event loop. It reads the box and
    // accepts it, so show_message_box returns; if no modal box is found, the values keep their
    // defaults and the comparisons fail.
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      title = box->windowTitle();
      text = box->text();
      parent = box->parentWidget();
      shown_icon = box->icon();
      box->accept();
    });
    zettlox::show_message_box(&parent_, static_cast<MessageBoxKind>(kind), QStringLiteral("标题"),
                              QStringLiteral("文本"));
    QCOMPARE(title, QStringLiteral("标题"));
    QCOMPARE(text, QStringLiteral("文本"));
    QCOMPARE(parent, &parent_);
    QCOMPARE(shown_icon, icon);
  }
};

QTEST_MAIN(LogUploadTest)
#include "log_upload_test.moc"
