#include "app/send_log.h"

#include <QMessageBox>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/httpclient.h"
#include "app/schemas.h"
#include "app/utf8_text.h"
#include "tessarch/core/config_defaults.h"

namespace zettlox {
namespace {

constexpr std::size_t kMaxLines = 1000;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

class LogFileMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The log file's last kMaxLines lines, each with its own line end, as they
// stand in the file now. The whole file must be UTF-8. It is read in pieces
// because the log is never truncated and may have grown large.
std::string read_log_tail(const std::string& path) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    if (errno == ENOENT) throw LogFileMissing(path);
    throw std::runtime_error("cannot open " + path);
  }
  utf8::Validator validator;
  std::deque<long long> line_starts{0};  // offsets where lines begin
  long long total = 0;
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (n == 0) break;
    std::string_view piece(buffer.data(), n);
    if (!validator.feed(piece)) throw std::runtime_error(path + " is not valid UTF-8");
    for (std::size_t k = 0; k < n; ++k) {
      if (piece[k] != '\n') continue;
      line_starts.push_back(total + static_cast<long long>(k) + 1);
      if (line_starts.size() > kMaxLines + 1) line_starts.pop_front();
    }
    total += static_cast<long long>(n);
  }
  if (std::ferror(file.get())) throw std::runtime_error("cannot read " + path);
  if (!validator.finish()) throw std::runtime_error(path + " is not valid UTF-8");
  if (line_starts.back() == total) line_starts.pop_back();  // after the final line end
  while (line_starts.size() > kMaxLines) line_starts.pop_front();
  if (line_starts.empty()) return {};

  const long long first = line_starts.front();
  std::string tail(static_cast<std::size_t>(total - first), '\0');
  if (std::fseek(file.get(), static_cast<long>(first), SEEK_SET) != 0 ||
      std::fread(tail.data(), 1, tail.size(), file.get()) != tail.size()) {
    throw std::runtime_error("cannot read " + path);
  }
  return tail;
}

}  // namespace

void show_message_box(QWidget* parent, MessageBoxKind kind, const QString& title,
                      const QString& text) {
  if (kind == MessageBoxKind::critical) {
    QMessageBox::critical(parent, title, text);
  } else {
    QMessageBox::information(parent, title, text);
  }
}

void send_log(QWidget* parent, const tessarch::ConnectionOptions& connection,
              const MessageBoxFunction& show_box) {
  try {
    const auto& settings = tessarch::config_defaults();
    LogRequest request;
    request.content = read_log_tail(settings.get_str("LOG_FILE"));
    request.product = settings.get_str("APP_NAME");
    httpclient::http_post(settings.get_str("SEND_LOG_URL"), request.to_map(), connection);
    show_box(parent, MessageBoxKind::information, QStringLiteral("成功"),
             QStringLiteral("日志发送成功"));
  } catch (const LogFileMissing&) {
    show_box(parent, MessageBoxKind::critical, QStringLiteral("错误"),
             QStringLiteral("日志文件不存在"));
  } catch (const httpclient::HttpRequestException& e) {
    show_box(parent, MessageBoxKind::information, QStringLiteral("错误"),
             QStringLiteral("发送日志失败: ") + QString::fromUtf8(e.what()));
  } catch (const std::exception&) {
    // An unreadable log file and the like: no box, the application goes on.
  }
}

}  // namespace zettlox
