/*
 * Keeps every export job a window starts, so no job outlives its window or its pool. run frees the
 * ended jobs other than the newest. It then makes a job from the window's fixed mode and
 * selection, routes the job's lines to the text box and starts it. The destructor stops every job
 * and waits.
 */
#include "app/main_export_window.h"

#include <algorithm>

namespace zettlox {

ExportWindow::ExportWindow(bool all, std::optional<std::vector<evernote::edam::Notebook>> ticked)
    : export_all(all), notebooks(std::move(ticked)) {}

ExportWindow::~ExportWindow() {
  stop_jobs();
  threadpool.waitForDone();
}

void ExportWindow::stop_jobs() {
  for (const auto& job : jobs_) job->stop();
}

void ExportWindow::run() {
  // Ended jobs are released; their lines have been queued already.
  std::erase_if(jobs_, [this](const auto& job) { return job->has_ended() && job.get() != worker; });
  auto job = std::make_unique<ExporterWorker>(config_output_dir(), export_all, notebooks);
  connect(job->signals.get(), &WorkerSignals::message, this,
          [this](const QString& message) { callback_show_message(message); });
  worker = job.get();
  jobs_.push_back(std::move(job));
  threadpool.start(worker);
}

bool ExportWindow::has_running_jobs() const {
  return std::any_of(jobs_.begin(), jobs_.end(), [](const auto& job) { return !job->has_ended(); });
}

}  // namespace zettlox
