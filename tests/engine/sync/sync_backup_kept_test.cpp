// A run never leaves the backup with less than it had: each situation of the
// service is run once cleanly and once with every getNote failing, then
// cleanly; the export after the failed run still holds every note it held
// before, and after the clean run the database equals a new backup of the
// account.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "tessarch/core/cli_app_util.h"
#include "tessarch/export/note_exporter.h"
#include "tessarch/storage/cli_app_storage.h"
#include "tests/engine/sync/sync_fixture.h"
#include "tests/support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using evernote::edam::Note;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::Fault;
using testsupport::LinkAccess;

const std::string kSyncLog = "INFO:tessarch.note_synchronizer:";

fs::path test_data(const std::string& name) {
  const char* data = std::getenv("ZETTLOX_TEST_DATA");
  return fs::path(data ? data : "tests/data") / name;
}

// What an export of the database holds: "file|title" -> content, and what
// the database counts.
struct Export {
  std::map<std::string, std::string> notes;
  std::vector<std::string> log;
  bool operator==(const Export& other) const { return notes == other.notes; }
};

std::ostream& operator<<(std::ostream& out, const Export& e) {
  for (const auto& [key, content] : e.notes) out << "\n  " << key << " = " << content;
  return out;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Exports everything in the database (the trash too) into `out`; checks that
// the database counts exactly the notes that were written.
Export export_all(const fs::path& db, const fs::path& out) {
  tessarch::SqliteStorage storage(db);
  Export result;
  {
    testsupport::LogCapture log(spdlog::level::info);
    tessarch::RunContext context(false, true);
    tessarch::NoteExporter({.storage = storage,
                            .target_dir = out,
                            .single_notes = false,
                            .export_trash = true,
                            .no_export_date = true,
                            .overwrite = false})
        .export_notebooks();
    result.log = log.records();
  }
  const std::regex note_element(
      "<title>([^<]*)</title>[\\s\\S]*?<content>\\s*<!\\[CDATA\\[([\\s\\S]*?)\\]\\]>");
  std::int64_t active = 0, trashed = 0;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (!entry.is_regular_file()) continue;
    const std::string file = fs::relative(entry.path(), out).string();
    const std::string text = read_text(entry.path());
    for (std::sregex_iterator it(text.begin(), text.end(), note_element), end; it != end; ++it) {
      // The note's own content, without the document head the export adds.
      const std::string content = (*it)[2].str();
      result.notes[file + "|" + (*it)[1].str()] =
          content.substr(std::min(content.find("<en-note"), content.size()));
      ++(file == "Trash.enex" ? trashed : active);
    }
  }
  EXPECT_EQ(storage.notes().get_notes_count(), active);
  EXPECT_EQ(storage.notes().get_notes_count(false), trashed);
  return result;
}

std::int64_t previous_copies(const fs::path& db) {
  SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
  return conn.execAndGet("select count(*) from notes_previous").getInt64();
}

// The first backup of an account with two notebooks of its own (tagged
// notes, a trashed one) and a shared notebook of another account.
class BackupKept : public synctest::SyncTest {
 public:
  using SyncTest::account;
  using SyncTest::config_value;
  using SyncTest::service;

  void SetUp() override {
    SyncTest::SetUp();
    work = account.add_notebook("Work", "Office");
    home = account.add_notebook("Home");
    tag_a = account.add_tag("a");
    plan = account.add_note(work, "Plan", "<en-note>plan</en-note>", {}, {tag_a});
    memo = account.add_note(work, "Memo", "<en-note>memo</en-note>", {}, {tag_a});
    account.add_note(home, "Recipe", "<en-note>recipe</en-note>");
    account.move_to_trash(account.add_note(home, "Old", "<en-note>old</en-note>"));
    team = owner.add_notebook("Team");
    agenda = owner.add_note(team, "Agenda", "<en-note>agenda</en-note>");
    owner.add_note(team, "Minutes", "<en-note>minutes</en-note>");
    link = account.add_linked_notebook(owner, team, LinkAccess::shared_notebook, "Team");
    db = make_database();
    run();
    account_usn = account.update_count();
    owner_usn = owner.update_count();
  }

  // One run as the application makes it: its own storage, client and
  // synchroniser.
  void run(int workers = 5) {
    tessarch::SqliteStorage storage(db);
    auto client = make_client();
    make_synchronizer(*client, storage, workers)->sync();
  }

  Export exported() { return export_all(db, dir / ("export" + std::to_string(++exports_))); }
  std::int64_t previous_copies() const { return ::previous_copies(db); }

  // The database a new backup of the account would be.
  synctest::DatabaseContents fresh_backup() {
    const fs::path fresh = make_database("fresh.db");
    tessarch::SqliteStorage storage(fresh);
    auto client = make_client();
    make_synchronizer(*client, storage)->sync();
    return read_contents(fresh);
  }

  testsupport::FakeAccount& owner = service.add_account("owner", "s7");
  std::string work, home, tag_a, plan, memo, team, agenda, link;
  fs::path db;
  std::int32_t account_usn = 0, owner_usn = 0;  // after the first backup
  std::vector<std::string> run_log;             // the first run's records
  std::string first_error;                      // and its failure's text
  std::atomic<bool> tag_added{false};

 private:
  int exports_ = 0;
};

// One situation: what changes after the first backup, and what is checked.
struct Situation {
  std::string name;
  std::function<void(BackupKept&)> change;
  // Checks after the first run; `failed` tells whether it ended with a
  // failure.
  std::function<void(BackupKept&, bool failed)> after_first = [](BackupKept&, bool) {};
  // Checks after the clean runs.
  std::function<void(BackupKept&)> after_clean = [](BackupKept&) {};
  // Notes ("file|title") that leave the export even when the run fails.
  std::set<std::string> gone = {};
  // The first run meets a chunk that does not advance, whatever getNote does.
  bool chunk_stuck = false;
  int workers = 5;
  int clean_runs = 1;
};

const std::string kPlanKey = "Office/Work.enex|Plan";

std::vector<Situation> situations() {
  std::vector<Situation> all;

  all.push_back(
      {.name = "NoteUpdated",
       .change =
           [](BackupKept& t) {
             t.account.update_note(t.plan, [](Note& n) {
               n.title = "Plan v2";
               n.content = "<en-note>plan v2</en-note>";
             });
           },
       .after_first =
           [](BackupKept& t, bool failed) {
             if (!failed) return;
             // Read, counted and exported as it was stored; the
             // export says so for its notebook.
             Export e = t.exported();
             EXPECT_EQ(e.notes.at(kPlanKey), "<en-note>plan</en-note>");
             EXPECT_THAT(e.log, Contains("INFO:tessarch.note_exporter:Notebook 'Work': 1 "
                                         "note(s) exported from their previous copy, their "
                                         "update is not downloaded yet"));
           },
       .after_clean =
           [](BackupKept& t) {
             Export e = t.exported();
             EXPECT_EQ(e.notes.count(kPlanKey), 0u);
             EXPECT_EQ(e.notes.at("Office/Work.enex|Plan v2"), "<en-note>plan v2</en-note>");
             for (const auto& line : e.log) EXPECT_THAT(line, Not(HasSubstr("previous copy")));
           }});

  all.push_back({.name = "NotebookExpungedWithItsNotes",
                 .change =
                     [](BackupKept& t) {
                       auto archive = t.account.add_notebook("Archive");
                       auto filed = t.account.add_note(archive, "Filed");
                       t.account.add_note(archive, "Kept");
                       t.run();
                       // Filed waits for its new copy when its notebook goes.
                       t.account.update_note(
                           filed, [](Note& n) { n.content = "<en-note>filed v2</en-note>"; });
                       t.service.add_fault("getNote", Fault::system_error(4, "down"), 1000);
                       EXPECT_THROW(t.run(), evernote::edam::EDAMSystemException);
                       t.service.clear_faults();
                       // As the service does it: only the notebook is listed.
                       t.account.expunge_notebook(archive, /*list_notes=*/false);
                       t.account.update_note(
                           t.memo, [](Note& n) { n.content = "<en-note>memo v2</en-note>"; });
                     },
                 .after_first =
                     [](BackupKept& t, bool failed) {
                       EXPECT_EQ(t.previous_copies(), failed ? 1 : 0) << "only Memo's";
                       for (const auto& line : t.run_log)
                         EXPECT_THAT(line, Not(HasSubstr("no longer on the service")));
                       if (!failed) {
                         EXPECT_THAT(t.run_log, Contains(kSyncLog + "Expunged notebooks: 1"));
                         EXPECT_THAT(t.run_log, Contains(kSyncLog + "Expunged notes: 0"));
                       }
                     },
                 .gone = {"Archive.enex|Filed", "Archive.enex|Kept"}});

  all.push_back({.name = "StoredUsnAboveTheUpdateCount",
                 .change =
                     [](BackupKept& t) {
                       t.account.update_note(
                           t.memo, [](Note& n) { n.content = "<en-note>memo v2</en-note>"; });
                       tessarch::SqliteStorage(t.db).config().set_config_value("USN", "100000");
                     },
                 .after_first =
                     [](BackupKept& t, bool failed) {
                       const std::string remote = std::to_string(t.account.update_count());
                       EXPECT_THAT(
                           t.run_log,
                           Contains("WARNING:tessarch.note_synchronizer:Stored USN 100000 is "
                                    "above the service's update count " +
                                    remote + ", syncing user notebooks again from USN 0..."));
                       EXPECT_EQ(t.config_value(t.db, "USN"), remote);
                       // Every note of the account was scheduled again; each keeps its copy.
                       EXPECT_EQ(t.previous_copies(), failed ? 4 : 0);
                     }});

  all.push_back({.name = "AccountChunkDoesNotAdvance",
                 .change =
                     [](BackupKept& t) {
                       t.account.update_note(
                           t.memo, [](Note& n) { n.content = "<en-note>memo v2</en-note>"; });
                       t.service.add_fault("getFilteredSyncChunk", Fault::stuck_chunk(), 1000);
                     },
                 .after_first =
                     [](BackupKept& t, bool) {
                       EXPECT_THAT(t.first_error,
                                   HasSubstr("The service's sync chunk after USN " +
                                             std::to_string(t.account_usn) + " does not advance"));
                       EXPECT_EQ(t.service.call_count("getFilteredSyncChunk"), 1u);
                       EXPECT_EQ(t.service.call_count("getNote"), 0u);
                       EXPECT_EQ(t.config_value(t.db, "USN"), std::to_string(t.account_usn));
                     },
                 .chunk_stuck = true});

  all.push_back({.name = "LinkedNotebookChunkDoesNotAdvance",
                 .change =
                     [](BackupKept& t) {
                       t.owner.update_note(
                           t.agenda, [](Note& n) { n.content = "<en-note>agenda v2</en-note>"; });
                       t.service.add_fault("getLinkedNotebookSyncChunk", Fault::stuck_chunk(),
                                           1000);
                     },
                 .after_first =
                     [](BackupKept& t, bool) {
                       EXPECT_THAT(t.first_error,
                                   HasSubstr("sync chunk of linked notebook 'Team' [" + t.link +
                                             "] after USN " + std::to_string(t.owner_usn) +
                                             " does not advance"));
                       EXPECT_EQ(t.service.call_count("getLinkedNotebookSyncChunk"), 1u);
                       EXPECT_EQ(t.service.call_count("getNote"), 0u);
                     },
                 .chunk_stuck = true});

  all.push_back(
      {.name = "TagAddedPartWay",
       .change =
           [](BackupKept& t) {
             for (const auto& guid : {t.plan, t.memo})
               t.account.update_note(guid, [](Note& n) { n.content += " "; });
             // Once the download has read the tag list, a tag is made and
             // given to both notes: the next note downloaded has it.
             t.service.on_call([&t](const std::string& name) {
               if (t.tag_added || name != "getNote" || t.service.call_count("listTags") == 0)
                 return;
               t.tag_added = true;
               auto late = t.account.add_tag("late");
               for (const auto& guid : {t.plan, t.memo})
                 t.account.update_note(guid, [&](Note& n) { n.tagGuids = {t.tag_a, late}; });
             });
           },
       .after_clean =
           [](BackupKept& t) {
             // Read, read again for the new tag, and read by the run that
             // fetches both notes anew.
             EXPECT_EQ(t.service.call_count("listTags"), 3u);
             tessarch::SqliteStorage storage(t.db);
             for (const auto& n : storage.notes().iter_notes(t.work))
               EXPECT_THAT(n.tagNames, ::testing::ElementsAre("a", "late")) << n.title;
           },
       .workers = 1,
       .clean_runs = 2});
  return all;
}

void PrintTo(const Situation& situation, std::ostream* out) { *out << situation.name; }

class BackupKeptIn : public BackupKept,
                     public ::testing::WithParamInterface<std::tuple<Situation, bool>> {};

TEST_P(BackupKeptIn, TheSituation) {
  const auto& [situation, getnote_failing] = GetParam();
  situation.change(*this);
  service.clear_calls();
  const Export before = exported();

  if (getnote_failing) service.add_fault("getNote", Fault::system_error(4, "down"), 1000);
  bool failed = true;
  {
    testsupport::LogCapture log(spdlog::level::info);
    try {
      run(situation.workers);
      failed = false;
    } catch (const tessarch::SyncChunkError& e) {
      first_error = e.what();
      EXPECT_TRUE(situation.chunk_stuck) << e.what();
    } catch (const evernote::edam::EDAMSystemException& e) {
      first_error = e.what();
      EXPECT_TRUE(getnote_failing && !situation.chunk_stuck);
    }
    run_log = log.records();
  }
  EXPECT_EQ(failed, getnote_failing || situation.chunk_stuck);
  if (failed) {
    // Nothing the backup held is missing from the export, however far the
    // run came.
    Export expected = before;
    for (const auto& key : situation.gone) EXPECT_EQ(expected.notes.erase(key), 1u) << key;
    EXPECT_EQ(exported(), expected);
  }
  situation.after_first(*this, failed);

  service.clear_faults();
  for (int i = 0; i < situation.clean_runs; ++i) run(situation.workers);
  situation.after_clean(*this);
  EXPECT_EQ(previous_copies(), 0);
  EXPECT_EQ(read_contents(db), fresh_backup());
}

INSTANTIATE_TEST_SUITE_P(Situations, BackupKeptIn,
                         ::testing::Combine(::testing::ValuesIn(situations()), ::testing::Bool()),
                         [](const auto& info) {
                           return std::get<0>(info.param).name +
                                  (std::get<1>(info.param) ? "_GetNoteFailing" : "_Clean");
                         });

// ---- a database written before previous copies ------------------------------------

class OldDatabase : public synctest::SyncTest {};

Note fixture_note(const std::string& guid, const std::string& notebook, const std::string& title,
                  const std::string& content) {
  Note n;
  n.__set_guid(guid);
  n.__set_notebookGuid(notebook);
  n.__set_title(title);
  n.__set_content(content);
  return n;
}

TEST_F(OldDatabase, ADatabaseWrittenBeforePreviousCopiesOpensAndSyncs) {
  // The account as the backup in the file knew it, made in the same order
  // so that it has the same update counts (USN 7).
  const std::string work =
      account.add_notebook("Work", "Office", "0a0a0a0a-0000-4000-8000-000000000001");
  const std::string home = account.add_notebook("Home", "", "0a0a0a0a-0000-4000-8000-000000000002");
  const std::string plan =
      account.add_note(fixture_note("0b0b0b0b-0000-4000-8000-000000000003", work, "Plan",
                                    "<en-note>plan, first version</en-note>"));
  account.add_note(fixture_note("0b0b0b0b-0000-4000-8000-000000000004", home, "Recipe",
                                "<en-note>recipe</en-note>"));
  account.move_to_trash(account.add_note(fixture_note("0b0b0b0b-0000-4000-8000-000000000005", home,
                                                      "Old draft", "<en-note>draft</en-note>")));
  account.add_note(fixture_note("0b0b0b0b-0000-4000-8000-000000000007", work, "Unfinished",
                                "<en-note>unfinished</en-note>"));
  ASSERT_EQ(account.update_count(), 7);
  const fs::path db = dir / "evernote.db";
  fs::copy_file(test_data("notes_without_previous_copies.db"), db);

  // Since then Plan has changed and a note was added.
  account.update_note(plan, [](Note& n) { n.content = "<en-note>plan, second version</en-note>"; });
  account.add_note(work, "New", "<en-note>new</en-note>");

  {
    tessarch::SqliteStorage storage(db);
    EXPECT_NO_THROW(tessarch::raise_on_old_database_version(storage, tessarch::VersionZero::reset));
  }
  const Export before = export_all(db, dir / "before");
  EXPECT_EQ(before.notes.at("Office/Work.enex|Plan"), "<en-note>plan, first version</en-note>");

  // A run whose downloads all fail keeps Plan as it was stored.
  service.add_fault("getNote", Fault::system_error(4, "down"), 1000);
  {
    tessarch::SqliteStorage storage(db);
    auto client = make_client();
    testsupport::LogCapture quiet(spdlog::level::off);
    EXPECT_THROW(make_synchronizer(*client, storage)->sync(), evernote::edam::EDAMSystemException);
  }
  EXPECT_EQ(export_all(db, dir / "after failed run"), before);
  EXPECT_EQ(previous_copies(db), 1);
  {
    // What a release that knows only the notes table would download.
    SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(
        conn.execAndGet("select group_concat(title) from (select title from notes where raw_note "
                        "is null order by title)")
            .getString(),
        "New,Plan,Unfinished");
  }

  service.clear_faults();
  {
    tessarch::SqliteStorage storage(db);
    auto client = make_client();
    make_synchronizer(*client, storage)->sync();
  }
  const Export after = export_all(db, dir / "after");
  EXPECT_EQ(after.notes, (std::map<std::string, std::string>{
                             {"Office/Work.enex|New", "<en-note>new</en-note>"},
                             {"Office/Work.enex|Plan", "<en-note>plan, second version</en-note>"},
                             {"Office/Work.enex|Unfinished", "<en-note>unfinished</en-note>"},
                             {"Home.enex|Recipe", "<en-note>recipe</en-note>"},
                             {"Trash.enex|Old draft", "<en-note>draft</en-note>"}}));
  EXPECT_EQ(previous_copies(db), 0);
  EXPECT_EQ(scheduled_count(db), 0);
  EXPECT_EQ(config_value(db, "USN"), std::to_string(account.update_count()));
}

}  // namespace
