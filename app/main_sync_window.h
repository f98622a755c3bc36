#pragma once
// The download window: the lines of its jobs and the button "关闭".
//
// GUI thread only. It owns its pool and its current job; the job runs on the
// pool without being owned by it. Made once by the main window and reused:
// its text box is never emptied, so the lines of all jobs follow one another.

#include <QThreadPool>
#include <memory>

#include "app/main_window_util.h"
#include "app/syncer.h"

namespace zettlox {

class SyncWindow : public JobWindow {
 public:
  // The downloads reach the service as `connection` says.
  explicit SyncWindow(const tessarch::ConnectionOptions& connection);
  // Asks the job to stop at once and waits for the pool; the job ends soon
  // after the request, wherever it is (see SyncerWorker::stop).
  ~SyncWindow() override;

  // Refuses with a line of its own while the current job runs; otherwise
  // starts a new job. Returns at once.
  void run();
  // Takes the window off screen; the current job's pass runs on, and the
  // job ends at its next rate-limit wait (SyncerWorker::stop_after_pass).
  void callback_close() override;

  QThreadPool threadpool;
  std::unique_ptr<SyncerWorker> worker;
  const tessarch::ConnectionOptions connection;
};

}  // namespace zettlox
