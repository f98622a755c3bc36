// The main window's conversion and log upload buttons, pressed as the user
// does, with Qt's own modal message boxes.

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <filesystem>
#include <fstream>

#include "app/converter.h"
#include "app/main_window.h"
#include "tessarch/core/config_defaults.h"
#include "tests/app/app_fixture.h"

using apptest::AppHome;
using zettlox::MainWindow;

namespace {

struct ShownBox {
  QString title, text;
  QWidget* parent = nullptr;
  int icon = -1;
};

// Presses the button and records the modal box it shows, closing it.
ShownBox press_for_box(QPushButton* button) {
  ShownBox shown;
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    shown = {box->windowTitle(), box->text(), box->parentWidget(), box->icon()};
    box->accept();
  });
  button->click();
  return shown;
}

}  // namespace

class ToolButtonsTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // One conversion window, reused; its text is emptied at every press. No
  // converter lies beside this program, so each file shows its start line and
  // the start failure.
  void convert_button_reuses_one_window() {
    AppHome home;
    std::filesystem::create_directories(home.output() / "Work");
    std::ofstream(home.output() / "Work" / "Notes.enex") << "<en-export/>";
    MainWindow window(home.connection);

    window.convert_md_btn->click();
    QVERIFY(window.convert_window);
    zettlox::ConvertWindow* first = window.convert_window.get();
    QVERIFY(first->isVisible());
    const QStringList lines{"开始处理[Notes.enex]", "转换enex文件错误"};
    QTRY_VERIFY(first->worker->done());  // the start failure has come in
    QCOMPARE(apptest::messages(first->textbox), lines);
    first->close_btn->click();
    QVERIFY(!first->isVisible());
    window.convert_md_btn->click();
    QCOMPARE(window.convert_window.get(), first);
    QVERIFY(first->isVisible());
    QCOMPARE(apptest::messages(first->textbox), QStringList());  // emptied
    QTRY_VERIFY(first->worker->done());
    QCOMPARE(apptest::messages(first->textbox), lines);
  }

  void send_log_button_shows_the_outcome_over_the_main_window() {
    AppHome home;
    MainWindow window(home.connection);

    // Nothing listens at the log server's address.
    tessarch::config_defaults().set("SEND_LOG_URL", std::string("https://127.0.0.1:1/api/log/"));
    ShownBox failed = press_for_box(window.send_log_btn);
    QCOMPARE(failed.title, QStringLiteral("错误"));
    QVERIFY2(failed.text.startsWith(QStringLiteral("发送日志失败: ")), qPrintable(failed.text));
    QCOMPARE(failed.icon, int(QMessageBox::Information));
    QCOMPARE(failed.parent, &window);

    // The log file removed while the application runs.
    std::filesystem::remove(home.log_file());
    ShownBox missing = press_for_box(window.send_log_btn);
    QCOMPARE(missing.title, QStringLiteral("错误"));
    QCOMPARE(missing.text, QStringLiteral("日志文件不存在"));
    QCOMPARE(missing.icon, int(QMessageBox::Critical));
    QCOMPARE(missing.parent, &window);
  }
};

APPTEST_MAIN(ToolButtonsTest)
#include "tool_buttons_test.moc"
