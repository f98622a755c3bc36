#include "app/main_startup.h"

#include <fcntl.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QLibraryInfo>
#include <QTranslator>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "app/config.h"
#include "app/httpclient.h"
#include "app/main_window.h"
#include "tessarch/client/connection_options.h"
#include "tessarch/core/logging.h"

namespace zettlox {
namespace {

std::mutex log_sink_mutex;
spdlog::sink_ptr log_file_sink;

// The data directory holds the backup, the exported notes and the log: when
// the application makes it, only its owner may enter it. One that exists
// keeps the mode its user gave it.
void make_data_dir(const std::filesystem::path& datadir) {
  std::error_code ec;
  if (datadir.has_parent_path()) std::filesystem::create_directories(datadir.parent_path(), ec);
  if (!ec) {
    if (::mkdir(datadir.c_str(), 0700) == 0) {
      // The umask may have taken away the owner's own bits.
      if (::chmod(datadir.c_str(), 0700) != 0) ec.assign(errno, std::generic_category());
    } else if (errno != EEXIST) {
      ec.assign(errno, std::generic_category());
    }
  }
  if (ec || !std::filesystem::is_directory(datadir)) {
    throw StartupError("Cannot create the data directory " + datadir.string() + ": " +
                       (ec ? ec.message() : std::string("not a directory")));
  }
}

// A log that the application creates is readable by its owner only (it names
// the user and note titles); an existing one is left as it is.
void create_private_log(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;  // already there, or the sink's own opening reports why not
  (void)::fchmod(fd, 0600);
  ::close(fd);
}

// One destination for every logger of the process: the log file, appended to,
// never truncated or rotated.
void attach_log_file(const std::string& path) {
  spdlog::sink_ptr sink;
  create_private_log(path);
  try {
    sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, /*truncate=*/false);
  } catch (const std::exception& e) {
    throw StartupError("Cannot open the log file " + path + ": " + e.what());
  }
  sink->set_level(spdlog::level::info);
  std::lock_guard lock(log_sink_mutex);
  if (log_file_sink) tessarch::logging::remove_sink(log_file_sink);
  log_file_sink = sink;
  tessarch::logging::add_sink(sink);
  tessarch::logging::set_level(spdlog::level::info);
}

}  // namespace

void init_process() {
  // 1. The log upload's HTTP client verifies certificates against the system
  //    trust store; its set-up is called here, before any request.
  httpclient::init_http_client();

  // 2. Settings, then the data directory.
  config::apply_settings();
  make_data_dir(config::get_str(config::DATADIR));

  // 3. The log destination.
  attach_log_file(config::get_str(config::LOG_FILE));
}

bool install_qt_translation() {
  // Owned by the application, which holds only a pointer to it.
  auto translator = std::make_unique<QTranslator>(QCoreApplication::instance());
  const QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  if (!translator->load(QStringLiteral("qtbase_zh_CN"), dir) ||
      !QCoreApplication::installTranslator(translator.get())) {
    tessarch::logging::get("main")->warn("Qt's Chinese texts (qtbase_zh_CN) not found in {}",
                                         dir.toStdString());
    return false;
  }
  translator.release();
  return true;
}

int run_app(int argc, char** argv) {
  try {
    init_process();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  QApplication app(argc, argv);
  install_qt_translation();
  // The service host and the extra trust anchor of the environment, for every
  // request of the run.
  const auto connection = tessarch::ConnectionOptions::from_environment();
  std::unique_ptr<MainWindow> window;
  try {
    window = std::make_unique<MainWindow>(connection);
  } catch (const std::exception& e) {
    // The log is open by now: the failure goes there too, with its trace.
    tessarch::logging::log_failure(*tessarch::logging::get("main"), spdlog::level::err,
                                   "Cannot read the notebook list", e);
    std::cerr << "Cannot read the notebook list: " << e.what() << std::endl;
    return 1;
  }
  window->show();
  app.exec();
  return 0;
}

}  // namespace zettlox
