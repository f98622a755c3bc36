// The real program ends soon after its main window is closed, whatever its
// download or its sign-in is doing: a service call that gets no answer
// (during the chunks, the note downloads or the token check), a service that
// accepts the connection and never answers, the pauses between network
// retries, a rate-limit wait. The program runs offscreen; a driver loaded
// into it (exit_driver.cpp) presses "下载数据", or signs in through "登陆", and
// closes the main window when the test says so.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <chrono>

#include "tessarch/storage/cli_app_storage.h"
#include "tests/app/app_fixture.h"
#include "tests/support/fake_service.h"

using testsupport::Fault;

namespace {

constexpr int kNotes = 12;
// "Does not hang": the program must have ended well within this.
constexpr int kBoundMs = 10000;

// Notes stored whole (or, with `stored` false, still scheduled for download).
std::int64_t count_notes(const std::filesystem::path& database, bool stored) {
  auto storage = tessarch::get_storage(database);
  if (!stored) return static_cast<std::int64_t>(storage.notes().get_notes_for_sync().size());
  return storage.notes().get_notes_count(true) + storage.notes().get_notes_count(false);
}

void make_account_database(apptest::ServiceHome& env) {
  apptest::make_database(env.home.database(), {}, {},
                         {{"DB_VERSION", "5"},
                          {"USN", "0"},
                          {"auth_token", env.fake.developer_token()},
                          {"user", env.fake.account().username()},
                          {"backend", "china"}});
}

// The program with its home at `home`, pointed at the service at `host`
// (trusting `ca_file` when given) and driven by the exit driver; with a
// `token` the driver signs in with it instead of starting the download.
class DrivenProgram {
 public:
  DrivenProgram(const std::filesystem::path& home, const std::string& host,
                const std::filesystem::path& ca_file, const std::string& token = {}) {
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), QString::fromStdString(home.string()));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("TESSARCH_SERVICE_HOST"), QString::fromStdString(host));
    if (!ca_file.empty()) {
      environment.insert(QStringLiteral("TESSARCH_EXTRA_CA_FILE"),
                         QString::fromStdString(ca_file.string()));
    }
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(ZETTLOX_EXIT_DRIVER));
    environment.insert(QStringLiteral("ZETTLOX_EXIT_DRIVER_DIR"), driver_dir_.path());
    if (!token.empty()) {
      environment.insert(QStringLiteral("ZETTLOX_EXIT_DRIVER_SIGN_IN"),
                         QString::fromStdString(token));
    }
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral(ZETTLOX_PROGRAM), {});
  }

  ~DrivenProgram() {
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished();
    }
  }

  // Has the driver close the main window; true when the program then ended
  // within the bound, normally and with exit status 0.
  bool close_main_window(const QString& situation) {
    QFile(QDir(driver_dir_.path()).filePath(QStringLiteral("close"))).open(QIODevice::WriteOnly);
    QElapsedTimer since_close;
    since_close.start();
    const bool ended = process.waitForFinished(kBoundMs);
    qInfo("%s: the program %s %lld ms after the main window was closed", qPrintable(situation),
          ended ? "ended" : "was still running", static_cast<long long>(since_close.elapsed()));
    return ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
  }

  QProcess process;

 private:
  QTemporaryDir driver_dir_;
};

// A service that accepts every connection and never says a word, not even
// the first of the TLS handshake. Serves while the test's event loop runs.
class SilentService {
 public:
  SilentService() {
    server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      // Kept open, as children of the server, until the service ends.
      while (server_.nextPendingConnection() != nullptr) ++accepted_;
    });
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(server_.serverPort()); }
  int accepted() const { return accepted_; }

 private:
  QTcpServer server_;
  int accepted_ = 0;
};

}  // namespace

class ExitTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void closingTheMainWindowEndsTheProgram_data() {
    QTest::addColumn<QString>("situation");
    QTest::newRow("a note download gets no answer") << "stalled-download";
    QTest::newRow("a sync chunk call gets no answer") << "stalled-chunk";
    QTest::newRow("pauses between network retries") << "retry-pauses";
    QTest::newRow("rate-limit wait") << "rate-limit";
  }

  void closingTheMainWindowEndsTheProgram() {
    QFETCH(QString, situation);
    apptest::ServiceHome env;
    auto& account = env.fake.account();
    const auto notebook = account.add_notebook("Work");
    for (int i = 0; i < kNotes; ++i) account.add_note(notebook, "note " + std::to_string(i));
    make_account_database(env);

    // The point at which the window is closed: the program is then waiting.
    std::string call;
    std::size_t calls_made = 1;
    const auto stall = Fault::delay_only(std::chrono::minutes(5));
    if (situation == "stalled-download") {
      call = "getNote";
      env.fake.add_fault_after(call, 3, stall, 100);
      calls_made = 4;
    } else if (situation == "stalled-chunk") {
      call = "getFilteredSyncChunk";
      env.fake.add_fault(call, stall);
    } else if (situation == "retry-pauses") {
      // 50 attempts with half a second between them: 24.5 seconds of pauses.
      call = "getFilteredSyncChunk";
      env.fake.add_fault(call, Fault::connection_reset(), 50);
      calls_made = 2;
    } else {
      call = "getSyncState";
      env.fake.add_fault(call, Fault::rate_limit(60));
    }

    DrivenProgram program(env.home.home(), env.fake.host(), env.fake.ca_file());
    QVERIFY(program.process.waitForStarted());

    const bool waiting = QTest::qWaitFor(
        [&] {
          std::size_t faulted = 0;
          for (const auto& c : env.fake.calls(call)) faulted += c.fault.empty() ? 0 : 1;
          return faulted >= 1 && env.fake.calls(call).size() >= calls_made;
        },
        20000);
    QVERIFY2(waiting, qPrintable(QString::fromStdString(env.home.log_text())));
    QTest::qWait(300);  // well into the wait

    const auto calls_at_close = env.fake.calls(call).size();
    QVERIFY2(program.close_main_window(situation),
             "the program did not end with status 0 within 10 s of its main window's close");

    // Stopped, not failed; nothing half-written.
    const auto log = env.home.log_text();
    QVERIFY2(log.find("ERROR:") == std::string::npos, log.c_str());
    if (situation != "rate-limit") {
      QVERIFY2(log.find("INFO:syncer:Download stopped on request\n") != std::string::npos,
               log.c_str());
    }
    if (situation == "stalled-download") {
      QVERIFY2(log.find("WARNING:tessarch.note_synchronizer:Aborting, please wait...\n") !=
                   std::string::npos,
               log.c_str());
      QCOMPARE(count_notes(env.home.database(), true), 3);
      QCOMPARE(count_notes(env.home.database(), false), kNotes - 3);
    }
    // No further attempt after the close.
    QTest::qWait(700);
    QCOMPARE(env.fake.calls(call).size(), calls_at_close);
  }

  // The sign-in runs off the GUI thread and stops with the main window; what
  // it was creating or refreshing is left as it was before.
  void closingTheMainWindowDuringASignInEndsTheProgram_data() {
    QTest::addColumn<QString>("situation");
    QTest::newRow("first sign-in, the service accepts and never answers") << "silent";
    QTest::newRow("refresh, the token check gets no answer") << "stalled-check";
    QTest::newRow("first sign-in, pauses between network retries") << "retry-pauses";
  }

  void closingTheMainWindowDuringASignInEndsTheProgram() {
    QFETCH(QString, situation);
    apptest::ServiceHome env;
    SilentService silent;
    const bool refresh = situation == "stalled-check";
    if (refresh) {
      make_account_database(env);
      env.fake.add_fault("getUser", Fault::delay_only(std::chrono::minutes(5)));
    } else if (situation == "retry-pauses") {
      env.fake.add_fault("getUser", Fault::connection_reset(), 50);
    }
    const auto datadir_before = apptest::names_in(env.home.datadir());
    const auto database_before = refresh ? apptest::file_bytes(env.home.database()) : std::string();

    const bool use_silent = situation == "silent";
    DrivenProgram program(env.home.home(), use_silent ? silent.host() : env.fake.host(),
                          use_silent ? std::filesystem::path() : env.fake.ca_file(),
                          env.fake.issue_token(env.fake.account()));
    QVERIFY(program.process.waitForStarted());

    const std::size_t checks = situation == "retry-pauses" ? 2 : 1;
    const bool waiting = QTest::qWaitFor(
        [&] {
          return use_silent ? silent.accepted() >= 1 : env.fake.calls("getUser").size() >= checks;
        },
        20000);
    QVERIFY2(waiting, qPrintable(QString::fromStdString(env.home.log_text())));
    QTest::qWait(300);  // well into the wait

    const auto calls_at_close = env.fake.calls().size();
    QVERIFY2(program.close_main_window(situation),
             "the program did not end with status 0 within 10 s of its main window's close");

    const auto log = env.home.log_text();
    QVERIFY2(log.find("ERROR:") == std::string::npos, log.c_str());
    QVERIFY2(log.find("INFO:main:Sign-in stopped on request\n") != std::string::npos, log.c_str());
    // No database (nor a temporary of one) made, or the old one unchanged.
    QCOMPARE(apptest::names_in(env.home.datadir()), datadir_before);
    if (refresh) QCOMPARE(apptest::file_bytes(env.home.database()), database_before);
    QTest::qWait(700);
    QCOMPARE(env.fake.calls().size(), calls_at_close);
  }
};

APPTEST_MAIN(ExitTest)
#include "exit_test.moc"
