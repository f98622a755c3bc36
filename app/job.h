#pragma once
// What the application's jobs share: a QRunnable that its window owns (never
// the pool: setAutoDelete(false)), its logger, and its signal carrier, made
// with the job on the GUI thread so that emissions from a pool thread arrive
// queued there, in order. A job run on a pool thread adds a stop request,
// which it makes current on its thread (tessarch::StopScope), where the
// engine sees it.

#include <spdlog/logger.h>

#include <QRunnable>
#include <memory>
#include <utility>

#include "tessarch/core/stop_signal.h"

namespace zettlox {

template <typename Signals>
class Job : public QRunnable {
 public:
  std::shared_ptr<spdlog::logger> logger;
  // The job's outcome carrier; the window connects to it.
  std::unique_ptr<Signals> signals;

 protected:
  explicit Job(std::shared_ptr<spdlog::logger> job_logger)
      : logger(std::move(job_logger)), signals(std::make_unique<Signals>()) {
    setAutoDelete(false);
  }
};

template <typename Signals>
class StoppableJob : public Job<Signals> {
 public:
  // Sets the stop request; any thread. The job ends soon after, wherever it
  // is; a job not yet started ends at once.
  virtual void stop() { stop_signal->request_stop(); }

  const std::shared_ptr<tessarch::StopSignal> stop_signal =
      std::make_shared<tessarch::StopSignal>();

 protected:
  using Job<Signals>::Job;
};

}  // namespace zettlox
