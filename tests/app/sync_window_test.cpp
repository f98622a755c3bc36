// The download job and its window against the fake service: the lines of a
// pass, the rate-limit wait and its stop, refusals and the failure lines.

#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <atomic>
#include <filesystem>

#include "app/main_sync_window.h"
#include "app/main_window.h"
#include "edam/Errors_types.h"
#include "tessarch/storage/cli_app_storage.h"
#include "tests/app/app_fixture.h"
#include "tests/support/fake_service.h"

using apptest::AppHome;
using apptest::messages;
using testsupport::Fault;
using zettlox::SyncWindow;

namespace {

// Expected entries of messages(), which hold each text-box line without the timestamp prefix that
// lines() keeps. kPrepare opens every attempt, including each new one after a rate-limit wait.
// kStart only follows once getUser has answered, as rateLimitWhileTheTokenIsVerified shows. kDone
// closes a pass that stored every note.
const QString kPrepare = QStringLiteral("开始准备");
const QString kStart = QStringLiteral("开始同步");
const QString kDone = QStringLiteral("同步完成");
// As failureLines_data and tokenRevokedInMidRun use them, the account line ends these runs: no
// database file, a refused token, another account's database and a token revoked mid-run. kSystem
// ends a missing auth_token row and a note refused with a user error, and kServer ends system
// errors from the service.
const QString kAccount = QStringLiteral("账户错误，请重新登陆后重试");
const QString kSystem = QStringLiteral("系统错误");
const QString kServer = QStringLiteral("服务器端错误");
// Appended when run() is called while a job is still running; the running job is kept and goes on
// to its end.
const QString kRefused = QStringLiteral("已经在下载，请勿重复点击");

// The shown wait is one second longer than the fault's duration: Fault::rate_limit(0) shows 1,
// rate_limit(1) shows 2 and rate_limit(60) shows 61. A rate limit with no duration shows 1, as for
// 0.
QString rate_limit_line(int seconds) {
  return QStringLiteral("触发限速, 休眠%1秒后自动重试").arg(seconds);
}

// Waits until a job exists and its is_running flag is false. A window whose worker is still null
// counts as not ended, so calling this before run() spends the whole timeout and returns false.
// Only when the wait succeeds does the comma expression deliver the posted events, still yielding
// true, so the text box holds the final line before messages() reads it.
bool wait_until_ended(const SyncWindow& window, int timeout_ms = 30000) {
  // The job has queued its last line before it clears the flag: deliver it.
  return QTest::qWaitFor([&] { return window.worker && !window.worker->is_running; }, timeout_ms) &&
         (QCoreApplication::sendPostedEvents(), true);
}

// Opens the storage on the database file afresh and adds the counts for both values of the
// get_notes_count flag, so the total covers every note however that flag splits them. init gives
// the fake three notes, so a full pass must reach 3.
std::int64_t stored_notes(const std::filesystem::path& database) {
  auto storage = tessarch::get_storage(database);
  return storage.notes().get_notes_count(true) + storage.notes().get_notes_count(false);
}

}  // namespace

// Each test gets a fresh ServiceHome from init, whose fake account holds two notebooks with three
// notes. Faults and hooks are added to the fake and the database is written before the SyncWindow
// is built and run() is called. cleanup drops the home, so nothing carries into the next test. The
// no-db failure row never calls make_signed_in_database, so that run finds no database file.
class SyncWindowTest : public QObject {
  Q_OBJECT

  std::unique_ptr<apptest::ServiceHome> env_;

  // A signed-in database of the fake's primary account, without the settings
  // rows named in `without`.
  void make_signed_in_database(const std::string& without = "", const std::string& user = "") {
    // The user row defaults to the fake account's username; the other-user row passes another
    // name, so the database belongs to a different account and the run ends on the account line.
    // With without set to "auth_token", the token row is dropped and the run ends on kSystem.
    std::map<std::string, std::string> settings = {
        {"DB_VERSION", "5"},
        {"USN", "0"},
        {"auth_token", env_->fake.developer_token()},
        {"user", user.empty() ? env_->fake.account().username() : user},
        {"backend", "china"}};
    settings.erase(without);
    apptest::make_database(env_->home.database(), {}, {}, settings);
  }

 private Q_SLOTS:
  void init() {
    env_ = std::make_unique<apptest::ServiceHome>();
    auto& account = env_->fake.account();
    // Two notebooks and three notes: mainWindowKeepsOneSyncWindowAndItsLines expects 2 list rows
    // after refresh, and the full downloads expect 3 stored notes.
    const auto work = account.add_notebook("Work", "Office");
    const auto home = account.add_notebook("Home");
    account.add_note(work, "Plan");
    account.add_note(work, "Budget");
    account.add_note(home, "Recipes");
  }

  void cleanup() { env_.reset(); }

  void downloadStoresEveryNoteWithTimedLines() {
    make_signed_in_database();
    SyncWindow window(env_->home.connection);
    window.run();
    QVERIFY(wait_until_ended(window));
    QCOMPARE(messages(window.textbox), (QStringList{kPrepare, kStart, kDone}));
    // Every full line must start with a date, then a time to the second, then " -> " and a
    // non-blank character.
    for (const auto& line : apptest::lines(window.textbox)) {
      QVERIFY2(
          QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d -> \\S"))
              .match(line)
              .hasMatch(),
          qPrintable(line));
    }
    QCOMPARE(stored_notes(env_->home.database()), 3);
  }

  void rateLimitDuringTheRunWaitsAndStartsAgain() {
    make_signed_in_database();
    // The first chunk request answers with a rate limit of 0 seconds. The text box shows the 1
    // second wait, then the job starts over from kPrepare and completes, and the log holds the
    // INFO record with the same 1 second.
    env_->fake.add_fault("getFilteredSyncChunk", Fault::rate_limit(0));
    SyncWindow window(env_->home.connection);
    window.run();
    QVERIFY(wait_until_ended(window));
    QCOMPARE(messages(window.textbox),
             (QStringList{kPrepare, kStart, rate_limit_line(1), kPrepare, kStart, kDone}));
    QVERIFY(env_->home.log_text().find("INFO:syncer:Reach ratelimit, sleep 1 and continue\n") !=
            std::string::npos);
    QCOMPARE(stored_notes(env_->home.database()), 3);
  }

  void rateLimitWhileTheTokenIsVerified() {
    make_signed_in_database();
    // No duration at all waits as for 0.
    env_->fake.add_fault("getUser", Fault::rate_limit_without_duration());
    // The two faults queued on getUser are met in turn. Each gives a 1 second wait and a fresh
    // kPrepare, and kStart appears only after the third getUser call succeeds.
    env_->fake.add_fault("getUser", Fault::rate_limit(0));
    SyncWindow window(env_->home.connection);
    window.run();
    QVERIFY(wait_until_ended(window));
    QCOMPARE(messages(window.textbox), (QStringList{kPrepare, rate_limit_line(1), kPrepare,
                                                    rate_limit_line(1), kPrepare, kStart, kDone}));
  }

  void closeDuringTheWaitEndsTheJob() {
    make_signed_in_database();
    env_->fake.add_fault("getUser", Fault::rate_limit(60));
    SyncWindow window(env_->home.connection);
    window.show();
    window.run();
    // A 60 second limit shows 61; waiting for that line puts the click inside the wait.
    QVERIFY(apptest::wait_for_message(window.textbox, rate_limit_line(61)));
    window.close_btn->click();
    QVERIFY(!window.isVisible());
    // The job must end within 5 seconds, far short of the 61 second wait, so clicking close cuts
    // the wait off.
    QVERIFY(wait_until_ended(window, 5000));
    // The pause leaves time for any late line to arrive; the list must still end at the wait line.
    QTest::qWait(1200);
    QCOMPARE(messages(window.textbox), (QStringList{kPrepare, rate_limit_line(61)}));

    // The next press makes a new job; its lines follow the old ones.
    window.show();
    // run() after the job ended builds a new job in the same window. The text box is not emptied,
    // so the two earlier lines stay first, and the getUser fault, met once already, does not stop
    // this job.
    window.run();
    QVERIFY(wait_until_ended(window));
    QCOMPARE(messages(window.textbox),
             (QStringList{kPrepare, rate_limit_line(61), kPrepare, kStart, kDone}));
  }

  // "关闭" during a pass: the window goes, the pass runs to its end with its
  // lines in the text box and every note stored; one that meets the rate
  // limit shows its line and the job then ends without waiting.
  void closeDuringAPassLetsItRunToItsEnd_data() {
    QTest::addColumn<bool>("rate_limited");
    QTest::newRow("the pass ends") << false;
    QTest::newRow("the pass meets the rate limit") << true;
  }
  void closeDuringAPassLetsItRunToItsEnd() {
    QFETCH(bool, rate_limited);
    make_signed_in_database();
    // Delaying getUser by 1.5 seconds keeps the pass in flight while the test waits for the fake
    // to see that call and then clicks close.
    env_->fake.add_fault("getUser", Fault::delay_only(std::chrono::milliseconds(1500)));
    if (rate_limited) env_->fake.add_fault("getFilteredSyncChunk", Fault::rate_limit(60));
    SyncWindow window(env_->home.connection);
    window.show();
    window.run();
    QVERIFY(QTest::qWaitFor([&] { return env_->fake.call_count("getUser") == 1; }, 20000));
    window.close_btn->click();
    QVERIFY(!window.isVisible());
    // With the rate limit, the job must end within 10 seconds although the limit is 60. So a pass
    // whose window was closed does not wait, and the chunk request is made only once.
    QVERIFY(wait_until_ended(window, 10000));
    if (rate_limited) {
      QCOMPARE(messages(window.textbox), (QStringList{kPrepare, kStart, rate_limit_line(61)}));
      QCOMPARE(env_->fake.call_count("getFilteredSyncChunk"), 1);
    } else {
      QCOMPARE(messages(window.textbox), (QStringList{kPrepare, kStart, kDone}));
      QCOMPARE(stored_notes(env_->home.database()), 3);
    }
    // Unlike worker->stop() in stopDuringAPassEndsItQuietly, closing the window never writes the
    // stop record.
    QVERIFY(env_->home.log_text().find("Download stopped on request") == std::string::npos);
  }

  // The program's exit stops a pass wherever it is, quietly.
  void stopDuringAPassEndsItQuietly() {
    make_signed_in_database();
    // The pass waits for an answer that does not come before the stop.
    env_->fake.add_fault("getUser", Fault::delay_only(std::chrono::minutes(5)));
    SyncWindow window(env_->home.connection);
    window.show();
    window.run();
    QVERIFY(QTest::qWaitFor([&] { return env_->fake.call_count("getUser") == 1; }, 20000));
    // stop() must break into the pending getUser call: the delay is five minutes, but the job has
    // to end within 5 seconds.
    window.worker->stop();
    QVERIFY(wait_until_ended(window, 5000));
    // A stop is no failure: no line, an INFO record only.
    QCOMPARE(messages(window.textbox), (QStringList{kPrepare}));
    const auto log = env_->home.log_text();
    QVERIFY2(log.find("INFO:syncer:Download stopped on request\n") != std::string::npos,
             log.c_str());
    QVERIFY2(log.find("ERROR:syncer:") == std::string::npos, log.c_str());
  }

  void pressDuringAJobIsRefused() {
    make_signed_in_database();
    // A 1 second limit shows a 2 second wait, long enough for the second run() to land while the
    // job is still waiting.
    env_->fake.add_fault("getUser", Fault::rate_limit(1));
    SyncWindow window(env_->home.connection);
    window.show();
    window.run();
    QVERIFY(apptest::wait_for_message(window.textbox, rate_limit_line(2)));
    auto* job = window.worker.get();
    window.run();
    // The refused press keeps the same worker object and only adds kRefused.
    QCOMPARE(window.worker.get(), job);
    QCOMPARE(messages(window.textbox).last(), kRefused);
    // The window frame's own close hides the window and leaves the job alone.
    window.close();
    QVERIFY(!window.isVisible());
    QVERIFY(wait_until_ended(window));
    // After the 2 second wait, the kept job retries and completes, so its lines follow kRefused.
    QCOMPARE(messages(window.textbox),
             (QStringList{kPrepare, rate_limit_line(2), kRefused, kPrepare, kStart, kDone}));
  }

  // situation picks the setup in failureLines, expected is the whole list of messages, and logged
  // is a text the log must contain.
  void failureLines_data() {
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QString>("logged");
    QTest::newRow("no database file")
        << "no-db" << QStringList{kPrepare, kAccount} << "ERROR:syncer:Database file ";
    QTest::newRow("no auth_token row")
        << "no-token" << QStringList{kPrepare, kSystem}
        << "ERROR:syncer:Config ID auth_token not found in database!";
    QTest::newRow("token refused")
        << "refused" << QStringList{kPrepare, kAccount} << "ERROR:syncer:";
    QTest::newRow("another account's database")
        << "other-user" << QStringList{kPrepare, kStart, kAccount} << "ERROR:syncer:";
    QTest::newRow("other system error")
        << "system" << QStringList{kPrepare, kStart, kServer} << "ERROR:syncer:";
    // The other notes are stored; the count comes before the line of the
    // first note's failure.
    QTest::newRow("notes refused with a system error")
        << "notes-system"
        << QStringList{kPrepare, kStart, QStringLiteral("2 条笔记未能下载，下次下载时会重试"),
                       kServer}
        << "ERROR:syncer:2 note(s) could not be downloaded; the next download tries them again";
    // One getNote call is refused with PERMISSION_DENIED, so one note is left out and its count
    // line comes before kSystem.
    QTest::newRow("a note refused otherwise")
        << "note-user"
        << QStringList{kPrepare, kStart, QStringLiteral("1 条笔记未能下载，下次下载时会重试"),
                       kSystem}
        << "ERROR:syncer:1 note(s) could not be downloaded; the next download tries them again";
  }

  void failureLines() {
    QFETCH(QString, situation);
    QFETCH(QStringList, expected);
    QFETCH(QString, logged);
    if (situation == "no-token") make_signed_in_database("auth_token");
    if (situation == "refused") {
      make_signed_in_database();
      env_->fake.add_fault("getUser", Fault::refused_token());
    }
    if (situation == "other-user") make_signed_in_database("", "somebody-else");
    if (situation == "system") {
      make_signed_in_database();
      env_->fake.add_fault("getFilteredSyncChunk", Fault::system_error(4, "boom"));
    }
    if (situation == "notes-system") {
      make_signed_in_database();
      // Two getNote calls meet the system error, so two of the three notes are not stored and the
      // count line says 2.
      env_->fake.add_fault("getNote", Fault::system_error(4, "down"), 2);
    }
    if (situation == "note-user") {
      make_signed_in_database();
      env_->fake.add_fault(
          "getNote", Fault::user_error(evernote::edam::EDAMErrorCode::PERMISSION_DENIED, "Note"));
    }
    SyncWindow window(env_->home.connection);
    window.run();
    QVERIFY(wait_until_ended(window));
    QCOMPARE(messages(window.textbox), expected);
    const auto log = env_->home.log_text();
    QVERIFY2(log.find(logged.toStdString()) != std::string::npos, log.c_str());
    // startsWith("note") matches both note rows. notes-system leaves 2 notes out and note-user 1,
    // so 1 and 2 notes are stored, and the note synchronizer logs a record naming a note.
    if (situation.startsWith("note")) {
      const int left = situation == "notes-system" ? 2 : 1;
      QCOMPARE(stored_notes(env_->home.database()), 3 - left);
      QCOMPARE(log.find("ERROR:tessarch.note_synchronizer:Note '") != std::string::npos, true);
    }
  }

  // successes is how many matching calls go by before the token is revoked. seen++ == successes
  // revokes on the first chunk request for 0 and on the second getNote for 1, so the run breaks at
  // either stage and ends on the account line.
  void tokenRevokedInMidRun_data() {
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("successes");
    QTest::newRow("during the chunks") << "getFilteredSyncChunk" << 0;
    QTest::newRow("during the downloads") << "getNote" << 1;
  }

  void tokenRevokedInMidRun() {
    QFETCH(QString, call);
    QFETCH(int, successes);
    make_signed_in_database();
    const std::string name = call.toStdString();
    const std::string token = env_->fake.developer_token();
    std::atomic<int> seen{0};
    env_->fake.on_call([&](const std::string& called) {
      if (called == name && seen++ == successes) env_->fake.revoke_token(token);
    });
    SyncWindow window(env_->home.connection);
    window.run();
    QVERIFY(wait_until_ended(window));
    // The hook captures name, token and seen by reference, so it is removed before they leave
    // scope at the end of the test.
    env_->fake.on_call(nullptr);
    QCOMPARE(messages(window.textbox), (QStringList{kPrepare, kStart, kAccount}));
    const auto log = env_->home.log_text();
    QVERIFY2(
        log.find("ERROR:syncer:Authentication token expired or revoked!\n") != std::string::npos,
        log.c_str());
  }

  // The sync button builds the window on the first click and reuses it on the second, whose pass
  // appends its three lines to the first pass's. The notebook list is empty at the start and gains
  // the fake's 2 notebooks only when refresh_btn is clicked.
  void mainWindowKeepsOneSyncWindowAndItsLines() {
    make_signed_in_database();
    zettlox::MainWindow main(env_->home.connection);
    QCOMPARE(main.notebook_widget->count(), 0);
    main.sync_btn->click();
    auto* window = main.sync_window.get();
    QVERIFY(window && window->isVisible());
    QVERIFY(wait_until_ended(*window));
    main.sync_btn->click();
    QCOMPARE(main.sync_window.get(), window);
    QVERIFY(wait_until_ended(*window));
    QCOMPARE(messages(window->textbox),
             (QStringList{kPrepare, kStart, kDone, kPrepare, kStart, kDone}));
    // The list changes only through its own button.
    QCOMPARE(main.notebook_widget->count(), 0);
    main.refresh_btn->click();
    QCOMPARE(main.notebook_widget->count(), 2);
  }
};

APPTEST_MAIN(SyncWindowTest)
#include "sync_window_test.moc"
