// The application shell: start-up, the log file, the main window's layout and
// its notebook list.

#include "app/main_window.h"

#include <sys/stat.h>

#include <QDesktopServices>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QUrl>
#include <filesystem>
#include <fstream>

#include "app/config.h"
#include "app/main_startup.h"
#include "tessarch/client/evernote_client.h"
#include "tessarch/core/config_defaults.h"
#include "tessarch/core/logging.h"
#include "tessarch/storage/cli_app_storage.h"
#include "tests/app/app_fixture.h"

using apptest::AppHome;
using apptest::notebook;
using zettlox::MainWindow;

namespace {

// Receives the addresses that QDesktopServices::openUrl is asked to open.
class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  // Filled in the order openUrl is called, so the test can tell the token page (index 0) from the
  // data directory (index 1).
  QList<QUrl> urls;
 public Q_SLOTS:
  // Must be a slot named exactly "open", because setUrlHandler is given this name as a string and
  // Qt invokes the slot by that name.
  void open(const QUrl& url) { urls << url; }
};

// Reads the rows from top to bottom, so comparisons check the displayed order as well as the
// names.
QStringList item_texts(const MainWindow& window) {
  QStringList texts;
  for (int i = 0; i < window.notebook_widget->count(); ++i) {
    texts << window.notebook_widget->item(i)->text();
  }
  return texts;
}

// Keeps the input order, so a comparison with an expected vector checks both which notebooks are
// present and their order.
std::vector<std::string> guids(const std::vector<evernote::edam::Notebook>& notebooks) {
  std::vector<std::string> result;
  for (const auto& nb : notebooks) result.push_back(nb.guid);
  return result;
}

// Marked noinline so it stays a frame of its own; the logged chain is expected to show it between
// the test method and tessarch::get_storage. The returned storage is thrown away, because only the
// exception for a missing file matters.
[[gnu::noinline]] void read_missing_database(const std::filesystem::path& path) {
  (void)tessarch::get_storage(path);
  // If the call became a tail call, this frame would be replaced by get_storage's, and the test's
  // check that the helper comes before the engine would fail.
  asm volatile("");  // keeps the call above from becoming a tail call
}

// Runs the application program on a home directory and returns its exit code
// and standard error; -1 when it did not end (it showed a window).
std::pair<int, QString> run_program(const std::filesystem::path& home) {
  QProcess process;
  auto env = QProcessEnvironment::systemEnvironment();
  // HOME points at the temporary directory, so the program builds its data directory and log under
  // it and not under the real home.
  env.insert(QStringLiteral("HOME"), QString::fromStdString(home.string()));
  // Lets the program create windows without a display. A successful start then just waits in its
  // event loop until the timeout.
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  process.setProcessEnvironment(env);
  process.start(QStringLiteral(ZETTLOX_PROGRAM), {});
  // Twenty seconds is the deadline. A program still running after that is taken to have shown its
  // window rather than failed at start-up.
  if (!process.waitForFinished(20000)) {
    // Killing the process and then waiting reaps it before the QProcess object is destroyed.
    process.kill();
    process.waitForFinished();
    return {-1, {}};
  }
  return {process.exitCode(), QString::fromUtf8(process.readAllStandardError())};
}

}  // namespace

// Each test method makes its own AppHome, so no state is shared between test methods.
class MainWindowTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void settingsFollowTheHomeDirectory() {
    // Clears any log server left in the environment, so SEND_LOG_URL below comes from the built-in
    // default.
    qunsetenv("ZETTLOX_LOG_SERVER");
    AppHome home;
    // Read after AppHome is constructed, so the paths reflect the home directory that AppHome set
    // up.
    const auto& s = tessarch::config_defaults();
    QCOMPARE(s.get_str("DATADIR"), home.datadir().string());
    QCOMPARE(s.get_str("DATABASE_NAME"), home.database().string());
    QCOMPARE(s.get_str("LOG_FILE"), home.log_file().string());
    QCOMPARE(s.get_str("OUTPUT_DIR"), home.output().string());
    QCOMPARE(s.get_str("BACKEND"), std::string("china"));
    QCOMPARE(s.get_str("APP_NAME"), std::string("Zettlox"));
    QCOMPARE(s.get_str("VERSION"), std::string("1.2.4.1"));
    QCOMPARE(s.get_int("HTTP_TIMEOUT"), 5);
    QCOMPARE(s.get_str("SEND_LOG_URL"), std::string("https://logs.invalid/api/log/"));
    // The engine's own defaults stay.
    QCOMPARE(s.get_int("NETWORK_ERROR_RETRY_COUNT"), 50);
    QCOMPARE(s.get_int("SYNC_DOWNLOAD_CACHE_MEMORY_LIMIT"), 256);
  }

  // The environment variables are set only while AppHome is built and removed right after. The
  // checks therefore show the values were captured at start-up, not read later.
  void logServerComesFromTheEnvironment() {
    qputenv("ZETTLOX_LOG_SERVER", "https://logs.example.test/");
    qputenv("ZETTLOX_LOG_REFERER", "https://logs.example.test/report");
    AppHome home;
    qunsetenv("ZETTLOX_LOG_SERVER");
    qunsetenv("ZETTLOX_LOG_REFERER");
    const auto& s = tessarch::config_defaults();
    QCOMPARE(s.get_str("SEND_LOG_URL"), std::string("https://logs.example.test/api/log/"));
    QCOMPARE(s.get_str("LOG_REFERER"), std::string("https://logs.example.test/report"));
  }

  void firstStartMakesDataDirAndLogAndShowsEmptyList() {
    AppHome home;
    QVERIFY(std::filesystem::is_directory(home.datadir()));
    QVERIFY(std::filesystem::is_regular_file(home.log_file()));
    MainWindow window(home.connection);
    QCOMPARE(window.notebook_widget->count(), 0);
    QVERIFY(window.notebooks.empty());
    QVERIFY(window.selected_notebooks().empty());
    // Building the window and reading its list does not create evernote.db.
    QVERIFY(!std::filesystem::exists(home.database()));
  }

  void freshDataDirectoryAndLogArePrivateExistingOnesKeepTheirModes() {
    const mode_t saved = ::umask(0);  // even a permissive umask gives private files
    AppHome home;
    ::umask(saved);
    // Masks st_mode with 07777 to keep all permission bits, including setuid, setgid and sticky. A
    // failed stat gives -1 so that it can never match an expected mode.
    auto mode = [](const std::filesystem::path& p) {
      struct stat st {};
      return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    };
    QCOMPARE(mode(home.datadir()), 0700);
    QCOMPARE(mode(home.log_file()), 0600);

    // Modes the user chose are left as they are at the next start.
    ::chmod(home.datadir().c_str(), 0750);
    ::chmod(home.log_file().c_str(), 0640);
    // A second start over the existing directory and log must not change their modes back to 0700
    // and 0600.
    zettlox::init_process();
    QCOMPARE(mode(home.datadir()), 0750);
    QCOMPARE(mode(home.log_file()), 0640);
  }

  void layoutTitleAndFooter() {
    AppHome home;
    MainWindow window(home.connection);
    QCOMPARE(window.windowTitle(), QStringLiteral("Zettlox"));
    QCOMPARE(window.maximumWidth(), 600);
    QCOMPARE(window.version_label->text(), QStringLiteral("版本: 1.2.4.1"));
    QVERIFY(window.version_label->alignment() & Qt::AlignHCenter);

    QStringList labels;
    // The expected list fixes the order in which findChildren returns the labels, so adding or
    // reordering a label changes this result.
    for (auto* label : window.centralWidget()->findChildren<QLabel*>()) labels << label->text();
    QCOMPARE(labels, (QStringList{"认证: ", "下载: ", "导出: ", "笔记本列表: ", "版本: 1.2.4.1"}));
    QStringList buttons;
    for (auto* button : window.centralWidget()->findChildren<QPushButton*>()) {
      buttons << button->text();
    }
    QCOMPARE(buttons, (QStringList{"获取Token", "登陆", "下载数据", "打开数据目录", "导出全部",
                                   "导出选中", "转换为MD", "刷新笔记本列表", "发送错误日志"}));
    QCOMPARE(window.convert_md_btn->text(), QStringLiteral("转换为MD"));
    QCOMPARE(window.send_log_btn->text(), QStringLiteral("发送错误日志"));
    // None of the child windows exist straight after construction.
    QVERIFY(!window.sync_window && !window.auth_window && !window.export_window &&
            !window.convert_window);
  }

  // Code point order puts "B" (0x42) before "a" (0x61) and "c" (0x63), so case is not folded when
  // sorting.
  void notebooksSortInCodePointOrderUnticked() {
    AppHome home;
    apptest::make_database(home.database(),
                           {notebook("g-a", "a"), notebook("g-c", "c"), notebook("g-B", "B")});
    MainWindow window(home.connection);
    QCOMPARE(item_texts(window), (QStringList{"B", "a", "c"}));
    QCOMPARE(guids(window.notebooks), (std::vector<std::string>{"g-B", "g-a", "g-c"}));
    for (int i = 0; i < window.notebook_widget->count(); ++i) {
      auto* item = window.notebook_widget->item(i);
      QCOMPARE(item->checkState(), Qt::Unchecked);
      QVERIFY(item->flags() & Qt::ItemIsUserCheckable);
    }
  }

  void tickedNotebooksComeInListOrder() {
    AppHome home;
    apptest::make_database(home.database(), {notebook("g1", "first"), notebook("g2", "second"),
                                             notebook("g3", "third")});
    MainWindow window(home.connection);
    QCOMPARE(item_texts(window), (QStringList{"first", "second", "third"}));
    // Row 2 is ticked before row 0, yet the result lists g1 before g3: selection follows list
    // order, not the order of ticking.
    window.notebook_widget->item(2)->setCheckState(Qt::Checked);
    window.notebook_widget->item(0)->setCheckState(Qt::Checked);
    QCOMPARE(guids(window.selected_notebooks()), (std::vector<std::string>{"g1", "g3"}));
  }

  // Each row stands for its own notebook: names shared by two notebooks, and
  // names that are not valid UTF-8 (two of them shown alike), select the
  // ticked one alone.
  void eachTickedRowSelectsItsOwnNotebook() {
    AppHome home;
    apptest::make_database(home.database(), {notebook("g1", "same"), notebook("g2", "other"),
                                             notebook("g3", "same", "Stack"),
                                             notebook("g4", "\xff"), notebook("g5", "\xfe")});
    MainWindow window(home.connection);
    // Qt shows invalid UTF-8 bytes as U+FFFD, which is why both "\xff" and "\xfe" are displayed as
    // the same character.
    const QString unknown(QChar(0xfffd));
    // "other" sorts before "same", and the two U+FFFD rows come last. Among equal texts, row_guids
    // below gives g1 before g3 and g5 before g4.
    QCOMPARE(item_texts(window), (QStringList{"other", "same", "same", unknown, unknown}));
    // The notebook each displayed row must stand for, by index: row 3 is g5 and row 4 is g4.
    const std::vector<std::string> row_guids = {"g2", "g1", "g3", "g5", "g4"};
    for (int row = 0; row < window.notebook_widget->count(); ++row) {
      for (int i = 0; i < window.notebook_widget->count(); ++i) {
        // Exactly one row is ticked on each pass, so each pass checks that one row maps to one
        // guid.
        window.notebook_widget->item(i)->setCheckState(i == row ? Qt::Checked : Qt::Unchecked);
      }
      QCOMPARE(guids(window.selected_notebooks()), std::vector<std::string>{row_guids[row]});
    }
    // The loop leaves row 4 (g4) ticked. Also ticking row 1 (g1) gives g1 then g4 in list order.
    window.notebook_widget->item(1)->setCheckState(Qt::Checked);
    QCOMPARE(guids(window.selected_notebooks()), (std::vector<std::string>{"g1", "g4"}));
  }

  void refreshReadsAgainAndDropsTicks() {
    AppHome home;
    MainWindow window(home.connection);
    QCOMPARE(window.notebook_widget->count(), 0);
    apptest::make_database(home.database(), {notebook("g1", "one")});
    QCOMPARE(window.notebook_widget->count(), 0);  // only the button reads again
    window.refresh_btn->click();
    QCOMPARE(item_texts(window), QStringList{"one"});
    window.notebook_widget->item(0)->setCheckState(Qt::Checked);
    // Refreshing rebuilds the rows, so the tick set at row 0 is lost.
    window.refresh_btn->click();
    QCOMPARE(window.notebook_widget->item(0)->checkState(), Qt::Unchecked);
  }

  void refreshOfABrokenDatabaseLeavesTheListEmpty() {
    AppHome home;
    apptest::make_database(home.database(), {notebook("g1", "one")});
    MainWindow window(home.connection);
    QCOMPARE(window.notebook_widget->count(), 1);
    std::filesystem::remove(home.database());
    // Replaces the database with plain text, so reading it as SQLite fails during the refresh.
    std::ofstream(home.database()) << "this is no note database, only some text for sqlite\n";
    window.refresh_btn->click();  // must not end the application
    QCOMPARE(window.notebook_widget->count(), 0);
    QVERIFY(window.notebooks.empty());
    // The failure is reported in the log under the "main" logger at ERROR level, instead of ending
    // the program.
    QVERIFY(home.log_text().find("ERROR:main:") != std::string::npos);
  }

  void logFileLinesAndLevel() {
    AppHome home;
    apptest::make_database(home.database(), {notebook("g1", "one")});
    {
      MainWindow window(home.connection);  // its list read writes the engine's INFO line
    }
    auto logger = tessarch::logging::get("main");
    logger->debug("not written");
    logger->info("written at info");
    // A std::runtime_error carries no chain of its own, so the record shows the frames around this
    // logging call.
    tessarch::logging::log_failure(*logger, spdlog::level::err, "it failed",
                                   std::runtime_error("the reason"));
    const auto text = home.log_text();
    QVERIFY2(text.find("INFO:tessarch.cli_app_storage:Reading database evernote.db...\n") !=
                 std::string::npos,
             text.c_str());
    QVERIFY(text.find("INFO:main:written at info\n") != std::string::npos);
    // A foreign failure carries the chain of the place where it is logged.
    const auto record = text.find(
        "ERROR:main:it failed\nTraceback (most recent call last, up to where it was caught):\n"
        "  at main ");
    QVERIFY2(record != std::string::npos, text.c_str());
    const auto kind = text.find("\nstd::runtime_error: the reason\n", record);
    QVERIFY(kind != std::string::npos);
    // This test method's frame must appear inside the record, before the exception's type line.
    QVERIFY(text.find("MainWindowTest::logFileLinesAndLevel()", record) < kind);
    QVERIFY(text.find("not written") == std::string::npos);
  }

  // A failure raised in the engine reaches the log file with the chain of
  // calls from the test down to the engine function that raised it.
  void engineFailureIsLoggedWithItsChain() {
    AppHome home;
    try {
      // The path is inside the data directory but no file exists there, so get_storage throws.
      read_missing_database(home.datadir() / "missing.db");
    } catch (const std::exception& e) {
      tessarch::logging::log_failure(*tessarch::logging::get("main"), spdlog::level::err,
                                     "Reading failed", e);
    }
    const auto text = home.log_text();
    const auto record =
        text.find("ERROR:main:Reading failed\nTraceback (most recent call last):\n");
    QVERIFY2(record != std::string::npos, text.c_str());
    const auto test = text.find(
        "  at MainWindowTest::engineFailureIsLoggedWithItsChain() (tests/app/main_window_test.cpp:",
        record);
    const auto helper = text.find(
        "  at (anonymous namespace)::read_missing_database(std::filesystem::path const&) "
        "(tests/app/main_window_test.cpp:",
        record);
    const auto engine = text.find(
        "  at tessarch::get_storage(std::filesystem::path const&) "
        "(tessarch/storage/cli_app_storage.cpp:",
        record);
    const auto kind = text.find("\ntessarch::ProgramTerminatedError: Database file " +
                                    (home.datadir() / "missing.db").string() +
                                    " does not exist. Initialize database first!\n",
                                record);
    // Frames run outermost first: the test, then the helper, then get_storage, then the
    // exception's type and message.
    QVERIFY2(test < helper && helper < engine && engine < kind && kind != std::string::npos,
             text.c_str());
    // The engine function is the innermost call: nothing of the tracing after it.
    QCOMPARE(text.find('\n', engine) + 1, kind + 1);
  }

  void logFileIsAppendedAtStartUp() {
    AppHome home;
    tessarch::logging::get("main")->info("first run");
    // HOME is set to the same home, so the second init_process opens the same log file.
    qputenv("HOME", QByteArray::fromStdString(home.home().string()));
    zettlox::init_process();
    tessarch::logging::get("main")->info("second run");
    const auto text = home.log_text();
    // The two lines appear next to each other and in order, which shows the second start appended
    // to the log rather than truncating it.
    QVERIFY(text.find("INFO:main:first run\nINFO:main:second run\n") != std::string::npos);
  }

  void tokenPageAndDataDirectoryOpenInTheirPrograms() {
    AppHome home;
    UrlRecorder recorder;
    // Both schemes are routed to the recorder's slot, so clicking the buttons opens nothing
    // outside the test.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &recorder, "open");
    MainWindow window(home.connection);
    window.go_token_btn->click();
    window.go_datadir_btn->click();
    // The handlers are removed before any check. A failing QCOMPARE returns early and would
    // otherwise leave handlers pointing at the stack-allocated recorder.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    QCOMPARE(recorder.urls.size(), 2);
    QCOMPARE(recorder.urls[0].scheme(), QStringLiteral("https"));
    QCOMPARE(recorder.urls[0].path(), QStringLiteral("/api/DeveloperToken.action"));
    // The host is the one listed for "china", which is the BACKEND default checked in the first
    // test.
    QCOMPARE(recorder.urls[0].host().toStdString(), tessarch::backend_hosts().at("china"));
    QCOMPARE(recorder.urls[1],
             QUrl::fromLocalFile(QString::fromStdString(home.datadir().string())));
  }

  // Qt's own texts are in Chinese: the standard buttons of a message box.
  void qtStandardButtonsReadChinese() {
    // The translation is installed before the box is built, so its standard buttons are created
    // with it in place.
    QVERIFY(zettlox::install_qt_translation());
    QMessageBox box(QMessageBox::Warning, QStringLiteral("t"), QStringLiteral("x"),
                    QMessageBox::Ok | QMessageBox::Cancel);
    QCOMPARE(box.button(QMessageBox::Ok)->text(), QStringLiteral("确定"));
    QCOMPARE(box.button(QMessageBox::Cancel)->text(), QStringLiteral("取消"));
  }

  // Each row's "what" value picks one of the three setups in the test below.
  void startUpFailuresEndWithStatusOne_data() {
    QTest::addColumn<QString>("what");
    QTest::newRow("evernote.db that is no note database") << "bad-db";
    QTest::newRow("data directory that cannot be made") << "datadir-is-file";
    QTest::newRow("log file that cannot be opened") << "log-is-dir";
  }

  void startUpFailuresEndWithStatusOne() {
    QFETCH(QString, what);
    // The temporary directory is removed when the test ends, together with everything the program
    // wrote into it.
    QTemporaryDir dir;
    const std::filesystem::path home = dir.path().toStdString();
    // The program places its data directory at HOME/zettlox. The setups below break it at that
    // path.
    const auto datadir = home / "zettlox";
    if (what == "bad-db") {
      std::filesystem::create_directories(datadir);
      std::ofstream(datadir / "evernote.db") << "this is no note database, only some text\n";
    } else if (what == "datadir-is-file") {
      // A regular file sits where the data directory belongs, so the directory cannot be created.
      std::ofstream(datadir) << "a file where the data directory belongs\n";
    } else {
      // A directory sits at the log file's path (zettlox/.log), so the log cannot be opened as a
      // file.
      std::filesystem::create_directories(datadir / ".log");
    }
    auto [code, error] = run_program(home);
    // Status 1 rules out both success and the -1 that run_program returns when a window stayed
    // open.
    QCOMPARE(code, 1);
    QVERIFY2(!error.trimmed().isEmpty(), "no description on standard error");
    if (what == "bad-db") {
      // The log is open by then: the failure is in it, with the chain of calls
      // down to the start-up that caught it.
      std::ifstream in(datadir / ".log");
      // Reads the whole log into one string for searching.
      const std::string log(std::istreambuf_iterator<char>(in), {});
      const auto record = log.find(
          "ERROR:main:Cannot read the notebook list\n"
          "Traceback (most recent call last, up to where it was caught):\n");
      QVERIFY2(record != std::string::npos, log.c_str());
      const auto startup =
          log.find("\n  at zettlox::run_app(int, char**) (app/main_startup.cpp:", record);
      const auto kind = log.find("\nSQLite::Exception: ", record);
      QVERIFY2(startup < kind && kind != std::string::npos, log.c_str());
      // The chain stops at the catching frame, with nothing from the C library's process start
      // below it.
      QCOMPARE(log.find("__libc_start", record), std::string::npos);
    }
  }
};

APPTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
