#include "app/exporter.h"

#include <condition_variable>
#include <mutex>

#include "app/config.h"
#include "tessarch/core/cli_app_util.h"
#include "tessarch/core/logging.h"
#include "tessarch/export/export_record.h"
#include "tessarch/export/note_exporter.h"
#include "tessarch/storage/cli_app_storage.h"

namespace zettlox {
namespace {

struct TurnState {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t next_ticket = 0;
  std::uint64_t serving = 0;
};

TurnState& turns() {
  static TurnState state;
  return state;
}

tessarch::NoteExporter make_exporter(const std::filesystem::path& output) {
  return tessarch::NoteExporter({
      .storage = tessarch::get_storage(config::get_str(config::DATABASE_NAME)),
      .target_dir = output,
      .single_notes = false,
      .export_trash = false,
      .no_export_date = true,
      .overwrite = true,
  });
}

}  // namespace

std::filesystem::path config_output_dir() { return config::get_str(config::OUTPUT_DIR); }

ExportTurn::ExportTurn() {
  auto& state = turns();
  std::unique_lock lock(state.mutex);
  ticket_ = state.next_ticket++;
  state.changed.wait(lock, [&] { return state.serving == ticket_; });
}

ExportTurn::~ExportTurn() {
  auto& state = turns();
  {
    std::lock_guard lock(state.mutex);
    ++state.serving;
  }
  state.changed.notify_all();
}

ExporterWorker::ExporterWorker(std::filesystem::path output_dir, bool all,
                               std::optional<std::vector<evernote::edam::Notebook>> ticked)
    : StoppableJob(tessarch::logging::get("exporter")),
      output(std::move(output_dir)),
      export_all(all),
      notebooks(std::move(ticked)) {}

ExporterWorker::~ExporterWorker() = default;

void ExporterWorker::emit_line(const QString& text) { Q_EMIT signals->message(text); }

void ExporterWorker::run() {
  {
    tessarch::StopScope scope(stop_signal);
    ExportTurn turn;
    try {
      stop_signal->throw_if_stopped();
      if (export_all) {
        export_all_notebooks();
      } else {
        export_notebooks(notebooks);
      }
    } catch (const tessarch::OperationStopped&) {
      logger->info("Export stopped on request");
    } catch (const std::exception& e) {
      emit_line(QStringLiteral("系统错误"));
      tessarch::logging::log_failure(*logger, spdlog::level::err, e.what(), e);
    } catch (...) {
      emit_line(QStringLiteral("系统错误"));
      tessarch::logging::log_current_failure(*logger, spdlog::level::err, "Unknown failure");
    }
  }
  // Last access on the job thread: the window may release the job after this.
  ended_ = true;
}

namespace {

// Runs `export_` and then keeps the record of what it wrote: after a success
// of an export of everything, the files and directories an earlier export
// wrote and this one did not are removed; otherwise what was written is only
// added to the record.
template <typename Export>
void export_recorded(tessarch::NoteExporter& exporter, const std::filesystem::path& output,
                     bool everything, Export export_) {
  tessarch::ExportRecord record(output);
  try {
    export_();
  } catch (...) {
    record.add(exporter.written_files, exporter.safe_paths.created_dirs);
    throw;
  }
  if (everything) {
    record.replace_with(exporter.written_files, exporter.safe_paths.created_dirs);
  } else {
    record.add(exporter.written_files, exporter.safe_paths.created_dirs);
  }
}

}  // namespace

void ExporterWorker::export_all_notebooks() {
  // The exporter's progress display then goes to a discarded sink.
  tessarch::RunContext context(true, true);
  auto exporter = make_exporter(output);
  const auto note_count = exporter.storage.notes().get_notes_count();
  emit_line(QStringLiteral("开始导出所有笔记本, 笔记总数: %1").arg(note_count));
  // A notebook that cannot be written is named, and the export goes on.
  exporter.on_notebook_failed = [this](const evernote::edam::Notebook& notebook,
                                       const std::exception&) {
    emit_line(QStringLiteral("开始导出笔记本[%1]").arg(QString::fromStdString(notebook.name)));
    emit_line(QStringLiteral("系统错误"));
  };
  export_recorded(exporter, output, true, [&] { exporter.export_notebooks(); });
  emit_line(QStringLiteral("导出全部完成"));
}

void ExporterWorker::export_notebooks(
    const std::optional<std::vector<evernote::edam::Notebook>>& ticked) {
  if (!ticked || ticked->empty()) {
    emit_line(QStringLiteral("请选择至少一个笔记本"));
    return;
  }
  auto exporter = make_exporter(output);
  emit_line(QStringLiteral("开始导出指定笔记本"));
  // A notebook that cannot be written shows "系统错误" in place of its last
  // line, and the export goes on with the next.
  exporter.on_notebook_failed = [this](const evernote::edam::Notebook&, const std::exception&) {
    emit_line(QStringLiteral("系统错误"));
  };
  export_recorded(exporter, output, false, [&] {
    for (const auto& notebook : *ticked) {
      const auto name = QString::fromStdString(notebook.name);
      emit_line(QStringLiteral("开始导出笔记本[%1]").arg(name));
      const auto note_count = exporter.storage.notebooks().get_notebook_notes_count(notebook.guid);
      emit_line(QStringLiteral("该笔记本包含的笔记数量: %1").arg(note_count));
      const auto failed_before = exporter.failed_notebooks;
      exporter._export_notes(notebook);
      if (exporter.failed_notebooks == failed_before) {
        emit_line(QStringLiteral("导出笔记本[%1]完成").arg(name));
      }
    }
    // Notes or notebooks left out: that is no success.
    exporter.raise_on_left_out_notes();
  });
  emit_line(QStringLiteral("导出全部完成"));
}

}  // namespace zettlox
