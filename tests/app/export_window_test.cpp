// Export jobs and their windows: both modes with every message, failures, the
// main window's export buttons, and export jobs taking turns.

#include <SQLiteCpp/Database.h>

#include <QListWidget>
#include <QPushButton>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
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
  // A job queues its lines before it is marked ended: deliver them.
  return QTest::qWaitFor([&] { return !window.has_running_jobs(); }, 20000) &&
         (QCoreApplication::sendPostedEvents(), true);
}

// Runs one job of a new window to its end and returns its lines.
QStringList export_once(bool export_all,
                        std::optional<std::vector<evernote::edam::Notebook>> ticked = {}) {
  ExportWindow window(export_all, std::move(ticked));
  window.run();
  if (!wait_until_idle(window)) return {"timed out"};
  return messages(window.textbox);
}

// How often each note title appears in the files written by the exports
// (every ".enex" below the directory but those given).
std::map<std::string, int> titles_below(const std::filesystem::path& dir,
                                        const std::set<std::string>& not_ours) {
  std::map<std::string, int> seen;
  for (const auto& file : apptest::files_below(dir, ".enex")) {
    if (not_ours.contains(file)) continue;
    const std::string text = read_file(dir / file);
    for (std::size_t at = text.find("<title>"); at != std::string::npos;
         at = text.find("<title>", at + 1)) {
      const std::size_t end = text.find("</title>", at);
      ++seen[text.substr(at + 7, end - at - 7)];
    }
  }
  return seen;
}

void sql(const std::filesystem::path& database, const std::string& statement) {
  SQLite::Database db(database.string(), SQLite::OPEN_READWRITE);
  db.exec(statement);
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

  // The export directory over weeks: a notebook renamed, one emptied, one
  // expunged with its stack, a note moved between stacks. The export of all
  // notebooks removes exactly the files earlier exports wrote and it did not
  // write again (and the stack directory that emptied); the user's own files,
  // the converter's output beside a file that stays, and a file of ours that
  // the user changed stay. The export of a selection removes nothing.
  void exportAllRemovesOnlyTheFilesItsEarlierExportsWrote() {
    AppHome home;
    apptest::make_database(
        home.database(),
        {notebook("nb-a", "Alpha", "Old"), notebook("nb-b", "Beta"), notebook("nb-c", "Gamma"),
         notebook("nb-d", "Delta", "New"), notebook("nb-e", "Kept")},
        {note("n1", "nb-a", "One"), note("n2", "nb-a", "Two"), note("n3", "nb-b", "Three"),
         note("n4", "nb-c", "Four"), note("n5", "nb-d", "Five"), note("n6", "nb-e", "Six")},
        {{"DB_VERSION", "5"}});
    const auto out = home.output();
    QCOMPARE(export_once(true).last(), QStringLiteral("导出全部完成"));
    QCOMPARE(apptest::files_below(out, ".enex"),
             (std::vector<std::string>{"Beta.enex", "Gamma.enex", "Kept.enex", "New/Delta.enex",
                                       "Old/Alpha.enex"}));
    // The user's own files, the converter's output of a file that stays, and
    // a file of ours the user then edited.
    const std::string own = "<en-export>mine</en-export>";
    std::ofstream(out / "Mine.enex") << own;
    std::filesystem::create_directories(out / "Old" / "Sub");
    std::ofstream(out / "Old" / "Sub" / "Theirs.enex") << own;
    std::ofstream(out / "notes.txt") << "list";
    std::filesystem::create_directories(out / "New" / "Delta.markdown");
    std::ofstream(out / "New" / "Delta.markdown" / "README.md") << "# Five";
    std::ofstream(out / "Kept.enex", std::ios::app) << "\n<!-- edited -->";

    // Renamed, emptied (its note moved away), expunged with its notes, a
    // note moved from one stack to the other, and Kept's notes gone too.
    sql(home.database(), "update notebooks set name='Beta 2' where guid='nb-b'");
    sql(home.database(), "update notes set notebook_guid='nb-b' where guid='n4'");
    sql(home.database(), "update notes set notebook_guid='nb-d' where guid='n2'");
    sql(home.database(), "delete from notebooks where guid='nb-a'");
    sql(home.database(), "delete from notes where guid='n1'");
    sql(home.database(), "delete from notes where guid='n6'");

    // A selection writes its file and removes nothing.
    QCOMPARE(export_once(false, std::vector{notebook("nb-b", "Beta 2")}).last(),
             QStringLiteral("导出全部完成"));
    QCOMPARE(apptest::files_below(out, ".enex"),
             (std::vector<std::string>{"Beta 2.enex", "Beta.enex", "Gamma.enex", "Kept.enex",
                                       "Mine.enex", "New/Delta.enex", "Old/Alpha.enex",
                                       "Old/Sub/Theirs.enex"}));

    QCOMPARE(export_once(true), (QStringList{"开始导出所有笔记本, 笔记总数: 4", "导出全部完成"}));
    QCOMPARE(apptest::files_below(out, ".enex"),
             (std::vector<std::string>{"Beta 2.enex", "Kept.enex", "Mine.enex", "New/Delta.enex",
                                       "Old/Sub/Theirs.enex"}));
    QCOMPARE(read_file(out / "Mine.enex"), own);
    QCOMPARE(read_file(out / "Old" / "Sub" / "Theirs.enex"), own);
    QCOMPARE(read_file(out / "notes.txt"), std::string("list"));
    QCOMPARE(read_file(out / "New" / "Delta.markdown" / "README.md"), std::string("# Five"));
    QVERIFY(read_file(out / "Kept.enex").ends_with("<!-- edited -->"));
    const std::map<std::string, int> once{{"Two", 1}, {"Three", 1}, {"Four", 1}, {"Five", 1}};
    QCOMPARE(titles_below(out, {"Mine.enex", "Old/Sub/Theirs.enex", "Kept.enex"}), once);

    const auto log = home.log_text();
    for (const auto& gone : {out / "Beta.enex", out / "Gamma.enex", out / "Old" / "Alpha.enex"}) {
      QVERIFY2(log.find("INFO:tessarch.export_record:Removed " + gone.string() + ":") !=
                   std::string::npos,
               log.c_str());
    }
    QVERIFY(log.find("Removed " + (out / "Kept.enex").string()) == std::string::npos);

    // Once the user's files are gone from it, the stack directory that an
    // export made goes too; nothing else changes.
    std::filesystem::remove_all(out / "Old" / "Sub");
    QCOMPARE(export_once(true).last(), QStringLiteral("导出全部完成"));
    QVERIFY(!std::filesystem::exists(out / "Old"));
    QCOMPARE(apptest::files_below(out, ".enex"),
             (std::vector<std::string>{"Beta 2.enex", "Kept.enex", "Mine.enex", "New/Delta.enex"}));
  }

  // An export of all notebooks that fails removes nothing; what it wrote is
  // recorded, so that the next one that succeeds cleans up.
  void failedExportAllRemovesNothing() {
    AppHome home;
    make_library(home.database());
    QCOMPARE(export_once(true).last(), QStringLiteral("导出全部完成"));
    sql(home.database(), "update notebooks set name='Home 2' where guid='nb-home'");
    sql(home.database(), "update notes set raw_note=x'00ff' where guid='n2'");
    QCOMPARE(export_once(true).last(), QStringLiteral("系统错误"));
    QCOMPARE(apptest::files_below(home.output(), ".enex"),
             (std::vector<std::string>{"Home 2.enex", "Home.enex", "Office/Work.enex"}));
    sql(home.database(), "delete from notes where guid='n2'");
    QCOMPARE(export_once(true).last(), QStringLiteral("导出全部完成"));
    QCOMPARE(apptest::files_below(home.output(), ".enex"),
             (std::vector<std::string>{"Home 2.enex", "Office/Work.enex"}));
  }

  // Active notes whose notebook has no row: counted and written, into a
  // file named after the notebook guid they carry.
  void notesWithoutNotebookRowAreExported() {
    AppHome home;
    make_library(home.database());
    sql(home.database(), "delete from notebooks where guid='nb-home'");
    QCOMPARE(export_once(true), (QStringList{"开始导出所有笔记本, 笔记总数: 3", "导出全部完成"}));
    QCOMPARE(apptest::files_below(home.output(), ".enex"),
             (std::vector<std::string>{"Office/Work.enex", "nb-home.enex"}));
    QCOMPARE(titles_below(home.output(), {}),
             (std::map<std::string, int>{{"Plan", 1}, {"Budget", 1}, {"Recipes", 1}}));
  }

  // A stack name the file system refuses ("a." and 110 Chinese characters:
  // more than 255 bytes after the last dot) fails its notebook alone; the
  // lines name it, the others are written, and the job ends as a failure.
  void nameTheFileSystemRefusesFailsItsNotebookAlone_data() {
    QTest::addColumn<bool>("export_all");
    QTest::newRow("all notebooks") << true;
    QTest::newRow("ticked notebooks") << false;
  }
  void nameTheFileSystemRefusesFailsItsNotebookAlone() {
    QFETCH(bool, export_all);
    AppHome home;
    std::string stack = "a.";
    for (int i = 0; i < 110; ++i) stack += "\xE4\xB8\xAD";  // 中
    apptest::make_database(
        home.database(),
        {notebook("nb-1", "First"), notebook("nb-2", "Bad", stack), notebook("nb-3", "Last")},
        {note("n1", "nb-1", "A"), note("n2", "nb-2", "B"), note("n3", "nb-3", "C")},
        {{"DB_VERSION", "5"}});
    const auto shown = export_once(
        export_all, std::vector{notebook("nb-1", "First"), notebook("nb-2", "Bad", stack),
                                notebook("nb-3", "Last")});
    if (export_all) {
      QCOMPARE(shown, (QStringList{"开始导出所有笔记本, 笔记总数: 3", "开始导出笔记本[Bad]",
                                   "系统错误", "系统错误"}));
    } else {
      QCOMPARE(shown, (QStringList{"开始导出指定笔记本", "开始导出笔记本[First]",
                                   "该笔记本包含的笔记数量: 1", "导出笔记本[First]完成",
                                   "开始导出笔记本[Bad]", "该笔记本包含的笔记数量: 1", "系统错误",
                                   "开始导出笔记本[Last]", "该笔记本包含的笔记数量: 1",
                                   "导出笔记本[Last]完成", "系统错误"}));
    }
    QCOMPARE(apptest::files_below(home.output(), ".enex"),
             (std::vector<std::string>{"First.enex", "Last.enex"}));
    const auto log = home.log_text();
    QVERIFY2(
        log.find("ERROR:tessarch.note_exporter:Notebook 'Bad' [nb-2] left out of the export: "
                 "File name is too long but cannot be safely trimmed: a\n") != std::string::npos,
        log.c_str());
    QVERIFY2(log.find("ERROR:exporter:1 notebook could not be written and was left out of the "
                      "export. The log names it.\n") != std::string::npos,
             log.c_str());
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
    zettlox::MainWindow main(home.connection);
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
    zettlox::MainWindow main(home.connection);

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
