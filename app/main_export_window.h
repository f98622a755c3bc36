#pragma once
// The export window: the lines of its export jobs and the button "关闭".
//
// GUI thread only. "关闭" takes the window off screen; running jobs go on. It owns its pool and
// every job it started (the pool does not own them); `worker` is the newest. The mode and the
// selection are fixed at construction. Jobs of all windows take turns (see exporter.h), so a job
// started while another export runs waits for it.

#include <QThreadPool>
#include <memory>
#include <optional>
#include <vector>

#include "app/exporter.h"
#include "app/main_window_util.h"
#include "edam/Types_types.h"

namespace zettlox {

class ExportWindow : public JobWindow {
 public:
  explicit ExportWindow(bool export_all = false,
                        std::optional<std::vector<evernote::edam::Notebook>> notebooks = {});
  // Asks the window's jobs to stop and waits for them to end.
  ~ExportWindow() override;

  // Makes and starts a new job with the window's mode and selection; returns
  // at once.
  void run();

  // Whether a job of this window has not ended yet.
  bool has_running_jobs() const;
  // Asks every job of this window to stop (see ExporterWorker::stop).
  void stop_jobs();
  // Off screen for good: the window was replaced; its jobs still finish.
  void retire() { release_native_window(); }

  QThreadPool threadpool;
  ExporterWorker* worker = nullptr;
  const bool export_all;
  const std::optional<std::vector<evernote::edam::Notebook>> notebooks;

 private:
  std::vector<std::unique_ptr<ExporterWorker>> jobs_;
};

}  // namespace zettlox
