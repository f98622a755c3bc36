#include "app/main_export_window.h"

#include <algorithm>

#include <QVBoxLayout>

#include "app/format.h"

namespace zettlox {

ExportWindow::ExportWindow(bool export_all,
                           std::optional<std::vector<evernote::edam::Notebook>> notebooks)
    : export_all(export_all),
      notebooks(std::move(notebooks)),
      textbox(new QPlainTextEdit()),
      close_btn(new QPushButton(QStringLiteral("关闭"))) {
  textbox->setReadOnly(true);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(textbox);
  layout->addWidget(close_btn);
  setMinimumWidth(450);
  connect(close_btn, &QPushButton::clicked, this, [this] { callback_close(); });
}

ExportWindow::~ExportWindow() { threadpool.waitForDone(); }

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

void ExportWindow::callback_show_message(const QString& message) {
  textbox->appendPlainText(format_message(message));
}

void ExportWindow::callback_close() { release_native_window(); }

bool ExportWindow::has_running_jobs() const {
  return std::any_of(jobs_.begin(), jobs_.end(), [](const auto& job) { return !job->has_ended(); });
}

}  // namespace zettlox
