#pragma once
// Markdown conversion: every ENEX file below the export directory (OUTPUT_DIR)
// is handed to the external converter `evernote2md`, one child process per
// file, and each output directory's README.md files are then rewritten as
// valid UTF-8.
//
// GUI thread, but for the walk and the re-encoding: the processes' finished
// notifications arrive through the GUI thread's event loop, while the walk of
// the export directory and each finished file's re-encoding (a converter may
// write thousands of README.md files) run on a small pool of the conversion's
// own, whose lines reach the window queued, in order. A file whose earlier conversion still runs,
// re-encoding included (in any Converter of this process), is skipped, so no two converters ever
// write one output directory.

#include <spdlog/logger.h>

#include <QProcess>
#include <QString>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/job.h"
#include "app/main_window_util.h"
#include "app/signals.h"

namespace zettlox {

// The conversion job of one press. Its run() is called directly on the GUI
// thread. It must be owned by a std::shared_ptr: its walk and every process it
// starts keep it alive until they have finished.
class Converter : public Job<WorkerSignals>, public std::enable_shared_from_this<Converter> {
 public:
  Converter();
  ~Converter() override;

  // Walks the export directory off the GUI thread and returns at once; when
  // the walk has ended, shows the "开始处理[...]" lines of the files found and
  // starts one converter process per file, in walk order, on the GUI thread
  // (so every such line of the press comes before any line of a finished
  // file).
  void run() override;
  // The walk has ended and every process started, and the re-encoding of
  // every file, have finished.
  bool done() const;
  // The finished step of `enex`'s conversion: re-encode what the converter
  // left (off the GUI thread; the job's end comes back to it), then report
  // "处理[{name}]完成"; or "转换enex文件错误" when the
  // converter failed, crashed or left no output directory, logged with the
  // exit status or signal and the last lines of the converter's standard
  // error (at most 20 lines and 4 KiB). A README.md that could not be
  // re-encoded has shown its own line, and the file is not reported done.
  void callback_on_finished(const std::filesystem::path& enex, int exit_code,
                            QProcess::ExitStatus exit_status);
  // The converter program could not be started for `enex` (missing, not
  // executable): reported, and logged with the path where it was looked for.
  void callback_on_start_failure(const std::filesystem::path& enex, const QString& program);
  // Rewrites every README.md at any depth below `path` as UTF-8 with LF line
  // ends (valid UTF-8 is kept; other text is read in the encoding its bytes
  // bear out, utf8::as_utf8; a file already so is not written). Any thread. A failure on one file
  // is reported ("转换文件编码错误", an ERROR record naming the README.md and, when given, the ENEX
  // file it was converted from) and the others are still done. True when every one was rewritten.
  bool ensure_utf8_encoding(const std::filesystem::path& path,
                            const std::filesystem::path& enex = {});
  void emit_message(const QString& message);

  // The converter program: `evernote2md` beside the application's own program.
  static QString converter_program();
  // F with its final ".enex" replaced by ".markdown".
  static std::filesystem::path output_directory(const std::filesystem::path& enex);

  // The process of each ENEX file (by full path) until that process has
  // ended and its file been re-encoded.
  std::map<std::filesystem::path, QProcess*> jobs;
  // Set on the GUI thread once the walk has ended and its processes have
  // been prepared (their lines shown; their starts follow).
  bool walked = false;

 private:
  // Prepares the process of each file (its "开始处理[...]" line first) and
  // starts them one after another, one per step of the event loop.
  void start_conversions(const std::vector<std::filesystem::path>& enex_files);
  void start_next_process();
  void start_conversion(const std::filesystem::path& enex);
  // On a re-encoding thread: the re-encoding and the file's last line.
  void finish_conversion(const std::filesystem::path& enex, const std::filesystem::path& out,
                         const std::string& failure);
  void forget_job(const std::filesystem::path& enex);
  static void forget_running(const std::filesystem::path& enex, QProcess* process);

  // The prepared processes not started yet, in walk order.
  std::deque<std::filesystem::path> to_start_;
  // The end of each running converter's standard error, by ENEX file.
  std::map<std::filesystem::path, std::string> error_tails_;
};

// Ends every converter process of this process that still runs (at exit: a
// converter left behind would go on writing into the export directory after
// the application has gone, and race a converter of its next start), and
// waits for the re-encodings, which stop at their next file. Their output
// directories stay incomplete until the next conversion; nothing is reported
// for them beyond an INFO record each.
void end_conversions();

// The window that shows the conversion's lines (a job window: text box and
// "关闭"). Made once by the main window; each run() starts a new Converter.
// Closing it neither stops nor waits for running conversions.
class ConvertWindow : public JobWindow {
 public:
  void run();

  std::shared_ptr<Converter> worker;
};

}  // namespace zettlox
