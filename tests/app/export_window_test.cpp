// Export jobs and their windows: both modes with every message, failures, the
// main window's export buttons, and export jobs taking turns.

#include <SQLiteCpp/Database.h>

#include <QListWidget>
#include <QPushButton>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/exporter.h"
#include "app/main_export_window.h"
#include "app/main_window.h"
#include "tessarch/core/logging.h"
#include "tests/app/app_fixture.h"

using apptest::AppHome;
using apptest::messages;
using apptest::note;
using apptest::notebook;
using zettlox::ExportWindow;

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Two notebooks with notes (one in a stack), one without any, a trashed note.
void make_library(const std::filesystem::path& database) {
  apptest::make_database(
      database,
      {notebook("nb-work", "Work", "Office"), notebook("nb-home", "Home"),
       notebook("nb-empty", "Empty")},
      {note("n1", "nb-work", "Plan"), note("n2", "nb-work", "Budget"),
       note("n3", "nb-home", "Recipes"), note("n4", "nb-home", "Old", /*active=*/false)},
      {{"DB_VERSION", "5"}, {"USN", "0"}});
}

bool wait_until_idle(const ExportWindow& window) {
  return QTest::qWaitFor([&] { return !window.has_running_jobs(); }, 20000) &&
         // the queued lines of the last job arrive after it ended
         (QTest::qWait(50), true);
}

}  // namespace

class ExportWindowTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void exportAllWritesOneFilePerNotebookWithNotes() {
    AppHome home;
    make_library(home.database());
    ExportWindow window(true);
    window.run();
    QVERIFY(wait_until_idle(window));
    QCOMPARE(messages(window.textbox),
             (QStringList{"开始导出所有笔记本, 笔记总数: 3", "导出全部完成"}));
    QCOMPARE(apptest::files_below(home.output(), ".enex"),
             (std::vector<std::string>{"Home.enex", "Office/Work.enex"}));
    const auto work = read_file(home.output() / "Office" / "Work.enex");
    QVERIFY(work.find("<title>Plan</title>") != std::string::npos);
    QVERIFY(work.find("<title>Budget</title>") != std::string::npos);
    QVERIFY(work.find("export-date") == std::string::npos);
    QVERIFY(read_file(home.output() / "Home.enex").find("<title>Old</title>") == std::string::npos);
  }

  void exportAllTwiceOverwritesInPlace() {
    AppHome home;
    make_library(home.database());
    ExportWindow window(true);
    window.run();
    QVERIFY(wait_until_idle(window));
    window.run();
    QVERIFY(wait_until_idle(window));
    QCOMPARE(apptest::files_below(home.output(), ".enex"),
             (std::vector<std::string>{"Home.enex", "Office/Work.enex"}));
    QCOMPARE(messages(window.textbox).count(QStringLiteral("导出全部完成")), 2);
  }

  void selectedNotebooksWithTheirCounts() {
    AppHome home;
    make_library(home.database());
    // The empty notebook gets its note-less file; a notebook whose notes are
    // gone since the list was read counts 0 as well.
    ExportWindow window(
        false, std::vector{notebook("nb-empty", "Empty"), notebook("nb-work", "Work", "Office"),
                           notebook("nb-gone", "Gone")});
    window.run();
    QVERIFY(wait_until_idle(window));
    QCOMPARE(
        messages(window.textbox),
        (QStringList{"开始导出指定笔记本", "开始导出笔记本[Empty]", "该笔记本包含的笔记数量: 0",
                     "导出笔记本[Empty]完成", "开始导出笔记本[Work]", "该笔记本包含的笔记数量: 2",
                     "导出笔记本[Work]完成", "开始导出笔记本[Gone]", "该笔记本包含的笔记数量: 0",
                     "导出笔记本[Gone]完成", "导出全部完成"}));
    QCOMPARE(apptest::files_below(home.output(), ".enex"),
             (std::vector<std::string>{"Empty.enex", "Gone.enex", "Office/Work.enex"}));
    const auto empty = read_file(home.output() / "Empty.enex");
    QVERIFY(empty.find("<note>") == std::string::npos);
    QVERIFY(empty.ends_with("</en-export>"));
  }

  void nameThatNoFileMayHoldIsShownAsListed() {
    AppHome home;
    apptest::make_database(home.database(), {notebook("nb-1", "a/b:c")}, {note("n1", "nb-1", "T")},
                           {{"DB_VERSION", "5"}});
    ExportWindow window(false, std::vector{notebook("nb-1", "a/b:c")});
    window.run();
    QVERIFY(wait_until_idle(window));
    QVERIFY(messages(window.textbox).contains(QStringLiteral("开始导出笔记本[a/b:c]")));
    const auto files = apptest::files_below(home.output(), ".enex");
    QCOMPARE(files.size(), std::size_t{1});
    QVERIFY(files[0].find('/') == std::string::npos);  // no directory made from the name
  }

  void nothingTickedTouchesNothing() {
    AppHome home;  // no database at all: it must not be opened
    for (const auto& selection : {std::optional<std::vector<evernote::edam::Notebook>>{},
                                  std::optional<std::vector<evernote::edam::Notebook>>{
                                      std::vector<evernote::edam::Notebook>{}}}) {
      ExportWindow window(false, selection);
      window.run();
      QVERIFY(wait_until_idle(window));
      QCOMPARE(messages(window.textbox), QStringList{"请选择至少一个笔记本"});
    }
    QVERIFY(!std::filesystem::exists(home.output()));
    QVERIFY(home.log_text().find("Reading database") == std::string::npos);
  }

  void missingDatabaseIsASystemError_data() {
    QTest::addColumn<bool>("export_all");
    QTest::newRow("all notebooks") << true;
    QTest::newRow("ticked notebooks") << false;
  }

  void missingDatabaseIsASystemError() {
    QFETCH(bool, export_all);
    AppHome home;
    ExportWindow window(export_all, std::vector{notebook("nb-1", "One")});
    window.run();
    QVERIFY(wait_until_idle(window));
    QCOMPARE(messages(window.textbox), QStringList{"系统错误"});
    const auto log = home.log_text();
    QVERIFY2(log.find("ERROR:exporter:Database file " + home.database().string() +
                      " does not exist. Initialize database first!\n") != std::string::npos,
             log.c_str());
  }

  void databaseWithoutNotesCountsZeroThenFails() {
    AppHome home;
    apptest::make_database(home.database(), {notebook("nb-1", "One")}, {}, {{"DB_VERSION", "5"}});
    ExportWindow window(true);
    window.run();
    QVERIFY(wait_until_idle(window));
    QCOMPARE(messages(window.textbox),
             (QStringList{"开始导出所有笔记本, 笔记总数: 0", "系统错误"}));
    QVERIFY(home.log_text().find("ERROR:exporter:") != std::string::npos);
  }

  void onlyTrashedNotesExportNothing() {
    AppHome home;
    apptest::make_database(home.database(), {notebook("nb-1", "One")},
                           {note("n1", "nb-1", "Gone", false)}, {{"DB_VERSION", "5"}});
    ExportWindow window(true);
    window.run();
    QVERIFY(wait_until_idle(window));
    QCOMPARE(messages(window.textbox),
             (QStringList{"开始导出所有笔记本, 笔记总数: 0", "导出全部完成"}));
    QVERIFY(apptest::files_below(home.output(), ".enex").empty());
  }

  // One stored note that cannot be read: every other note is written, the
  // log names the note, and the job ends as a failure, not a success.
  void damagedNoteIsLeftOutAndTheExportFails_data() {
    QTest::addColumn<bool>("export_all");
    QTest::newRow("all notebooks") << true;
    QTest::newRow("ticked notebooks") << false;
  }

  void damagedNoteIsLeftOutAndTheExportFails() {
    QFETCH(bool, export_all);
    AppHome home;
    make_library(home.database());
    {
      SQLite::Database db(home.database().string(), SQLite::OPEN_READWRITE);
      db.exec("update notes set raw_note=x'00ff' where guid='n2'");
    }
    ExportWindow window(export_all, std::vector{notebook("nb-work", "Work", "Office"),
                                                notebook("nb-home", "Home")});
    window.run();
    QVERIFY(wait_until_idle(window));
    const auto shown = messages(window.textbox);
    QCOMPARE(shown.last(), QStringLiteral("系统错误"));
    QVERIFY(!shown.contains(QStringLiteral("导出全部完成")));
    QCOMPARE(apptest::files_below(home.output(), ".enex"),
             (std::vector<std::string>{"Home.enex", "Office/Work.enex"}));
    const auto work = read_file(home.output() / "Office" / "Work.enex");
    QVERIFY(work.find("<title>Plan</title>") != std::string::npos);
    QVERIFY(work.find("<title>Budget</title>") == std::string::npos);
    QVERIFY(read_file(home.output() / "Home.enex").find("<title>Recipes</title>") !=
            std::string::npos);
    const auto log = home.log_text();
    QVERIFY2(log.find("ERROR:tessarch.note_exporter:Note 'Budget' [n2] left out of the export: ") !=
                 std::string::npos,
             log.c_str());
    QVERIFY2(log.find("ERROR:exporter:1 note could not be read and was left out of the export. "
                      "The log names it.\n") != std::string::npos,
             log.c_str());
  }

  void exportTurnsNeverOverlap() {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        for (int k = 0; k < 20; ++k) {
          zettlox::ExportTurn turn;
          if (++inside > 1) overlapped = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          --inside;
        }
      });
    }
    for (auto& t : threads) t.join();
    QVERIFY(!overlapped);
  }

  void backToBackExportsOfTwoWindowsRunOneAfterTheOther() {
    AppHome home;
    std::vector<evernote::edam::Note> notes;
    for (int i = 0; i < 300; ++i) {
      notes.push_back(note("n" + std::to_string(i), "nb-work", "Note " + std::to_string(i), true,
                           "<en-note>" + std::string(2000, 'x') + "</en-note>"));
    }
    apptest::make_database(home.database(), {notebook("nb-work", "Work")}, notes,
                           {{"DB_VERSION", "5"}});
    ExportWindow all(true);
    ExportWindow selected(false, std::vector{notebook("nb-work", "Work")});
    QStringList order;  // every line of both windows in order of arrival
    connect(all.textbox, &QPlainTextEdit::textChanged, this, [&] {
      order << QStringLiteral("all:") +
                   messages(all.textbox).value(messages(all.textbox).size() - 1);
    });
    connect(selected.textbox, &QPlainTextEdit::textChanged, this, [&] {
      order << QStringLiteral("sel:") +
                   messages(selected.textbox).value(messages(selected.textbox).size() - 1);
    });
    all.run();
    selected.run();
    QVERIFY(wait_until_idle(all));
    QVERIFY(wait_until_idle(selected));
    QCOMPARE(order.size(), 2 + 5);
    // Whichever started first, its lines all come before the other's.
    const QString first = order.front().section(QLatin1Char(':'), 0, 0);
    for (int i = 0; i < order.size(); ++i) {
      const bool of_first = order[i].startsWith(first + QLatin1Char(':'));
      QVERIFY2(of_first == (i < (first == "all" ? 2 : 5)), qPrintable(order.join(" | ")));
    }
  }

  // An own notebook named like a shared one: ticking one exports that one
  // alone, into the file that exporting everything gives it as well.
  void tickingOneOfTwoSameNamedNotebooksExportsThatOne() {
    AppHome home;
    apptest::make_database(home.database(),
                           {notebook("nb-own", "Shared"), notebook("nb-linked", "Shared")},
                           {note("n1", "nb-own", "Mine"), note("n2", "nb-own", "Also mine"),
                            note("n3", "nb-linked", "Theirs")},
                           {{"DB_VERSION", "5"}});
    zettlox::MainWindow main;
    QCOMPARE(main.notebook_widget->count(), 2);
    main.notebook_widget->item(0)->setCheckState(Qt::Checked);  // rows of equal names: read order
    main.export_selected_btn->click();
    auto* selected = main.export_window.get();
    QVERIFY(wait_until_idle(*selected));
    QCOMPARE(messages(selected->textbox),
             (QStringList{"开始导出指定笔记本", "开始导出笔记本[Shared]",
                          "该笔记本包含的笔记数量: 2", "导出笔记本[Shared]完成", "导出全部完成"}));
    // The two take their names in order of guid, whichever is exported.
    QCOMPARE(apptest::files_below(home.output(), ".enex"),
             std::vector<std::string>{"Shared (1).enex"});
    const auto own = read_file(home.output() / "Shared (1).enex");
    QVERIFY(own.find("<title>Mine</title>") != std::string::npos);
    QVERIFY(own.find("<title>Also mine</title>") != std::string::npos);
    QVERIFY(own.find("<title>Theirs</title>") == std::string::npos);

    main.export_all_btn->click();
    QVERIFY(wait_until_idle(*main.export_window));
    QCOMPARE(apptest::files_below(home.output(), ".enex"),
             (std::vector<std::string>{"Shared (1).enex", "Shared.enex"}));
    QCOMPARE(read_file(home.output() / "Shared (1).enex"), own);
    const auto linked = read_file(home.output() / "Shared.enex");
    QVERIFY(linked.find("<title>Theirs</title>") != std::string::npos);
    QVERIFY(linked.find("<title>Mine</title>") == std::string::npos);
  }

  void mainWindowExportButtons() {
    AppHome home;
    make_library(home.database());
    zettlox::MainWindow main;

    // Nothing ticked: the selection is empty.
    main.export_selected_btn->click();
    auto* first = main.export_window.get();
    QVERIFY(first && !first->export_all && first->isVisible());
    QVERIFY(wait_until_idle(*first));
    QCOMPARE(messages(first->textbox), QStringList{"请选择至少一个笔记本"});

    // "导出全部" after "导出选中": a new window for all notebooks.
    main.export_all_btn->click();
    auto* all = main.export_window.get();
    QVERIFY(all && all != first && all->export_all && all->isVisible());
    QVERIFY(wait_until_idle(*all));
    QCOMPARE(messages(all->textbox),
             (QStringList{"开始导出所有笔记本, 笔记总数: 3", "导出全部完成"}));

    // Pressed again: the same window, emptied before the new job's lines.
    main.export_all_btn->click();
    QCOMPARE(main.export_window.get(), all);
    QVERIFY(wait_until_idle(*all));
    QCOMPARE(messages(all->textbox),
             (QStringList{"开始导出所有笔记本, 笔记总数: 3", "导出全部完成"}));

    // Closed, then pressed again: shown again.
    all->close_btn->click();
    QVERIFY(!all->isVisible());
    main.export_all_btn->click();
    QVERIFY(all->isVisible());
    QVERIFY(wait_until_idle(*all));

    // "导出选中" with the third of the list ticked: a new window each press.
    main.notebook_widget->item(2)->setCheckState(Qt::Checked);  // Work (E, H, W order)
    main.export_selected_btn->click();
    auto* selected = main.export_window.get();
    QVERIFY(selected != all && !selected->export_all);
    QCOMPARE(selected->notebooks->size(), std::size_t{1});
    QCOMPARE(selected->notebooks->front().guid, std::string("nb-work"));
    QVERIFY(wait_until_idle(*selected));
    QVERIFY(messages(selected->textbox).contains(QStringLiteral("开始导出笔记本[Work]")));
  }
};

APPTEST_MAIN(ExportWindowTest)
#include "export_window_test.moc"
