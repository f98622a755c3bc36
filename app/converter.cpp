#include "app/converter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/utf8_text.h"
#include "tessarch/core/config_defaults.h"
#include "tessarch/core/logging.h"

namespace zettlox {
namespace fs = std::filesystem;

namespace {

// ENEX files whose conversion runs now, each with its converter process,
// across every Converter of the process.
std::map<fs::path, QProcess*>& running_conversions() {
  static std::map<fs::path, QProcess*> running;
  return running;
}

// The threads that walk the export directory and re-encode what the
// converters wrote. Of its own: Qt's global pool also serves painting, and a
// long re-encoding queued there would freeze the windows. Never destroyed:
// its threads may outlive the event loop.
QThreadPool& conversion_pool() {
  static QThreadPool* const pool = [] {
    auto* p = new QThreadPool();
    p->setMaxThreadCount(2);
    return p;
  }();
  return *pool;
}

// Set while end_conversions() winds the walks and re-encodings down: they
// stop at the next entry and report nothing.
std::atomic<bool> conversions_ending{false};
// Counts the calls of end_conversions(): a walk of a press before one starts
// no converter after it. GUI thread only.
unsigned conversions_ended = 0;

QString to_qstring(const fs::path& p) {
  return QFile::decodeName(QByteArray::fromStdString(p.native()));
}

// The path as the child process will receive it; a name that does not survive
// the trip through Qt's text would make the converter open another file.
QString process_argument(const fs::path& p) {
  QString text = to_qstring(p);
  if (QFile::encodeName(text).toStdString() != p.native()) {
    throw std::runtime_error("path cannot be passed to the converter: " + p.string());
  }
  return text;
}

QString file_name(const fs::path& p) { return to_qstring(p.filename()); }

bool is_enex_name(const fs::path& p) {
  const std::string name = p.filename().native();
  static const std::string suffix = ".enex";
  return name.size() >= suffix.size() &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Entries below (and including) root taken by `take`, met lazily in walk order.
// Unreadable directories are passed over, as is a missing root.
template <typename Take, typename Visit>
void walk(const fs::path& root, Take take, Visit visit) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator() && !conversions_ending; it.increment(ec)) {
    if (take(*it)) visit(it->path());
  }
}

std::string read_whole_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec))
    throw std::runtime_error(path.string() + " is not a regular file");
  QFile file(to_qstring(path));
  if (!file.open(QIODevice::ReadOnly)) {
    throw std::runtime_error("cannot read " + path.string() + ": " +
                             file.errorString().toStdString());
  }
  QByteArray data = file.readAll();
  if (file.error() != QFileDevice::NoError) {
    throw std::runtime_error("cannot read " + path.string() + ": " +
                             file.errorString().toStdString());
  }
  return data.toStdString();
}

std::runtime_error write_failure(const fs::path& path, int error) {
  return std::runtime_error("cannot write " + path.string() + ": " + std::strerror(error));
}

// Replaces the file through a temporary beside it (with the file's own
// permissions), so that a failed write leaves the original as it was. Not
// synced to disk: the file is derived, and a conversion makes it again.
void replace_file(const fs::path& path, const std::string& data) {
  struct stat original {};
  if (::stat(path.c_str(), &original) != 0) throw write_failure(path, errno);
  std::string temp = path.string() + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) throw write_failure(path, errno);
  int error = ::fchmod(fd, original.st_mode & 07777) == 0 ? 0 : errno;
  for (std::size_t done = 0; error == 0 && done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno != EINTR) error = errno;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    throw write_failure(path, error);
  }
}

// How much of a converter's standard error a failure record carries.
constexpr std::size_t kErrorOutputLines = 20;
constexpr std::size_t kErrorOutputBytes = 4096;

// Keeps only the last kErrorOutputBytes of what the converter wrote to its
// standard error, so a talkative converter cannot fill our memory.
void keep_tail(std::string& tail, const QByteArray& more) {
  tail.append(more.constData(), static_cast<std::size_t>(more.size()));
  if (tail.size() > kErrorOutputBytes) tail.erase(0, tail.size() - kErrorOutputBytes);
}

// The last lines of the kept tail as valid UTF-8 text with LF line ends; a
// character cut by the byte limit is dropped. Empty when nothing was written.
std::string error_output_text(const std::string& tail) {
  std::string text = utf8::normalize_line_ends(tail);
  std::size_t start = 0;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  std::size_t end = text.size();
  while (end > start && text[end - 1] == '\n') --end;
  std::size_t first = end;
  for (std::size_t lines = 0; first > start; --first) {
    if (text[first - 1] == '\n' && ++lines == kErrorOutputLines) break;
  }
  return utf8::repair(std::string_view(text).substr(first, end - first));
}

}  // namespace

// Owned by shared pointers, never by a pool.
Converter::Converter() : Job(tessarch::logging::get("converter")) {}

Converter::~Converter() {
  for (auto& [enex, process] : jobs) {
    forget_running(enex, process);
    process->deleteLater();
  }
}

void end_conversions() {
  conversions_ending = true;
  const auto live = std::exchange(running_conversions(), {});
  for (const auto& [enex, process] : live) {
    // Not a finished conversion: its re-encoding and its line must not run.
    QObject::disconnect(process, nullptr, nullptr, nullptr);
    process->kill();
    process->waitForFinished(1000);
    tessarch::logging::get("converter")
        ->info("Conversion of {} ended at exit", enex.filename().string());
  }
  conversion_pool().waitForDone();
  conversions_ending = false;
  ++conversions_ended;
}

QString Converter::converter_program() {
#ifdef Q_OS_WIN
  const QString name = QStringLiteral("evernote2md.exe");
#else
  const QString name = QStringLiteral("evernote2md");
#endif
  return QCoreApplication::applicationDirPath() + QLatin1Char('/') + name;
}

fs::path Converter::output_directory(const fs::path& enex) {
  std::string name = enex.filename().native();
  name.resize(name.size() - std::string(".enex").size());
  return enex.parent_path() / (name + ".markdown");
}

void Converter::run() {
  const fs::path root = tessarch::config_defaults().get_str("OUTPUT_DIR");
  // The walk may meet thousands of entries (the output of earlier
  // conversions lies below the export directory too): it runs on the
  // conversion's threads, and the processes are started back on the GUI
  // thread, all at once and in walk order, once it has ended.
  conversion_pool().start([self = shared_from_this(), root, ended = conversions_ended]() mutable {
    std::vector<fs::path> found;
    walk(
        root,
        [](const fs::directory_entry& e) {
          std::error_code ec;
          return is_enex_name(e.path()) && !e.is_directory(ec);
        },
        [&](const fs::path& enex) { found.push_back(enex); });
    Converter* job = self.get();
    QMetaObject::invokeMethod(
        job->signals.get(),
        [self = std::move(self), found = std::move(found), ended] {
          if (ended == conversions_ended) self->start_conversions(found);
          self->walked = true;
        },
        Qt::QueuedConnection);
  });
}

bool Converter::done() const { return walked && jobs.empty(); }

void Converter::start_conversions(const std::vector<fs::path>& enex_files) {
  for (const auto& enex : enex_files) {
    try {
      start_conversion(enex);
    } catch (const std::exception& e) {
      emit_message(QStringLiteral("转换enex文件错误"));
      tessarch::logging::log_failure(*logger, spdlog::level::err, e.what(), e);
    }
  }
  start_next_process();
}

void Converter::start_next_process() {
  if (to_start_.empty()) return;
  const fs::path enex = to_start_.front();
  to_start_.pop_front();
  // A later step of the event loop starts the next: each start forks this
  // process, which takes milliseconds that the windows should not wait for.
  if (!to_start_.empty()) {
    QTimer::singleShot(0, signals.get(),
                       [self = shared_from_this()] { self->start_next_process(); });
  }
  const auto job = jobs.find(enex);
  if (job == jobs.end()) return;
  const auto running = running_conversions().find(enex);
  if (running == running_conversions().end() || running->second != job->second) {
    forget_job(enex);  // ended by end_conversions() before it started
    return;
  }
  job->second->start();
}

void Converter::start_conversion(const fs::path& found) {
  const fs::path enex = fs::absolute(found).lexically_normal();
  if (running_conversions().count(enex) != 0) return;  // its earlier conversion still runs

  const QString program = converter_program();
  emit_message(QStringLiteral("开始处理[%1]").arg(file_name(enex)));
  const QStringList arguments{QStringLiteral("--folders"), process_argument(enex),
                              process_argument(output_directory(enex))};

  // Each connection holds the job alive and is bound to its own file.
  auto self = shared_from_this();
  auto process = std::make_unique<QProcess>();
  // No input, so a converter that reads its input ends at once. Its output is
  // not kept; of its standard error the tail is, for the failure record, read
  // as it comes so that a talkative converter cannot fill our memory.
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());
  QObject::connect(process.get(), &QProcess::readyReadStandardError, process.get(),
                   [self, enex, p = process.get()] {
                     keep_tail(self->error_tails_[enex], p->readAllStandardError());
                   });
  QObject::connect(process.get(), &QProcess::finished, process.get(),
                   [self, enex](int exit_code, QProcess::ExitStatus exit_status) {
                     self->callback_on_finished(enex, exit_code, exit_status);
                   });
  QObject::connect(process.get(), &QProcess::errorOccurred, process.get(),
                   [self, enex, program](QProcess::ProcessError error) {
                     // A converter that never started sends no finished notification.
                     if (error == QProcess::FailedToStart)
                       self->callback_on_start_failure(enex, program);
                   });
  process->setProgram(program);
  process->setArguments(arguments);
  // Entered only when nothing can fail any more before the start, so that a
  // failed preparation does not leave the file marked as running. Started
  // by start_next_process(), in this order.
  QProcess* started = process.release();
  jobs[enex] = started;
  running_conversions()[enex] = started;
  to_start_.push_back(enex);
}

void Converter::forget_job(const fs::path& enex) {
  auto it = jobs.find(enex);
  if (it == jobs.end()) return;
  forget_running(enex, it->second);
  it->second->deleteLater();
  jobs.erase(it);
  error_tails_.erase(enex);
}

void Converter::forget_running(const fs::path& enex, QProcess* process) {
  // After end_conversions() the file may run again, in another job.
  auto it = running_conversions().find(enex);
  if (it != running_conversions().end() && it->second == process) running_conversions().erase(it);
}

void Converter::callback_on_finished(const fs::path& enex, int exit_code,
                                     QProcess::ExitStatus exit_status) {
  const fs::path out = output_directory(enex);
  std::string failure;
  std::error_code ec;
  if (exit_status == QProcess::CrashExit) {
    // For a crash the exit code is the number of the signal that ended it.
    const char* name = ::strsignal(exit_code);
    failure = "the converter was killed by signal " + std::to_string(exit_code) +
              (name != nullptr ? std::string(" (") + name + ")" : std::string());
  } else if (exit_code != 0) {
    failure = "the converter ended with exit status " + std::to_string(exit_code);
  } else if (!fs::is_directory(out, ec)) {
    failure = "the converter left no output directory " + out.string();
  }
  if (!failure.empty()) {
    auto& tail = error_tails_[enex];
    // What the converter wrote last may not have been announced yet.
    if (auto it = jobs.find(enex); it != jobs.end())
      keep_tail(tail, it->second->readAllStandardError());
    const std::string error_output = error_output_text(tail);
    if (!error_output.empty()) failure += ", with this error output:\n" + error_output;
  }

  // A converter may write thousands of files: they are re-encoded on the
  // re-encoding threads, and the file counts as running until that is done,
  // so that no new conversion writes into it meanwhile. The lines are emitted
  // there, one after another, and reach the window in that order.
  conversion_pool().start([self = shared_from_this(), enex, out, failure]() mutable {
    Converter* job = self.get();
    job->finish_conversion(enex, out, failure);
    // The job's maps belong to the GUI thread, and so does its end: the last
    // reference is given up there.
    QMetaObject::invokeMethod(
        job->signals.get(), [self = std::move(self), enex] { self->forget_job(enex); },
        Qt::QueuedConnection);
  });
}

void Converter::finish_conversion(const fs::path& enex, const fs::path& out,
                                  const std::string& failure) {
  // Whatever the converter left is made valid UTF-8, also after a failure.
  const bool reencoded = ensure_utf8_encoding(out, enex);
  if (conversions_ending) return;
  if (!failure.empty()) {
    emit_message(QStringLiteral("转换enex文件错误"));
    logger->error("Converting {} failed: {}", enex.string(), failure);
  } else if (reencoded) {
    emit_message(QStringLiteral("处理[%1]完成").arg(file_name(enex)));
  }
}

void Converter::callback_on_start_failure(const fs::path& enex, const QString& program) {
  auto it = jobs.find(enex);
  const QString reason = it != jobs.end() ? it->second->errorString() : QString();
  emit_message(QStringLiteral("转换enex文件错误"));
  logger->error("Cannot start the converter {} for {}: {}",
                QFile::encodeName(program).toStdString(), enex.string(), reason.toStdString());
  forget_job(enex);
}

bool Converter::ensure_utf8_encoding(const fs::path& path, const fs::path& enex) {
  bool all_rewritten = true;
  walk(
      path, [](const fs::directory_entry& e) { return e.path().filename() == "README.md"; },
      [&](const fs::path& readme) {
        try {
          const std::string original = read_whole_file(readme);
          const std::string text = utf8::normalize_line_ends(utf8::as_utf8(original));
          if (text != original) replace_file(readme, text);
        } catch (const std::exception& e) {
          all_rewritten = false;
          emit_message(QStringLiteral("转换文件编码错误"));
          std::string message = "Cannot re-encode " + readme.string();
          if (!enex.empty()) message += " converted from " + enex.string();
          tessarch::logging::log_failure(*logger, spdlog::level::err, message, e);
        }
      });
  return all_rewritten;
}

void Converter::emit_message(const QString& message) { Q_EMIT signals->message(message); }

void ConvertWindow::run() {
  worker = std::make_shared<Converter>();
  connect(worker->signals.get(), &WorkerSignals::message, this,
          [this](const QString& message) { callback_show_message(message); });
  worker->run();
}

}  // namespace zettlox
