#pragma once
// The download job: runs the engine's sync run on a pool thread, reports each
// stage as one line through its WorkerSignals, and on the service's rate
// limit waits the named time and starts the whole run again.
//
// Threads: made on the GUI thread (so its signals live there), run once on a
// pool thread. The pool must not own it (setAutoDelete(false)): the window
// keeps it, reads `is_running` and calls `stop` from the GUI thread. Each
// pass opens its own database connection and sync client on the job thread.
//
// Two requests end it. stop_after_pass() (the window's "关闭") lets a pass in
// progress run to its end, its lines included, and ends the job at the next
// rate-limit wait, without waiting. stop() (the program's exit) ends it
// wherever it is: the job's StopSignal is current on its thread (and goes with the
// download tasks), so it ends a rate-limit wait, a retry pause, a service
// call in flight and the downloads not yet started; the pass then ends as an
// interrupted run (what was stored stays), quietly: an INFO record and no
// line.

#include <atomic>

#include "app/job.h"
#include "app/signals.h"
#include "tessarch/client/connection_options.h"
#include "tessarch/core/stop_signal.h"

namespace zettlox {

class SyncerWorker : public StoppableJob<WorkerSignals> {
 public:
  // Each pass reaches the service as `connection` says.
  explicit SyncerWorker(tessarch::ConnectionOptions connection);
  ~SyncerWorker() override;

  // The job ends at its next rate-limit wait, or at once when it waits now;
  // a pass in progress runs to its end. Any thread.
  void stop_after_pass();
  // The job ends soon after (within about a second of a service call in
  // flight) wherever it is. Any thread.
  void stop() override;
  void run() override;

  // Set from the start of the job until it ends, by whichever path.
  std::atomic<bool> is_running{false};
  const tessarch::ConnectionOptions connection;

 private:
  void run_passes();

  // The request of either: it ends the rate-limit waits only.
  tessarch::StopSignal end_waits_;
  void emit_line(const char* text);
};

}  // namespace zettlox
