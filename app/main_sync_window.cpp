#include "app/main_sync_window.h"

#include "app/format.h"

namespace zettlox {

SyncWindow::SyncWindow(const tessarch::ConnectionOptions& connection_) : connection(connection_) {}

SyncWindow::~SyncWindow() {
  if (worker) worker->stop();
  threadpool.waitForDone();
}

void SyncWindow::run() {
  if (worker && worker->is_running) {
    textbox->appendPlainText(format_message(QStringLiteral("已经在下载，请勿重复点击")));
    return;
  }
  worker = std::make_unique<SyncerWorker>(connection);
  // Marked before the pool picks it up, so a press in between is refused
  // instead of releasing a job about to start.
  worker->is_running = true;
  connect(worker->signals.get(), &WorkerSignals::message, this,
          [this](const QString& message) { callback_show_message(message); });
  threadpool.start(worker.get());
}

void SyncWindow::callback_close() {
  if (worker) worker->stop_after_pass();
  release_native_window();
}

}  // namespace zettlox
