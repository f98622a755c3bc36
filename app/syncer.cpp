#include "app/syncer.h"

#include <chrono>
#include <cstdint>

#include "app/config.h"
#include "edam/Errors_types.h"
#include "tessarch/client/cli_app_auth.h"
#include "tessarch/core/cli_app_util.h"
#include "tessarch/core/config_defaults.h"
#include "tessarch/core/logging.h"
#include "tessarch/storage/cli_app_storage.h"
#include "tessarch/sync/note_synchronizer.h"

namespace zettlox {

SyncerWorker::SyncerWorker(tessarch::ConnectionOptions connection_)
    : StoppableJob(tessarch::logging::get("syncer")), connection(std::move(connection_)) {}

SyncerWorker::~SyncerWorker() = default;

void SyncerWorker::stop_after_pass() { end_waits_.request_stop(); }

void SyncerWorker::stop() {
  end_waits_.request_stop();
  StoppableJob::stop();
}

void SyncerWorker::emit_line(const char* text) { Q_EMIT signals->message(QString::fromUtf8(text)); }

void SyncerWorker::run() {
  is_running = true;
  try {
    tessarch::StopScope scope(stop_signal);
    run_passes();
  } catch (...) {
    // A failure while a failure was being handled: nothing more to report.
  }
  // Last access to this object on the job thread: the window may release it
  // once it sees the flag cleared.
  is_running = false;
}

void SyncerWorker::run_passes() {
  using evernote::edam::EDAMErrorCode;
  using evernote::edam::EDAMSystemException;
  using tessarch::logging::log_failure;
  auto error = [this](const std::exception& e) {
    log_failure(*logger, spdlog::level::err, e.what(), e);
  };

  for (;;) {
    if (stop_signal->stop_requested()) return;
    emit_line("开始准备");
    std::int64_t sleep_sec = 0;
    try {
      // The engine's progress display then goes to a discarded sink.
      tessarch::RunContext context(true, true);
      const auto& settings = tessarch::config_defaults();
      const auto database = settings.get_str(config::DATABASE_NAME);
      const auto retry_count = static_cast<int>(settings.get_int("NETWORK_ERROR_RETRY_COUNT"));
      const auto chunk_size = static_cast<int>(settings.get_int("SYNC_CHUNK_MAX_RESULTS"));
      const auto workers = static_cast<int>(settings.get_int("SYNC_MAX_DOWNLOAD_WORKERS"));
      const auto memory_limit = settings.get_int("SYNC_DOWNLOAD_CACHE_MEMORY_LIMIT");

      auto storage = tessarch::get_storage(database);
      // The download is the one job that may reset a database of version 0.
      tessarch::raise_on_old_database_version(storage, tessarch::VersionZero::reset);
      const auto backend = storage.config().get_config_value("backend");
      const auto token = storage.config().get_config_value("auth_token");
      auto client = tessarch::get_sync_client(token, backend, retry_count, chunk_size, connection);
      tessarch::NoteSynchronizer synchronizer(client, storage, workers, memory_limit);
      emit_line("开始同步");
      synchronizer.sync();
      emit_line("同步完成");
      return;
    } catch (const tessarch::OperationStopped&) {
      logger->info("Download stopped on request");
      return;
    } catch (const tessarch::WrongAuthUserError& e) {
      error(e);
      emit_line("账户错误，请重新登陆后重试");
      return;
    } catch (const tessarch::ProgramTerminatedError& e) {
      error(e);
      emit_line("账户错误，请重新登陆后重试");
      return;
    } catch (const EDAMSystemException& e) {
      if (!e.__isset.errorCode || e.errorCode != EDAMErrorCode::RATE_LIMIT_REACHED) {
        error(e);
        emit_line("服务器端错误");
        return;
      }
      // A rate limit without a duration waits as for a duration of 0.
      const std::int64_t duration = e.__isset.rateLimitDuration ? e.rateLimitDuration : 0;
      sleep_sec = std::max<std::int64_t>(duration, 0) + 1;
      logger->info("Reach ratelimit, sleep {} and continue", sleep_sec);
      Q_EMIT signals->message(QStringLiteral("触发限速, 休眠%1秒后自动重试").arg(sleep_sec));
    } catch (const tessarch::NotesNotDownloadedError& e) {
      // The rest is stored; the count comes first, then the line of the kind
      // of the first note's failure.
      error(e);
      Q_EMIT signals->message(QStringLiteral("%1 条笔记未能下载，下次下载时会重试").arg(e.count));
      emit_line(tessarch::failed_with<EDAMSystemException>(e.first_failure) ? "服务器端错误"
                                                                            : "系统错误");
      return;
    } catch (const std::exception& e) {
      error(e);
      emit_line("系统错误");
      return;
    } catch (...) {
      tessarch::logging::log_current_failure(*logger, spdlog::level::err, "Unknown failure");
      emit_line("系统错误");
      return;
    }

    // One second at a time, as the wait is shown; a stop request, of either
    // kind and also one made during the pass, ends it at once.
    for (std::int64_t i = 0; i < sleep_sec; ++i) {
      if (!end_waits_.sleep_for(std::chrono::seconds(1))) return;
    }
  }
}

}  // namespace zettlox
