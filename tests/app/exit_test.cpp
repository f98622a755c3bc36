// The real program ends soon after its main window is closed, whatever its
// download is doing: a service call that gets no answer (during the chunks or
// during the note downloads), the pauses between network retries, a
// rate-limit wait. The program runs offscreen against the fake service, on a
// database made beforehand; a driver loaded into it (exit_driver.cpp) presses
// "下载数据" and closes the main window when the test says so.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <chrono>
#include <thread>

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
    apptest::make_database(env.home.database(), {}, {},
                           {{"DB_VERSION", "5"},
                            {"USN", "0"},
                            {"auth_token", env.fake.developer_token()},
                            {"user", account.username()},
                            {"backend", "china"}});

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

    QTemporaryDir driver_dir;
    QProcess program;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), QString::fromStdString(env.home.home().string()));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("TESSARCH_SERVICE_HOST"),
                       QString::fromStdString(env.fake.host()));
    environment.insert(QStringLiteral("TESSARCH_EXTRA_CA_FILE"),
                       QString::fromStdString(env.fake.ca_file().string()));
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(ZETTLOX_EXIT_DRIVER));
    environment.insert(QStringLiteral("ZETTLOX_EXIT_DRIVER_DIR"), driver_dir.path());
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(ZETTLOX_PROGRAM), {});
    QVERIFY(program.waitForStarted());

    const bool waiting = QTest::qWaitFor(
        [&] {
          std::size_t faulted = 0;
          for (const auto& c : env.fake.calls(call)) faulted += c.fault.empty() ? 0 : 1;
          return faulted >= 1 && env.fake.calls(call).size() >= calls_made;
        },
        20000);
    // Where the program shows how far it got: the notes downloaded before the
    // stall are stored, the rate-limit wait has begun.
    const bool there =
        waiting && QTest::qWaitFor(
                       [&] {
                         if (situation == "stalled-download")
                           return count_notes(env.home.database(), true) == 3;
                         if (situation == "rate-limit")
                           return env.home.log_text().find(
                                      "INFO:syncer:Reach ratelimit, sleep 61 and continue\n") !=
                                  std::string::npos;
                         return true;
                       },
                       20000);
    if (!there) program.kill();
    QVERIFY2(there, qPrintable(QString::fromStdString(env.home.log_text())));

    const auto calls_at_close = env.fake.calls(call).size();
    QElapsedTimer since_close;
    QFile(QDir(driver_dir.path()).filePath(QStringLiteral("close"))).open(QIODevice::WriteOnly);
    since_close.start();
    const bool ended = program.waitForFinished(kBoundMs);
    const auto elapsed = since_close.elapsed();
    if (!ended) {
      program.kill();
      program.waitForFinished();
    }
    QVERIFY2(ended, "the program was still running 10 s after its main window was closed");
    qInfo("%s: the program ended %lld ms after the main window was closed", qPrintable(situation),
          static_cast<long long>(elapsed));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);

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
};

APPTEST_MAIN(ExitTest)
#include "exit_test.moc"
