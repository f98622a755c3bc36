// A run never leaves the backup with less than it had: each situation of the
// service is run once cleanly, once with every getNote refused (each note's
// own failure) and once with every getNote meeting the rate limit (a failure
// of the whole run), then cleanly; the export after a failed run still holds
// every note it held before, the notes that could be downloaded are stored,
// and after the clean run the database equals a new backup of the account.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "edam/Errors_types.h"
#include "tessarch/client/http_transport.h"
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

// What getNote does in the first run of a situation, beside the situation's
// own faults: it answers, it refuses every note (EDAM system error, each
// note's own failure), or it meets the rate limit (a failure of the run).
enum class GetNote { answering, refusing, rate_limited };

// The first backup of an account with two notebooks of its own (tagged
// notes, a trashed one) and a shared notebook of another account.
class BackupKept : public synctest::SyncTest {
 public:
  using SyncTest::account;
  using SyncTest::config_value;
  using SyncTest::read_contents;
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
  void run(int workers = 5, int chunk_size = 200) {
    tessarch::SqliteStorage storage(db);
    auto client = make_client(chunk_size);
    make_synchronizer(*client, storage, workers)->sync();
  }

  // Replies of getNote for `note` above the reply bound of the runs from now
  // on.
  void reply_too_large(const std::string& note) {
    options.max_reply_size = 64 << 10;
    service.add_note_fault(note, Fault::oversized(128 << 10), 1000);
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
  std::exception_ptr first_note_failure;        // the first note's, when notes were left
  GetNote mode = GetNote::answering;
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
  // Notes that the export holds in another notebook's file even when the
  // run fails: old "file|title" -> new.
  std::map<std::string, std::string> moved = {};
  // The first run meets a chunk that does not advance, whatever getNote does.
  bool chunk_stuck = false;
  // Notes that fail on their own in the first run, also when getNote
  // otherwise answers.
  std::size_t notes_left = 0;
  int workers = 5;
  int chunk_size = 200;
  int clean_runs = 1;
};

// Changes the content of a note of the account.
void edit(testsupport::FakeAccount& account, const std::string& note, const std::string& content) {
  account.update_note(note, [&](Note& n) { n.content = content; });
}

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
                       EXPECT_THROW(t.run(), tessarch::NotesNotDownloadedError);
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

  // ---- one note fails on its own: the others are stored, it keeps its copy ----
  // Plan and Memo changed; Memo's download fails with `kind` of failure.
  auto memo_fails = [](std::function<void(BackupKept&)> fault) {
    return [fault](BackupKept& t) {
      edit(t.account, t.plan, "<en-note>plan v2</en-note>");
      edit(t.account, t.memo, "<en-note>memo v2</en-note>");
      fault(t);
    };
  };
  using FailureCheck = bool (*)(const std::exception_ptr&);
  auto memo_left = [](FailureCheck kind) {
    return [kind](BackupKept& t, bool) {
      if (t.mode != GetNote::answering) return;
      EXPECT_TRUE(kind(t.first_note_failure)) << t.first_error;
      // Plan is stored as the service has it, whatever Memo's reply held;
      // Memo is read from its stored copy.
      Export e = t.exported();
      EXPECT_EQ(e.notes.at(kPlanKey), "<en-note>plan v2</en-note>");
      EXPECT_EQ(e.notes.at("Office/Work.enex|Memo"), "<en-note>memo</en-note>");
      const std::string error =
          "ERROR:tessarch.note_synchronizer:Note 'Memo' [" + t.memo + "] could not be downloaded: ";
      const std::string scheduled = "; it stays scheduled for the next download";
      EXPECT_EQ(std::count_if(t.run_log.begin(), t.run_log.end(),
                              [&](const std::string& r) {
                                return r.rfind(error, 0) == 0 &&
                                       r.size() > error.size() + scheduled.size() &&
                                       r.ends_with(scheduled);
                              }),
                1);
    };
  };
  all.push_back({.name = "NoteReplyTooLarge",
                 .change = memo_fails([](BackupKept& t) { t.reply_too_large(t.memo); }),
                 .after_first = memo_left(&tessarch::failed_with<tessarch::ReplyTooLargeError>),
                 .notes_left = 1});
  all.push_back({.name = "NoteReplyNamesAnotherNote",
                 .change = memo_fails([](BackupKept& t) {
                   t.service.add_note_fault(t.memo, Fault::edited_note([plan = t.plan](Note& n) {
                                              n.guid = plan;
                                              n.title = "Plan";
                                            }),
                                            1000);
                 }),
                 .after_first = memo_left(&tessarch::failed_with<tessarch::NoteReplyError>),
                 .notes_left = 1});
  all.push_back({.name = "NoteReplyWithoutContent",
                 .change = memo_fails([](BackupKept& t) {
                   t.service.add_note_fault(
                       t.memo, Fault::edited_note([](Note& n) { n.__isset.content = false; }),
                       1000);
                 }),
                 .after_first = memo_left(&tessarch::failed_with<tessarch::NoteReplyError>),
                 .notes_left = 1});
  all.push_back(
      {.name = "NoteRefusedByTheService",
       .change = memo_fails([](BackupKept& t) {
         t.service.add_note_fault(
             t.memo, Fault::user_error(evernote::edam::EDAMErrorCode::PERMISSION_DENIED, "Note"),
             1000);
       }),
       .after_first = memo_left(&tessarch::failed_with<evernote::edam::EDAMUserException>),
       .notes_left = 1});

  all.push_back(
      {.name = "TagThatCannotBeNamed",
       .change =
           [](BackupKept& t) {
             // The service lists a shared notebook's tags as its active
             // notes use them; this one only a trashed note carries.
             const std::string secret = t.owner.add_tag("secret");
             t.owner.move_to_trash(
                 t.owner.add_note(t.team, "Draft", "<en-note>draft</en-note>", {}, {secret}));
             t.tag_a = secret;
           },
       .after_first =
           [](BackupKept& t, bool failed) {
             if (failed) return;
             const std::string warning =
                 "WARNING:tessarch.evernote_client_sync:Tag [" + t.tag_a + "] of note 'Draft' [";
             EXPECT_EQ(
                 std::count_if(t.run_log.begin(), t.run_log.end(),
                               [&](const std::string& r) { return r.rfind(warning, 0) == 0; }),
                 1);
             EXPECT_EQ(t.exported().notes.at("Trash.enex|Draft"), "<en-note>draft</en-note>");
           }});

  // ---- expunges that come with changes of the notes they held ---------------
  auto moved_out = [](bool edited_after) {
    return [edited_after](BackupKept& t) {
      const std::string archive = t.account.add_notebook("Archive");
      const std::string filed = t.account.add_note(archive, "Filed", "<en-note>filed</en-note>");
      t.run();
      t.account.update_note(filed, [&](Note& n) { n.notebookGuid = t.home; });
      t.account.expunge_notebook(archive, /*list_notes=*/false);
      // Changed once more, the note comes in a later chunk than the expunge.
      if (edited_after) edit(t.account, filed, "<en-note>filed</en-note>");
    };
  };
  auto filed_kept = [](BackupKept& t, bool failed) {
    EXPECT_EQ(t.previous_copies(), failed ? 1 : 0) << "Filed's";
  };
  all.push_back({.name = "NoteMovedOutOfANotebookExpungedInTheSameChunk",
                 .change = moved_out(false),
                 .after_first = filed_kept,
                 .moved = {{"Archive.enex|Filed", "Home.enex|Filed"}}});
  all.push_back({.name = "NoteMovedOutOfANotebookExpungedInAnEarlierChunk",
                 .change = moved_out(true),
                 .after_first = filed_kept,
                 .moved = {{"Archive.enex|Filed", "Home.enex|Filed"}},
                 .chunk_size = 1});

  all.push_back({.name = "SharedNotebookUnlinkedAndLinkedAgain",
                 .change =
                     [](BackupKept& t) {
                       t.account.expunge_linked_notebook(t.link);
                       t.link = t.account.add_linked_notebook(t.owner, t.team,
                                                              LinkAccess::shared_notebook, "Team");
                     },
                 .after_first =
                     [](BackupKept& t, bool failed) {
                       EXPECT_EQ(t.previous_copies(), failed ? 2 : 0) << "Agenda's and Minutes'";
                       if (t.mode != GetNote::rate_limited) {
                         EXPECT_THAT(t.run_log,
                                     Contains(kSyncLog + "Expunged linked notebooks: 1"));
                       }
                     }});

  all.push_back(
      {.name = "LinkedNotebookUsnAboveItsUpdateCount",
       .change =
           [](BackupKept& t) {
             edit(t.owner, t.agenda, "<en-note>agenda v2</en-note>");
             tessarch::SqliteStorage(t.db).notebooks().set_linked_notebook_usn(t.link, 1000);
           },
       .after_first =
           [](BackupKept& t, bool failed) {
             const std::string count = std::to_string(t.owner.update_count());
             EXPECT_THAT(t.run_log,
                         Contains("WARNING:tessarch.note_synchronizer:Stored USN 1000 of linked "
                                  "notebook 'Team' [" +
                                  t.link + "] is above its update count " + count +
                                  ", syncing it again from USN 0..."));
             EXPECT_EQ(t.read_contents(t.db).notebooks_linked,
                       (std::vector<std::vector<std::string>>{{t.link, t.team, count}}));
             // Both notes were scheduled again; each keeps its copy.
             EXPECT_EQ(t.previous_copies(), failed ? 2 : 0);
           }});
  return all;
}

void PrintTo(const Situation& situation, std::ostream* out) { *out << situation.name; }

std::string suffix(GetNote mode);
void PrintTo(GetNote mode, std::ostream* out) { *out << suffix(mode).substr(1); }

class BackupKeptIn : public BackupKept,
                     public ::testing::WithParamInterface<std::tuple<Situation, GetNote>> {};

std::string suffix(GetNote mode) {
  switch (mode) {
    case GetNote::answering:
      return "_Clean";
    case GetNote::refusing:
      return "_GetNoteFailing";
    case GetNote::rate_limited:
      return "_GetNoteRateLimited";
  }
  return "";
}

std::set<std::string> keys(const Export& e) {
  std::set<std::string> out;
  for (const auto& [key, content] : e.notes) out.insert(key);
  return out;
}

TEST_P(BackupKeptIn, TheSituation) {
  const auto& [situation, getnote] = GetParam();
  mode = getnote;
  situation.change(*this);
  service.clear_calls();
  const Export before = exported();

  if (mode == GetNote::refusing) service.add_fault("getNote", Fault::system_error(4, "down"), 1000);
  if (mode == GetNote::rate_limited) service.add_fault("getNote", Fault::rate_limit(0), 1000);
  bool failed = true;
  std::optional<std::size_t> notes_left;
  {
    testsupport::LogCapture log(spdlog::level::info);
    try {
      run(situation.workers, situation.chunk_size);
      failed = false;
    } catch (const tessarch::SyncChunkError& e) {
      first_error = e.what();
      EXPECT_TRUE(situation.chunk_stuck) << e.what();
    } catch (const tessarch::NotesNotDownloadedError& e) {
      first_error = e.what();
      notes_left = e.count;
      first_note_failure = e.first_failure;
      EXPECT_EQ(first_error, std::to_string(e.count) +
                                 " note(s) could not be downloaded; the next download tries them "
                                 "again");
    } catch (const evernote::edam::EDAMSystemException& e) {
      first_error = e.what();
      EXPECT_EQ(e.errorCode, evernote::edam::EDAMErrorCode::RATE_LIMIT_REACHED) << e.what();
      EXPECT_EQ(mode, GetNote::rate_limited);
    }
    run_log = log.records();
  }
  const bool leaves_notes = situation.notes_left > 0 || mode == GetNote::refusing;
  EXPECT_EQ(failed, mode != GetNote::answering || situation.chunk_stuck || leaves_notes);
  if (!situation.chunk_stuck && mode != GetNote::rate_limited && leaves_notes) {
    // Every note not stored is left scheduled, and counted; the others are
    // stored.
    ASSERT_TRUE(notes_left.has_value()) << first_error;
    EXPECT_EQ(static_cast<std::int64_t>(*notes_left), scheduled_count(db));
    if (mode == GetNote::answering) {
      EXPECT_EQ(*notes_left, situation.notes_left);
    }
    EXPECT_EQ(std::count_if(run_log.begin(), run_log.end(),
                            [](const std::string& r) {
                              return r.rfind("ERROR:tessarch.note_synchronizer:Note '", 0) == 0;
                            }),
              static_cast<std::ptrdiff_t>(*notes_left));
  }
  if (failed) {
    // Nothing the backup held is missing from the export, however far the
    // run came; what was not downloaded is exported as it was.
    Export expected = before;
    for (const auto& key : situation.gone) EXPECT_EQ(expected.notes.erase(key), 1u) << key;
    for (const auto& [from, to] : situation.moved) {
      ASSERT_EQ(expected.notes.count(from), 1u) << from;
      expected.notes[to] = expected.notes.at(from);
      expected.notes.erase(from);
    }
    const Export after = exported();
    if (mode == GetNote::answering) {
      EXPECT_EQ(keys(after), keys(expected));
    } else {
      EXPECT_EQ(after, expected);
    }
  }
  situation.after_first(*this, failed);

  service.clear_faults();
  for (int i = 0; i < situation.clean_runs; ++i) run(situation.workers);
  situation.after_clean(*this);
  EXPECT_EQ(previous_copies(), 0);
  EXPECT_EQ(scheduled_count(db), 0);
  EXPECT_EQ(read_contents(db), fresh_backup());
}

INSTANTIATE_TEST_SUITE_P(Situations, BackupKeptIn,
                         ::testing::Combine(::testing::ValuesIn(situations()),
                                            ::testing::Values(GetNote::answering, GetNote::refusing,
                                                              GetNote::rate_limited)),
                         [](const auto& test) {
                           return std::get<0>(test.param).name + suffix(std::get<1>(test.param));
                         });

// ---- a service that refuses every note -----------------------------------------------

TEST_F(BackupKept, AServiceThatRefusesEveryNoteEndsTheRunAfterAStreakOfThem) {
  std::vector<std::string> notes;
  for (int i = 0; i < 60; ++i)
    notes.push_back(account.add_note(home, "Note " + std::to_string(i), "<en-note>v1</en-note>"));
  run();
  for (const auto& note : notes) edit(account, note, "<en-note>v2</en-note>");
  const Export before = exported();
  service.clear_calls();
  // Each refusal takes a moment, as a service's answer does.
  service.add_fault("getNote",
                    Fault::user_error(evernote::edam::EDAMErrorCode::PERMISSION_DENIED, "Note")
                        .with_delay(std::chrono::milliseconds(5)),
                    1000);
  constexpr int kWorkers = 5;
  testsupport::LogCapture log(spdlog::level::info);
  try {
    run(kWorkers);
    ADD_FAILURE() << "no failure";
  } catch (const tessarch::NotesNotDownloadedError& e) {
    // Every note not stored is counted, also those not asked for.
    EXPECT_EQ(e.count, notes.size());
    EXPECT_TRUE(tessarch::failed_with<evernote::edam::EDAMUserException>(e.first_failure));
  }
  const std::size_t requests = service.call_count("getNote");
  EXPECT_GE(requests, tessarch::kNoteFailureStreakBound);
  // The streak (its refusals come back out of order), the downloads under
  // way when it ended, and those that started while its last failures were
  // being taken.
  EXPECT_LE(requests, tessarch::kNoteFailureStreakBound + 4 * kWorkers);
  // Every refusal taken before the streak closed is logged: at least the
  // streak's own.
  const std::size_t logged = synctest::count_prefix(log, "ERROR:tessarch.note_synchronizer:Note '");
  EXPECT_GE(logged, tessarch::kNoteFailureStreakBound);
  EXPECT_LE(logged, requests);
  EXPECT_TRUE(
      log.contains("WARNING:tessarch.note_synchronizer:20 notes in a row could not be "
                   "downloaded, stopping the download"));
  EXPECT_TRUE(log.contains("WARNING:tessarch.note_synchronizer:Aborting, please wait..."));
  EXPECT_EQ(exported(), before);

  service.clear_faults();
  run();
  EXPECT_EQ(scheduled_count(db), 0);
  EXPECT_EQ(previous_copies(), 0);
}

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

  // A run whose downloads all fail (each note refused) keeps Plan as it was
  // stored.
  service.add_fault("getNote", Fault::system_error(4, "down"), 1000);
  {
    tessarch::SqliteStorage storage(db);
    auto client = make_client();
    testsupport::LogCapture quiet(spdlog::level::off);
    EXPECT_THROW(make_synchronizer(*client, storage)->sync(), tessarch::NotesNotDownloadedError);
  }
  EXPECT_EQ(export_all(db, dir / "after failed run"), before);
  EXPECT_EQ(previous_copies(db), 1);
  {
    // The run's chunks scheduled Plan and New with their sizes; Unfinished,
    // scheduled by the release that wrote the file, has none.
    SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(conn.execAndGet("select group_concat(title || ':' || (expected_size is not null)) "
                              "from (select title, expected_size from notes where raw_note is "
                              "null order by title)")
                  .getString(),
              "New:1,Plan:1,Unfinished:0");
  }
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
  service.clear_calls();
  {
    tessarch::SqliteStorage storage(db);
    auto client = make_client();
    make_synchronizer(*client, storage)->sync();
  }
  // Only the note without a size was asked for its metadata first.
  std::vector<std::string> metadata_requests;
  for (const auto& call : service.calls("getNote"))
    if (call.arg_value("withContent") == "false")
      metadata_requests.push_back(call.arg_value("guid"));
  EXPECT_EQ(metadata_requests, std::vector<std::string>{"0b0b0b0b-0000-4000-8000-000000000007"});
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
