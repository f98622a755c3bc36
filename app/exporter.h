#pragma once
// The export job: writes all notebooks, or the given ones, of the note
// database as ENEX files into the export directory, reporting each step as
// one line through its WorkerSignals.
//
// Threads: made on the GUI thread (so its signals live there), run once on a
// pool thread; the pool must not own it. It opens its own database connection
// on the job thread. Every export job of the process writes into the same
// directory with overwriting, so jobs take turns: a job waits, before its
// first step, until every job that began running earlier has ended.
//
// Record: the export directory keeps the record of the files exports wrote
// (tessarch/export/export_record.h). An export of all notebooks that
// succeeds removes the files an earlier export wrote and it did not write
// again (a notebook renamed, emptied, expunged), and the directories made for
// them once empty; any other export (a selection, a failure, a stop) removes
// nothing and adds what it wrote to the record. A file the user put there, or
// changed after an export wrote it, is never touched.
//
// A notebook whose file cannot be placed (a name the file system refuses) is
// left out alone: in the export of a selection its line "系统错误" stands in
// place of "导出笔记本[{name}]完成"; in the export of all notebooks it shows
// "开始导出笔记本[{name}]" and "系统错误". The export goes on with the next
// notebook and ends with "系统错误" in place of "导出全部完成".
//
// Stop: a stop request (at exit) ends the job before its next note, quietly
// (an INFO record, no line). The file being written is dropped and the file
// of that name from before stays as it was; files already written stay.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "app/job.h"
#include "app/signals.h"
#include "edam/Types_types.h"
#include "tessarch/core/stop_signal.h"

namespace zettlox {

// The application's export directory, the setting OUTPUT_DIR.
std::filesystem::path config_output_dir();

// Grants export jobs their turns one at a time, in the order they ask.
class ExportTurn {
 public:
  // Waits until every earlier turn has ended.
  ExportTurn();
  ~ExportTurn();
  ExportTurn(const ExportTurn&) = delete;
  ExportTurn& operator=(const ExportTurn&) = delete;

 private:
  std::uint64_t ticket_;
};

class ExporterWorker : public StoppableJob<WorkerSignals> {
 public:
  explicit ExporterWorker(std::filesystem::path output = config_output_dir(),
                          bool export_all = false,
                          std::optional<std::vector<evernote::edam::Notebook>> notebooks = {});
  ~ExporterWorker() override;

  // Runs the export of the job's mode; every failure becomes the line
  // "系统错误" and an ERROR record under "exporter".
  void run() override;
  void export_all_notebooks();
  void export_notebooks(const std::optional<std::vector<evernote::edam::Notebook>>& notebooks);

  // Whether run() has returned (false before it started).
  bool has_ended() const { return ended_; }
  std::filesystem::path output;
  bool export_all;
  std::optional<std::vector<evernote::edam::Notebook>> notebooks;

 private:
  void emit_line(const QString& text);
  std::atomic<bool> ended_{false};
};

}  // namespace zettlox
