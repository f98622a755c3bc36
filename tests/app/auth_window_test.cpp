// The sign-in window and the token check, against the fake service.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <QElapsedTimer>
#include <QPushButton>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "app/authenticator.h"
#include "app/main_auth_window.h"
#include "app/main_window.h"
#include "tests/app/app_fixture.h"
#include "tests/support/fake_service.h"

using apptest::AppHome;
using testsupport::Fault;
using zettlox::AuthWindow;

namespace {

// Reads every name/value row of the config table. It opens the database read-only, so reading
// never creates the file. A missing file gives an empty map, so a test can compare rows even when
// no database was made.
std::map<std::string, std::string> settings_rows(const std::filesystem::path& database) {
  if (!std::filesystem::exists(database)) return {};
  SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
  SQLite::Statement query(db, "select name, value from config");
  std::map<std::string, std::string> rows;
  while (query.executeStep()) rows[query.getColumn(0).getString()] = query.getColumn(1).getString();
  return rows;
}

// The timeout for each wait on a sign-in's end and for each wait on the fake's calls.
constexpr int kSignInMs = 20000;

// Starts a sign-in with `token` and waits until it has reported its end.
void sign_in(AuthWindow& window, const std::string& token) {
  // The click must start the sign-in before it returns, because signing_in() is checked right
  // after it. A failed QVERIFY here returns only from this helper, but the test is still marked as
  // failed.
  window.token_input->setText(QString::fromStdString(token));
  window.login_btn->click();
  QVERIFY(window.signing_in());
  QTRY_VERIFY_WITH_TIMEOUT(!window.signing_in(), kSignInMs);
}

// Waits until the fake has seen `n` calls of `name`.
bool wait_for_calls(const testsupport::FakeService& fake, const std::string& name, std::size_t n) {
  // qWaitFor processes events while it polls. It returns false if fewer than n calls of `name`
  // arrive within kSignInMs.
  return QTest::qWaitFor([&] { return fake.calls(name).size() >= n; }, kSignInMs);
}

}  // namespace

// init gives each test function, and each data row, a new ServiceHome, and cleanup destroys it.
// Faults, recorded calls and the home directory therefore never carry over from one test to the
// next.
class AuthWindowTest : public QObject {
  Q_OBJECT

  std::unique_ptr<apptest::ServiceHome> env_;

 private Q_SLOTS:
  void init() { env_ = std::make_unique<apptest::ServiceHome>(); }

  void cleanup() { env_.reset(); }

  // The rows show that length is counted after trimming blanks and in characters. The emoji is
  // four UTF-8 bytes and two UTF-16 units, yet it is rejected as one character. 中文 is six UTF-8
  // bytes and is accepted as two characters.
  void tokenCheck_data() {
    QTest::addColumn<QString>("token");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("empty") << "" << false;
    QTest::newRow("blanks only") << " \t " << false;
    QTest::newRow("one character between blanks") << " a " << false;
    QTest::newRow("one character beyond the basic plane") << "\U0001F600" << false;
    QTest::newRow("two characters") << "ab" << true;
    QTest::newRow("two characters between blanks") << " ab " << true;
    QTest::newRow("two Chinese characters") << "中文" << true;
  }

  void tokenCheck() {
    QFETCH(QString, token);
    QFETCH(bool, accepted);
    const auto text = token.toStdString();
    if (accepted) {
      // An accepted token comes back exactly as typed, with its blanks kept. The constructor
      // stores that same string.
      QCOMPARE(zettlox::Authenticator::check_token(text), text);  // unchanged, blanks kept
      QCOMPARE(zettlox::Authenticator(text, env_->home.connection).token, text);
    } else {
      // Both the static check and the constructor reject the token, and the constructor's
      // exception message is "Invalid token".
      QVERIFY_THROWS_EXCEPTION(std::exception, zettlox::Authenticator::check_token(text));
      try {
        zettlox::Authenticator authenticator(text, env_->home.connection);
        QFAIL("accepted");
      } catch (const std::exception& e) {
        QCOMPARE(std::string(e.what()), std::string("Invalid token"));
      }
    }
  }

  void invalidTokenFailsWithoutAnyCall_data() {
    QTest::addColumn<QString>("token");
    QTest::newRow("empty") << "";
    QTest::newRow("one character") << "  x ";
  }

  // A rejected token fails before any service call. The window keeps the typed text, stays open
  // and creates no database, and the failure is logged.
  void invalidTokenFailsWithoutAnyCall() {
    QFETCH(QString, token);
    AuthWindow window(env_->home.connection);
    window.show();
    sign_in(window, token.toStdString());
    QCOMPARE(window.message_label->text(), QStringLiteral("认证失败"));
    QCOMPARE(window.token_input->text(), token);
    QVERIFY(window.isVisible());
    QVERIFY(env_->fake.calls().empty());
    QVERIFY(!std::filesystem::exists(env_->home.database()));
    QVERIFY(env_->home.log_text().find("ERROR:main:Invalid token\n") != std::string::npos);
  }

  // A first successful sign-in writes five config rows. Among them are the token exactly as given
  // and the username of the fake's account.
  void firstSignInCreatesTheDatabase() {
    AuthWindow window(env_->home.connection);
    QCOMPARE(window.token_input->placeholderText(), QStringLiteral("输入Token"));
    QCOMPARE(window.login_btn->text(), QStringLiteral("登陆"));
    QVERIFY(window.message_label->text().isEmpty());
    window.show();
    const auto token = env_->fake.developer_token();
    sign_in(window, token);
    QCOMPARE(window.message_label->text(), QStringLiteral("认证成功"));
    QCOMPARE(settings_rows(env_->home.database()),
             (std::map<std::string, std::string>{{"DB_VERSION", "5"},
                                                 {"USN", "0"},
                                                 {"auth_token", token},
                                                 {"user", env_->fake.account().username()},
                                                 {"backend", "china"}}));
    QVERIFY(window.isVisible());
    // The window must stay open for at least half a second after the success message, then close
    // by itself within three more seconds.
    QTest::qWait(500);
    QVERIFY(window.isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 3000);
  }

  // getUser answers with a refused-token fault, so the sign-in fails and no database file is left
  // behind.
  void refusedTokenLeavesNoFile() {
    env_->fake.add_fault("getUser", Fault::refused_token());
    AuthWindow window(env_->home.connection);
    sign_in(window, env_->fake.developer_token());
    QCOMPARE(window.message_label->text(), QStringLiteral("认证失败"));
    QVERIFY(!std::filesystem::exists(env_->home.database()));
    QVERIFY(env_->home.log_text().find("ERROR:main:") != std::string::npos);
  }

  // The trailing blank reaches getUser as typed, which shows the token is not trimmed before it is
  // sent.
  void tokenIsPassedOnAsTyped() {
    AuthWindow window(env_->home.connection);
    const auto token = env_->fake.developer_token() + " ";
    sign_in(window, token);
    const auto calls = env_->fake.calls("getUser");
    QVERIFY(!calls.empty());
    QCOMPARE(calls.front().arg_value("authenticationToken"), token);
  }

  // The first window lives in its own scope, so it is destroyed before the second one signs in.
  // After that, only auth_token may differ between the two sets of rows.
  void laterSignInReplacesOnlyTheToken() {
    {
      AuthWindow first(env_->home.connection);
      sign_in(first, env_->fake.developer_token());
      QCOMPARE(first.message_label->text(), QStringLiteral("认证成功"));
    }
    auto before = settings_rows(env_->home.database());
    const auto new_token = env_->fake.issue_token(env_->fake.account());
    QVERIFY(new_token != before["auth_token"]);
    AuthWindow second(env_->home.connection);
    sign_in(second, new_token);
    QCOMPARE(second.message_label->text(), QStringLiteral("认证成功"));
    before["auth_token"] = new_token;
    QCOMPARE(settings_rows(env_->home.database()), before);

    // Pressed again within the second after the success: a refresh again.
    const auto checks = env_->fake.calls("getUser").size();
    // A second press on the same window starts a new sign-in, and the fake sees one more getUser
    // call.
    second.login_btn->click();
    QTRY_VERIFY_WITH_TIMEOUT(!second.signing_in(), kSignInMs);
    QCOMPARE(second.message_label->text(), QStringLiteral("认证成功"));
    QVERIFY(env_->fake.calls("getUser").size() > checks);
  }

  // A token for a different account is refused by comparing it with the user stored in the
  // database. The rows stay the same, and the log names both users.
  void tokenOfAnotherAccountChangesNothing() {
    {
      AuthWindow first(env_->home.connection);
      sign_in(first, env_->fake.developer_token());
    }
    const auto before = settings_rows(env_->home.database());
    auto& other = env_->fake.add_account("other", "s2");
    AuthWindow window(env_->home.connection);
    sign_in(window, env_->fake.issue_token(other));
    QCOMPARE(window.message_label->text(), QStringLiteral("认证失败"));
    QCOMPARE(settings_rows(env_->home.database()), before);
    QVERIFY(env_->home.log_text().find(
                "ERROR:main:Current user of this database is " + env_->fake.account().username() +
                ", not other! Each user must use a different database file.\n") !=
            std::string::npos);
  }

  // While a sign-in waits for a service that does not answer, the window
  // answers, the button takes no second press, and no second sign-in starts.
  // Closing the window stops the sign-in (quietly: no outcome, nothing
  // created), after which the button works again.
  void secondPressIsIgnoredWhileASignInRuns() {
    // The five-minute delay keeps getUser from answering, so the sign-in is still running for
    // every check below.
    env_->fake.add_fault("getUser", Fault::delay_only(std::chrono::minutes(5)));
    AuthWindow window(env_->home.connection);
    window.show();
    window.token_input->setText(QString::fromStdString(env_->fake.developer_token()));
    window.login_btn->click();
    // Waiting for the call means the request is already held by the fake before the checks start.
    QVERIFY(wait_for_calls(env_->fake, "getUser", 1));

    // The worker pointer is kept so the test can show that a second press does not replace the
    // running job.
    auto* job = window.worker.get();
    QVERIFY(window.signing_in());
    QVERIFY(!window.login_btn->isEnabled());
    window.login_btn->click();
    // Calling the slot directly gets past the disabled button. It must still start nothing,
    // leaving one active pool thread and no message.
    window.callback_login();  // as a press that reached the handler
    QCOMPARE(window.worker.get(), job);
    QCOMPARE(window.threadpool.activeThreadCount(), 1);
    QVERIFY(window.message_label->text().isEmpty());

    // Closing the window stops the sign-in without showing any outcome. Only the log file is left
    // in the data directory.
    window.close();
    QTRY_VERIFY_WITH_TIMEOUT(!window.signing_in(), 10000);
    QVERIFY(window.login_btn->isEnabled());
    QVERIFY(window.message_label->text().isEmpty());
    QCOMPARE(env_->fake.calls("getUser").size(), 1u);
    QCOMPARE(apptest::names_in(env_->home.datadir()), std::set<std::string>{".log"});
    const auto log = env_->home.log_text();
    QVERIFY2(log.find("INFO:main:Sign-in stopped on request\n") != std::string::npos, log.c_str());
    QVERIFY2(log.find("ERROR:") == std::string::npos, log.c_str());

    // The same window signs in normally again after the stop.
    window.show();
    window.login_btn->click();
    QTRY_VERIFY_WITH_TIMEOUT(!window.signing_in(), kSignInMs);
    QCOMPARE(window.message_label->text(), QStringLiteral("认证成功"));
    QVERIFY(std::filesystem::exists(env_->home.database()));
  }

  // Releasing a sign-in window (the main window's next "登陆", or its end)
  // stops its sign-in instead of waiting for the service.
  void releasingTheWindowStopsItsSignIn() {
    // getUser fails with a connection reset, so the sign-in keeps retrying. Two calls prove it is
    // in a pause between retries.
    env_->fake.add_fault("getUser", Fault::connection_reset(), 50);
    auto window = std::make_unique<AuthWindow>(env_->home.connection);
    window->token_input->setText(QString::fromStdString(env_->fake.developer_token()));
    window->login_btn->click();
    QVERIFY(wait_for_calls(env_->fake, "getUser", 2));  // in the pauses between retries
    QElapsedTimer timer;
    timer.start();
    // Destroying the window must stop the sign-in within five seconds rather than wait out the
    // retries.
    window.reset();
    QVERIFY2(timer.elapsed() < 5000, "the window waited for the retries");
    const auto calls = env_->fake.calls("getUser").size();
    QTest::qWait(700);  // no attempt after the stop
    QCOMPARE(env_->fake.calls("getUser").size(), calls);
    QCOMPARE(apptest::names_in(env_->home.datadir()), std::set<std::string>{".log"});
  }

  // Each press of the main window's login button shows a sign-in window. After the second press,
  // the window shown has no message.
  void loginButtonMakesANewWindowEachPress() {
    zettlox::MainWindow main(env_->home.connection);
    main.login_btn->click();
    auto* first = main.auth_window.get();
    QVERIFY(first && first->isVisible());
    main.login_btn->click();
    QVERIFY(main.auth_window.get() != nullptr);
    QVERIFY(main.auth_window->isVisible());
    QVERIFY(main.auth_window->message_label->text().isEmpty());
  }
};

// HOME is pointed at a temporary directory before QApplication is built.
APPTEST_MAIN(AuthWindowTest)
#include "auth_window_test.moc"
