// The Markdown conversion against the stand-in converter: the walk below the
// export directory, the processes and their arguments, the finished steps and
// the re-encoding of README.md files, and the window's lines.

#include "app/converter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/utf8_text.h"
#include "tessarch/core/config_defaults.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using zettlox::Converter;
using zettlox::ConvertWindow;

namespace {

constexpr int kWaitMs = 15000;
const QString kConvertError = QStringLiteral("转换enex文件错误");
// "# 笔记标题" in UTF-8, then 内 cut short to its first two bytes, and a line end.
constexpr std::string_view kCutUtf8 =
    "# \xE7\xAC\x94\xE8\xAE\xB0\xE6\xA0\x87\xE9\xA2\x98\xE5\x86\n";

void write_file(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << data;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path installed_converter() {
  return fs::path(QCoreApplication::applicationDirPath().toStdString()) / "evernote2md";
}

void install_converter() {
  fs::copy_file(FAKE_CONVERTER, installed_converter(), fs::copy_options::overwrite_existing);
  fs::permissions(installed_converter(), fs::perms::owner_all, fs::perm_options::add);
}

void remove_converter() { fs::remove(installed_converter()); }

// The window's lines without their time prefix, which each must carry.
QStringList shown_lines(const ConvertWindow& window) {
  static const QRegularExpression prefix(
      QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d -> "));
  QStringList lines;
  const QString text = window.textbox->toPlainText();
  if (text.isEmpty()) return lines;
  for (QString line : text.split(QLatin1Char('\n'))) {
    auto m = prefix.match(line);
    if (!m.hasMatch()) return {QStringLiteral("line without time prefix: ") + line};
    lines << line.mid(m.capturedLength());
  }
  return lines;
}

int count_done(const ConvertWindow& window) {
  int n = 0;
  for (const QString& line : shown_lines(window)) n += line.endsWith(QStringLiteral("]完成"));
  return n;
}

QString started(const char* name) {
  return QStringLiteral("开始处理[%1]").arg(QString::fromUtf8(name));
}
QString done(const char* name) {
  return QStringLiteral("处理[%1]完成").arg(QString::fromUtf8(name));
}

// What the stand-in writes, after re-encoding.
std::string repaired_readme(const fs::path& enex) {
  return "# " + enex.string() + "\n" + "valid \xE4\xB8\xAD\xE6\x96\x87\n" +
         "bad \xEF\xBF\xBD here, cut \xEF\xBF\xBD there\n" + "old mac line\nlast line";
}

// Presses and returns as soon as the press's walk has ended and its
// processes have started, before the event loop can see any of them end.
void press(ConvertWindow& window) {
  window.run();
  QElapsedTimer waited;
  waited.start();
  while (!window.worker->walked && waited.elapsed() < kWaitMs) QCoreApplication::processEvents();
}

std::multiset<std::string> recorded_runs(const fs::path& record) {
  std::multiset<std::string> runs;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) runs.insert(line);
  return runs;
}

std::string run_line(const fs::path& enex, const fs::path& out) {
  return "--folders\t" + enex.string() + "\t" + out.string();
}

}  // namespace

class ConverterTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<testsupport::TempDir> tmp_;
  fs::path out_;
  fs::path record_;

 private Q_SLOTS:
  void init() {
    tmp_ = std::make_unique<testsupport::TempDir>();
    out_ = tmp_->path() / "output";
    record_ = tmp_->path() / "runs.txt";
    tessarch::config_defaults().set("OUTPUT_DIR", out_.string());
    qputenv("FAKE_CONVERTER_RECORD", QByteArray::fromStdString(record_.string()));
    install_converter();
  }
  void cleanup() {
    remove_converter();
    tmp_.reset();
  }

  // Several files, two of one name in different stack directories, one
  // directly in the export directory, one whose converter fails, one whose
  // converter crashes and one whose converter reads its input and writes much
  // output. The stand-ins end in another order than they start; the two that
  // fail are reported as failed, not as done.
  void converts_every_enex_file_below_the_export_directory() {
    write_file(out_ / "Notes.enex", "delay-ms 600\n");
    write_file(out_ / "Work" / "Notes.enex", "delay-ms 0\n");
    write_file(out_ / "Home" / "Notes.enex", "delay-ms 300\nread-input\nchatter\n");
    write_file(out_ / "Work" / "Broken.enex", "fail\n");
    write_file(out_ / "Work" / "Crash.enex", "crash\n");
    write_file(out_ / "Work" / "Upper.ENEX", "");      // letter case differs
    write_file(out_ / "Work" / "Notes.enex.txt", "");  // does not end in .enex
    fs::create_directories(out_ / "Folder.enex");      // a directory, not a file

    ConvertWindow window;
    window.run();
    QTRY_VERIFY_WITH_TIMEOUT(window.worker->done(), kWaitMs);

    // Every start line comes before any line of a finished file.
    const QStringList lines = shown_lines(window);
    QCOMPARE(lines.size(), 10);
    const QStringList first = lines.mid(0, 5);
    QCOMPARE(first.count(started("Notes.enex")), 3);
    QCOMPARE(first.count(started("Broken.enex")), 1);
    QCOMPARE(first.count(started("Crash.enex")), 1);
    QCOMPARE(lines.count(done("Notes.enex")), 3);
    QCOMPARE(lines.count(kConvertError), 2);
    QCOMPARE(count_done(window), 3);

    std::multiset<std::string> expected_runs;
    for (const char* rel : {"Notes.enex", "Work/Notes.enex", "Home/Notes.enex", "Work/Broken.enex",
                            "Work/Crash.enex"}) {
      fs::path enex = out_ / rel;
      fs::path md = enex;
      md.replace_extension(".markdown");
      expected_runs.insert(run_line(enex, md));
    }
    QCOMPARE(recorded_runs(record_), expected_runs);

    // Each output directory lies beside its own ENEX file and was re-encoded
    // by its own finished step, at every depth.
    for (const char* rel : {"Notes", "Work/Notes", "Home/Notes"}) {
      const fs::path enex = out_ / (std::string(rel) + ".enex");
      const fs::path md = out_ / (std::string(rel) + ".markdown");
      QCOMPARE(read_file(md / "README.md"), repaired_readme(enex));
      QCOMPARE(read_file(md / "notes" / "README.md"), repaired_readme(enex));
    }
    QVERIFY(!fs::exists(out_ / "Work" / "Broken.markdown"));
  }

  // A press that finds a file still being converted skips it; the earlier
  // job lives on, and its lines still arrive, after the window made a new one.
  void skips_a_file_whose_conversion_still_runs() {
    write_file(out_ / "Slow.enex", "delay-ms 3000\n");
    write_file(out_ / "Fast.enex", "delay-ms 500\n");
    ConvertWindow window;

    press(window);
    QCOMPARE(shown_lines(window).size(), 2);
    std::weak_ptr<Converter> first = window.worker;

    window.textbox->clear();
    press(window);  // both still run
    QCOMPARE(shown_lines(window), QStringList());

    QTRY_COMPARE_WITH_TIMEOUT(shown_lines(window).count(done("Fast.enex")), 1, kWaitMs);
    QVERIFY(!first.expired());
    window.textbox->clear();
    press(window);  // only Fast has ended
    QCOMPARE(shown_lines(window), QStringList{started("Fast.enex")});

    QTRY_COMPARE_WITH_TIMEOUT(shown_lines(window).count(done("Slow.enex")), 1, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(shown_lines(window).count(done("Fast.enex")), 1, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(first.expired(), kWaitMs);  // released after its last process

    window.textbox->clear();
    press(window);  // nothing runs any more
    QCOMPARE(shown_lines(window).size(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(count_done(window), 2, kWaitMs);

    auto runs = recorded_runs(record_);
    QCOMPARE(runs.count(run_line(out_ / "Slow.enex", out_ / "Slow.markdown")), 2u);
    QCOMPARE(runs.count(run_line(out_ / "Fast.enex", out_ / "Fast.markdown")), 3u);
  }

  // At exit the conversions still running are ended at once, without their
  // finished step; a later conversion starts the file again.
  void end_conversions_ends_the_running_ones_without_their_finished_step() {
    write_file(out_ / "Slow.enex", "delay-ms 60000\n");
    ConvertWindow window;
    press(window);
    QCOMPARE(shown_lines(window), QStringList{started("Slow.enex")});
    std::weak_ptr<Converter> job = window.worker;
    // Only its process keeps the job alive now.
    window.worker.reset();
    // The converter has started.
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(record_), kWaitMs);

    testsupport::LogCapture log(spdlog::level::info);
    QElapsedTimer timer;
    timer.start();
    zettlox::end_conversions();
    QVERIFY(timer.elapsed() < 10000);  // not the converter's minute
    QVERIFY(log.contains("INFO:converter:Conversion of Slow.enex ended at exit"));
    QTest::qWait(200);
    QCOMPARE(shown_lines(window), QStringList{started("Slow.enex")});
    QVERIFY(!fs::exists(out_ / "Slow.markdown" / "README.md"));
    QTRY_VERIFY_WITH_TIMEOUT(job.expired(), kWaitMs);

    window.textbox->clear();
    press(window);  // no longer counted as running
    QCOMPARE(shown_lines(window), QStringList{started("Slow.enex")});
    zettlox::end_conversions();
  }

  // A converter that fails, crashes or leaves nothing behind is reported for
  // its own file, with the reason in the log; the file next to it is done.
  void failed_conversion_is_reported_not_done_data() {
    QTest::addColumn<QString>("steering");
    QTest::addColumn<QString>("logged");
    QTest::addColumn<bool>("has_output");
    QTest::newRow("exit status 3") << "fail"
                                   << "the converter ended with exit status 3" << false;
    QTest::newRow("killed by a signal") << "killed"
                                        << "the converter was killed by signal 9" << false;
    QTest::newRow("crash") << "crash"
                           << "the converter was killed by signal 6" << false;
    QTest::newRow("no output directory") << "no-output"
                                         << "the converter left no output directory " << false;
    QTest::newRow("exit status 3 after writing its output")
        << "fail-after-output"
        << "the converter ended with exit status 3" << true;
  }
  void failed_conversion_is_reported_not_done() {
    QFETCH(QString, steering);
    QFETCH(QString, logged);
    QFETCH(bool, has_output);
    const fs::path bad = out_ / "Work" / "Bad.enex";
    write_file(bad, "delay-ms 100\n" + steering.toStdString() + "\n");
    write_file(out_ / "Good.enex", "");
    testsupport::LogCapture log;
    ConvertWindow window;
    window.run();

    QTRY_COMPARE_WITH_TIMEOUT(shown_lines(window).size(), 4, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(window.worker->done(), kWaitMs);
    const QStringList lines = shown_lines(window);
    QCOMPARE(lines.count(started("Bad.enex")), 1);
    QCOMPARE(lines.count(kConvertError), 1);
    QCOMPARE(lines.count(done("Bad.enex")), 0);
    QCOMPARE(lines.count(done("Good.enex")), 1);
    QCOMPARE(lines.size(), 4);

    const std::string expected =
        "ERROR:converter:Converting " + bad.string() + " failed: " + logged.toStdString();
    QCOMPARE(log.records().size(), 1u);
    QVERIFY2(log.records()[0].rfind(expected, 0) == 0, log.records()[0].c_str());
    // What the converter left is still re-encoded.
    const fs::path md = out_ / "Work" / "Bad.markdown";
    QCOMPARE(fs::exists(md), has_output);
    if (has_output) QCOMPARE(read_file(md / "notes" / "README.md"), repaired_readme(bad));
  }

  // The end of a failing converter's standard error goes into its record:
  // its last 20 lines, of at most 4 KiB (the first line kept then may be a
  // part of a line).
  void failed_conversion_record_holds_the_error_output_data() {
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("first_whole");
    QTest::addColumn<bool>("part_before");
    QTest::newRow("a few lines") << 3 << 12 << 1 << false;
    QTest::newRow("more than 20 lines") << 30 << 20 << 11 << false;
    QTest::newRow("more than 4 KiB") << 10 << 1000 << 7 << true;
  }
  void failed_conversion_record_holds_the_error_output() {
    QFETCH(int, count);
    QFETCH(int, length);
    QFETCH(int, first_whole);
    QFETCH(bool, part_before);
    const fs::path bad = out_ / "Bad.enex";
    write_file(bad,
               "complain " + std::to_string(count) + " " + std::to_string(length) + "\nfail\n");
    testsupport::LogCapture log;
    ConvertWindow window;
    window.run();
    QTRY_VERIFY_WITH_TIMEOUT(window.worker->done(), kWaitMs);
    QCOMPARE(shown_lines(window), (QStringList{started("Bad.enex"), kConvertError}));

    QCOMPARE(log.records().size(), 1u);
    const std::string record = log.records()[0];
    const std::string header = "ERROR:converter:Converting " + bad.string() +
                               " failed: the converter ended with exit status 3, with this "
                               "error output:\n";
    QVERIFY2(record.rfind(header, 0) == 0, record.c_str());
    const std::string output = record.substr(header.size());
    std::string whole;
    for (int i = first_whole; i <= count; ++i) {
      std::string line = "complaint " + std::to_string(i) + " ";
      line.resize(std::max<std::size_t>(static_cast<std::size_t>(length), line.size()), 'x');
      whole += (whole.empty() ? "" : "\n") + line;
    }
    QVERIFY2(output.ends_with(whole), output.c_str());
    QVERIFY(output.size() <= 4096);
    if (part_before) {
      QVERIFY(output.size() > whole.size() + 1);
      QCOMPARE(output[output.size() - whole.size() - 1], '\n');
      QVERIFY(output.find("complaint") == output.size() - whole.size());
    } else {
      QCOMPARE(output, whole);
    }
  }

  // A converter that cannot be started is reported for every file, with the
  // path where it was looked for in the log; the output directory is left
  // alone, and a later press tries again.
  void converter_that_cannot_start_is_reported_for_each_file_data() {
    QTest::addColumn<bool>("installed");
    QTest::newRow("missing") << false;
    QTest::newRow("not executable") << true;
  }
  void converter_that_cannot_start_is_reported_for_each_file() {
    QFETCH(bool, installed);
    remove_converter();
    if (installed) {
      fs::copy_file(FAKE_CONVERTER, installed_converter());
      fs::permissions(installed_converter(), fs::perms::owner_read | fs::perms::owner_write);
    }
    write_file(out_ / "Notes.enex", "");
    write_file(out_ / "Work" / "Other.enex", "");
    const std::string old_readme = "kept\r\nas is \xFF";
    write_file(out_ / "Notes.markdown" / "README.md", old_readme);

    ConvertWindow window;
    for (int press = 0; press < 2; ++press) {
      testsupport::LogCapture log;
      window.textbox->clear();
      window.run();
      QTRY_VERIFY_WITH_TIMEOUT(window.worker->done(), kWaitMs);
      QTest::qWait(200);
      const QStringList lines = shown_lines(window);
      QCOMPARE(lines.size(), 4);
      QCOMPARE(lines.count(started("Notes.enex")), 1);
      QCOMPARE(lines.count(started("Other.enex")), 1);
      QCOMPARE(lines.count(kConvertError), 2);
      QCOMPARE(count_done(window), 0);

      const auto records = log.records();
      QCOMPARE(records.size(), 2u);
      for (const auto& enex : {out_ / "Notes.enex", out_ / "Work" / "Other.enex"}) {
        const std::string expected = "ERROR:converter:Cannot start the converter " +
                                     installed_converter().string() + " for " + enex.string() +
                                     ": ";
        QVERIFY2(
            std::count_if(records.begin(), records.end(),
                          [&](const std::string& r) { return r.rfind(expected, 0) == 0; }) == 1,
            log.text().c_str());
      }
    }
    QCOMPARE(read_file(out_ / "Notes.markdown" / "README.md"), old_readme);
    QVERIFY(!fs::exists(record_));
  }

  void nothing_to_convert_data() {
    QTest::addColumn<bool>("make_dir");
    QTest::newRow("no export directory") << false;
    QTest::newRow("export directory without ENEX files") << true;
  }
  void nothing_to_convert() {
    QFETCH(bool, make_dir);
    if (make_dir) write_file(out_ / "Work" / "notes.txt", "x");
    ConvertWindow window;
    window.run();
    QTRY_VERIFY_WITH_TIMEOUT(window.worker->done(), kWaitMs);
    QTest::qWait(100);
    QCOMPARE(window.textbox->toPlainText(), QString());
    QVERIFY(!fs::exists(record_));
  }

  // A file whose path cannot be handed to the converter is reported, and the
  // walk goes on with the other files.
  void start_failure_is_reported_and_the_walk_goes_on() {
    write_file(out_ / "bad\xFFname.enex", "");
    write_file(out_ / "Good.enex", "");
    testsupport::LogCapture log;
    ConvertWindow window;
    window.run();
    QTRY_COMPARE_WITH_TIMEOUT(shown_lines(window).count(done("Good.enex")), 1, kWaitMs);
    const QStringList lines = shown_lines(window);
    QCOMPARE(lines.count(QStringLiteral("转换enex文件错误")), 1);
    QCOMPARE(lines.count(started("Good.enex")), 1);
    QCOMPARE(lines.size(), 4);  // the bad file's start line, its error, Good's two lines
    QCOMPARE(recorded_runs(record_).size(), 1u);
    bool logged = false;
    for (const auto& r : log.records()) {
      logged |= r.rfind("ERROR:converter:", 0) == 0 && r.find('\n') != std::string::npos;
    }
    QVERIFY(logged);
  }

  void ensure_utf8_encoding_rewrites_readme_files_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");
    const QByteArray fffd("\xEF\xBF\xBD");
    QTest::newRow("valid text unchanged")
        << QByteArray("# \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80\n")
        << QByteArray("# \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80\n");
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("byte-order mark kept")
        << QByteArray("\xEF\xBB\xBFx") << QByteArray("\xEF\xBB\xBFx");
    QTest::newRow("CR LF, CR and LF become LF")
        << QByteArray("a\r\nb\rc\nd\r\r\ne\r") << QByteArray("a\nb\nc\nd\n\ne\n");
    QTest::newRow("stray continuation byte") << QByteArray("a\x80z") << "a" + fffd + "z";
    QTest::newRow("invalid lead byte") << QByteArray("\xFF\xFE") << fffd + fffd;
    // Each of these holds a byte that is not GB18030 either (0xFF, or a
    // lead byte cut short at the end).
    QTest::newRow("sequence cut short inside") << QByteArray("\xE4\xB8z\xFF") << fffd + "z" + fffd;
    QTest::newRow("sequence cut short at end") << QByteArray("a\xF0\x9F\x98") << "a" + fffd;
    QTest::newRow("overlong form") << QByteArray("\xC0\xAF\xFF") << fffd + fffd + fffd;
    QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << fffd + fffd + fffd;
    QTest::newRow("above U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << fffd + fffd + fffd + fffd;
    QTest::newRow("invalid bytes and CR LF") << QByteArray("x\xFF\r\ny") << "x" + fffd + "\ny";
    // Not UTF-8 but GB18030 as a whole: converted from it (笔记标题, U+1F600).
    QTest::newRow("GB18030")
        << QByteArray("# \xB1\xCA\xBC\xC7\xB1\xEA\xCC\xE2\r\n\x94\x39\xFC\x36")
        << QByteArray("# \xE7\xAC\x94\xE8\xAE\xB0\xE6\xA0\x87\xE9\xA2\x98\n\xF0\x9F\x98\x80");
    // One GB18030 character and as many valid as invalid UTF-8 sequences:
    // too little to tell, so UTF-8's own repair.
    QTest::newRow("too short to tell: repaired as UTF-8")
        << QByteArray("\xB1\xCA\xB1") << fffd + "\xCA\xB1";
    // UTF-8 "# 笔记标题" and the first two bytes of 内: the whole reads as
    // GB18030 too (cut_character_row_reads_as_gb18030), yet it is UTF-8.
    QTest::newRow("UTF-8 with a character cut short")
        << QByteArray(kCutUtf8.data(), static_cast<qsizetype>(kCutUtf8.size()))
        << "# \xE7\xAC\x94\xE8\xAE\xB0\xE6\xA0\x87\xE9\xA2\x98" + fffd + "\n";
    QTest::newRow("pure UTF-8 that reads as GB18030 too: unchanged")
        << QByteArray("\xE7\xAC\x94\xE8\xAE\xB0\xE6\xA0\x87\xE9\xA2\x98")
        << QByteArray("\xE7\xAC\x94\xE8\xAE\xB0\xE6\xA0\x87\xE9\xA2\x98");
    QTest::newRow("pure GBK")  // # 笔记标题, 内容
        << QByteArray("# \xB1\xCA\xBC\xC7\xB1\xEA\xCC\xE2\r\n\xC4\xDA\xC8\xDD")
        << QByteArray(
               "# \xE7\xAC\x94\xE8\xAE\xB0\xE6\xA0\x87\xE9\xA2\x98\n"
               "\xE5\x86\x85\xE5\xAE\xB9");
    QTest::newRow("GBK with cp936's euro sign 0x80")  // 价格€
        << QByteArray("\xBC\xDB\xB8\xF1\x80") << QByteArray("\xE4\xBB\xB7\xE6\xA0\xBC\xE2\x82\xAC");
    QTest::newRow("GBK with a stray 0xFF")  // 笔记, 0xFF, 标题
        << QByteArray("\xB1\xCA\xBC\xC7\xFF\xB1\xEA\xCC\xE2")
        << "\xE7\xAC\x94\xE8\xAE\xB0" + fffd + "\xE6\xA0\x87\xE9\xA2\x98";
    QTest::newRow("cp1252 keeps its letters") << QByteArray(
                                                     "Cr\xE8me br\xFBl\xE9"
                                                     "e")
                                              << QByteArray(
                                                     "Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
                                                     "e");
    QTest::newRow("Latin-1 as cp1252")
        << QByteArray("caf\xE9 au lait") << QByteArray("caf\xC3\xA9 au lait");
  }
  void cut_character_row_reads_as_gb18030() {
    QVERIFY(zettlox::utf8::from_gb18030(kCutUtf8).has_value());
    QVERIFY(!zettlox::utf8::is_valid(kCutUtf8));
  }
  void ensure_utf8_encoding_rewrites_readme_files() {
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);
    const fs::path md = tmp_->path() / "Notes.markdown";
    const std::string raw = input.toStdString();
    write_file(md / "README.md", raw);
    write_file(md / "a" / "b" / "README.md", raw);
    write_file(md / "readme.md", raw);      // another name: untouched
    write_file(md / "README.md.bak", raw);  // likewise

    auto converter = std::make_shared<Converter>();
    QSignalSpy messages(converter->signals.get(), &zettlox::WorkerSignals::message);
    converter->ensure_utf8_encoding(md);

    QCOMPARE(messages.count(), 0);
    QCOMPARE(QByteArray::fromStdString(read_file(md / "README.md")), expected);
    QCOMPARE(QByteArray::fromStdString(read_file(md / "a" / "b" / "README.md")), expected);
    QCOMPARE(read_file(md / "readme.md"), raw);
    QCOMPARE(read_file(md / "README.md.bak"), raw);
  }

  // One README.md that cannot be rewritten (here: not a regular file) is
  // reported and logged; the others are still rewritten.
  void encoding_failure_is_reported_and_the_others_go_on() {
    const fs::path md = tmp_->path() / "Notes.markdown";
    fs::create_directories(md / "a" / "README.md");
    write_file(md / "b" / "README.md", "line\r\n");
    testsupport::LogCapture log;
    auto converter = std::make_shared<Converter>();
    QSignalSpy messages(converter->signals.get(), &zettlox::WorkerSignals::message);

    QVERIFY(!converter->ensure_utf8_encoding(md));
    QVERIFY(converter->ensure_utf8_encoding(tmp_->path() / "missing.markdown"));  // nothing there

    QCOMPARE(messages.count(), 1);
    QCOMPARE(messages.at(0).at(0).toString(), QStringLiteral("转换文件编码错误"));
    QCOMPARE(read_file(md / "b" / "README.md"), std::string("line\n"));
    QVERIFY(fs::is_directory(md / "a" / "README.md"));
    QCOMPARE(log.records().size(), 1u);
    const std::string expected =
        "ERROR:converter:Cannot re-encode " + (md / "a" / "README.md").string() + "\n";
    QVERIFY2(log.records()[0].rfind(expected, 0) == 0, log.records()[0].c_str());
    QVERIFY(log.records()[0].size() > expected.size());  // the failure's trace
  }

  // A README.md of a finished conversion that cannot be re-encoded: its own
  // line and a record naming it and its ENEX file, and the ENEX file is not
  // reported done; the file beside it is.
  void failed_re_encoding_is_not_reported_done() {
    const fs::path bad = out_ / "Work" / "Bad.enex";
    write_file(bad, "readme-dir\n");
    write_file(out_ / "Good.enex", "");
    testsupport::LogCapture log;
    ConvertWindow window;
    window.run();
    QTRY_VERIFY_WITH_TIMEOUT(window.worker->done(), kWaitMs);

    const QStringList lines = shown_lines(window);
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines.count(started("Bad.enex")), 1);
    QCOMPARE(lines.count(QStringLiteral("转换文件编码错误")), 1);
    QCOMPARE(lines.count(done("Bad.enex")), 0);
    QCOMPARE(lines.count(done("Good.enex")), 1);
    QCOMPARE(lines.count(kConvertError), 0);

    const fs::path md = out_ / "Work" / "Bad.markdown";
    QCOMPARE(log.records().size(), 1u);
    const std::string expected = "ERROR:converter:Cannot re-encode " + (md / "README.md").string() +
                                 " converted from " + bad.string() + "\n";
    QVERIFY2(log.records()[0].rfind(expected, 0) == 0, log.records()[0].c_str());
    QCOMPARE(read_file(md / "notes" / "README.md"), repaired_readme(bad));
  }

  // A converter that writes many README.md files: they are re-encoded while
  // the GUI thread goes on answering (a timer keeps ticking between a
  // converter's end and its file's last line), and every one ends valid UTF-8;
  // one written in GB18030 keeps its Chinese text.
  void many_readme_files_are_re_encoded_while_the_window_answers() {
    const std::vector<std::string> books = {"One", "Two", "Three"};
    for (const auto& book : books) write_file(out_ / (book + ".enex"), "readmes 400\ngb18030\n");
    ConvertWindow window;
    press(window);
    // The files whose converter has ended, seen after the job's own handler.
    std::set<QString> ended;
    for (const auto& [enex, process] : window.worker->jobs) {
      const QString line = done(enex.filename().c_str());
      QObject::connect(process, &QProcess::finished, [&ended, line] { ended.insert(line); });
    }
    int ticks_while_re_encoding = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
      const QString text = window.textbox->toPlainText();
      for (const auto& line : ended) ticks_while_re_encoding += !text.contains(line);
    });
    timer.start(0);
    QTRY_VERIFY_WITH_TIMEOUT(window.worker->done(), 60000);
    timer.stop();
    QVERIFY(ticks_while_re_encoding > 0);

    const QStringList lines = shown_lines(window);
    QCOMPARE(lines.size(), 6);
    for (const auto& book : books) {
      const fs::path enex = out_ / (book + ".enex");
      const fs::path md = out_ / (book + ".markdown");
      const QString name = QString::fromStdString(book + ".enex");
      QVERIFY(lines.indexOf(QStringLiteral("开始处理[%1]").arg(name)) <
              lines.indexOf(QStringLiteral("处理[%1]完成").arg(name)));
      QCOMPARE(read_file(md / "README.md"),
               std::string("# \xE7\xAC\x94\xE8\xAE\xB0\xE6\xA0\x87\xE9\xA2\x98\n"
                           "\xF0\x9F\x98\x80\n"));  // 笔记标题, U+1F600
      QCOMPARE(read_file(md / "notes" / "README.md"), repaired_readme(enex));
      for (int i = 1; i <= 400; ++i) {
        const fs::path readme = md / ("note-" + std::to_string(i)) / "README.md";
        if (read_file(readme) != repaired_readme(enex)) QFAIL(readme.c_str());
      }
    }
  }

  void window_layout_lines_and_close() {
    ConvertWindow window;
    QCOMPARE(window.minimumWidth(), 450);
    QCOMPARE(window.windowTitle(), QString());
    QVERIFY(window.textbox->isReadOnly());
    QCOMPARE(window.close_btn->text(), QStringLiteral("关闭"));

    window.show();
    window.callback_show_message(QStringLiteral("one"));
    window.callback_show_message(QStringLiteral("two"));
    QCOMPARE(shown_lines(window), (QStringList{"one", "two"}));

    window.close_btn->click();
    QVERIFY(!window.isVisible());
    QCOMPARE(shown_lines(window), (QStringList{"one", "two"}));
    window.show();
    QVERIFY(window.isVisible());
  }
};

QTEST_MAIN(ConverterTest)
#include "converter_test.moc"
