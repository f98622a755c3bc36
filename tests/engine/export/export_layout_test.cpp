// The ENEX export of a note database: which files, where, with what inside,
// and what is left behind by a failure.

#include <SQLiteCpp/Statement.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tessarch/core/cli_app_util.h"
#include "tessarch/core/logging.h"
#include "tessarch/core/stop_signal.h"
#include "tessarch/export/note_exporter.h"
#include "tessarch/export/note_exporter_util.h"
#include "tessarch/export/note_formatter.h"
#include "tessarch/storage/note_storage.h"
#include "tessarch/storage/note_storage_codec.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace edam = evernote::edam;

using testing::ElementsAre;
using testing::UnorderedElementsAre;
using testing::UnorderedElementsAreArray;

namespace {

// Reads the whole file in binary mode so every byte, including CR, comes back unchanged.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The root element written when no export date is requested; file_of builds every expected file
// around it.
const std::string kRootNoDate = "<en-export application=\"Evernote\" version=\"10.10.5\">";

// Each test gets a fresh temporary directory holding a newly initialized database. The output
// directory inside it is not created in advance. tmp_ is declared before db_path_ and out_, which
// the initializer list derives from it, so it exists first.
class ExportTest : public testing::Test {
 protected:
  ExportTest() : db_path_(tmp_ / "evernote.db"), out_(tmp_ / "output") {
    tessarch::initialize_db(db_path_);
    storage_.emplace(db_path_);
  }

  // The stack is set only when given: nullopt leaves it unset, while an empty string sets an empty
  // stack.
  void notebook(const std::string& guid, const std::string& name,
                std::optional<std::string> stack = std::nullopt) {
    edam::Notebook nb;
    nb.__set_guid(guid);
    nb.__set_name(name);
    if (stack) nb.__set_stack(*stack);
    storage_->notebooks().add_notebooks({nb});
  }

  // Stores a note with a fixed creation time and content wrapping the title, and returns it so
  // files can be compared against file_of. Passing false for active puts the note in the trash.
  edam::Note note(const std::string& guid, const std::string& title, const std::string& nb_guid,
                  bool active = true) {
    edam::Note n;
    n.__set_guid(guid);
    n.__set_title(title);
    n.__set_notebookGuid(nb_guid);
    n.__set_active(active);
    n.__set_created(1609459200000);
    n.__set_content("<en-note>" + title + "</en-note>");
    storage_->notes().add_note(n);
    return n;
  }

  // Each flag goes straight into the exporter's options. The exporter reads the fixture's storage
  // and writes into out_.
  tessarch::NoteExporter exporter(bool single_notes, bool export_trash, bool no_export_date = true,
                                  bool overwrite = false) {
    return tessarch::NoteExporter({.storage = *storage_,
                                   .target_dir = out_,
                                   .single_notes = single_notes,
                                   .export_trash = export_trash,
                                   .no_export_date = no_export_date,
                                   .overwrite = overwrite});
  }

  // A RunContext is live for the whole export call, as export_notebooks always gets here. The
  // direct _export_notes calls elsewhere run without one.
  void run(bool single_notes, bool export_trash, bool no_export_date = true,
           bool overwrite = false) {
    tessarch::RunContext context(false, true);
    exporter(single_notes, export_trash, no_export_date, overwrite).export_notebooks();
  }

  // Every file below the target directory, relative to it.
  std::vector<std::string> files() const {
    // A target that was never created yields an empty list instead of an error from the iterator.
    // Only regular files are listed, so empty directories do not show up.
    std::vector<std::string> found;
    if (!fs::exists(out_)) return found;
    for (const auto& e : fs::recursive_directory_iterator(out_)) {
      if (e.is_regular_file()) found.push_back(fs::relative(e.path(), out_).string());
    }
    return found;
  }

  // The exact text of a file holding these notes, without export date.
  static std::string file_of(const std::vector<edam::Note>& notes) {
    // The expected text is head, root, each note formatted in the given order, then tail. Equality
    // with a file therefore also checks the order of its notes.
    tessarch::NoteFormatter formatter;
    std::string text = std::string(tessarch::ENEX_HEAD) + kRootNoDate;
    for (const auto& n : notes) text += formatter.format_note(n);
    return text + tessarch::ENEX_TAIL;
  }

  // Replaces a note's stored form with bytes that are no stored note.
  void spoil(const std::string& guid, const std::string& bytes) {
    // Binds the bytes as a blob over raw_note, so the exporter meets a stored form it cannot
    // decode.
    SQLite::Statement spoil(*storage_->db, "update notes set raw_note=? where guid=?");
    spoil.bind(1, bytes.data(), static_cast<int>(bytes.size()));
    spoil.bind(2, guid);
    spoil.exec();
  }

  // Owns the temporary directory holding both the database file and the output directory.
  testsupport::TempDir tmp_;
  fs::path db_path_;
  fs::path out_;
  // Optional so it can be built in the constructor body, after initialize_db has set up the
  // database file.
  std::optional<tessarch::SqliteStorage> storage_;
};

// A notebook without notes counts as nothing to export: the run throws and the target directory is
// never created.
TEST_F(ExportTest, EmptyDatabaseHasNothingToExport) {
  notebook("nb1", "Empty");
  EXPECT_THROW(run(false, true), tessarch::NothingToExportError);
  EXPECT_FALSE(fs::exists(out_));
}

// A trashed note alone is exported only when export_trash is set. Without it, no file is written
// and neither progress line is logged. The same database then yields Trash.enex.
TEST_F(ExportTest, OnlyTrashWithoutExportTrashWritesNothing) {
  notebook("nb1", "Book");
  note("n1", "gone", "nb1", false);
  testsupport::LogCapture log(spdlog::level::info);
  run(false, false);
  EXPECT_THAT(files(), ElementsAre());
  EXPECT_FALSE(log.contains("INFO:tessarch.note_exporter:Exporting notebooks..."));
  EXPECT_FALSE(log.contains("INFO:tessarch.note_exporter:Exporting trash..."));

  run(false, true);
  EXPECT_THAT(files(), ElementsAre("Trash.enex"));
}

// A notebook with a stack goes into a directory of the stack's name, and an empty stack counts as
// none. Empty goes unwritten because it has no notes. Notes sort by title in byte order across
// notebooks, so the trash holds 'Apple' before 'banana'.
TEST_F(ExportTest, NotebookModeLayout) {
  notebook("nb1", "Work", "Office");
  notebook("nb2", "Home");
  notebook("nb3", "Empty", "Office");
  notebook("nb4", "Blank stack", "");
  const auto w2 = note("w2", "beta", "nb1");
  const auto w1 = note("w1", "Zulu", "nb1");  // upper case sorts first
  const auto h1 = note("h1", "home", "nb2");
  const auto b1 = note("b1", "b", "nb4");
  const auto t1 = note("t1", "banana", "nb1", false);
  const auto t2 = note("t2", "Apple", "nb2", false);

  testsupport::LogCapture log(spdlog::level::info);
  run(false, true);
  EXPECT_THAT(files(), UnorderedElementsAre("Office/Work.enex", "Home.enex", "Blank stack.enex",
                                            "Trash.enex"));
  EXPECT_EQ(read_file(out_ / "Office" / "Work.enex"), file_of({w1, w2}));
  EXPECT_EQ(read_file(out_ / "Home.enex"), file_of({h1}));
  EXPECT_EQ(read_file(out_ / "Blank stack.enex"), file_of({b1}));
  EXPECT_EQ(read_file(out_ / "Trash.enex"), file_of({t2, t1}));
  EXPECT_THAT(log.records(), ElementsAre("INFO:tessarch.note_exporter:Exporting notebooks...",
                                         "INFO:tessarch.note_exporter:Exporting trash..."));
}

// One file per note, inside a directory per notebook below its stack. A repeated title is numbered
// " (1)", and an empty title still makes a file named just ".enex".
TEST_F(ExportTest, SingleNoteModeLayout) {
  notebook("nb1", "Work", "Office");
  notebook("nb2", "Home");
  const auto w1 = note("w1", "Plan", "nb1");
  note("w2", "Plan", "nb1");
  note("w3", "", "nb1");
  const auto h1 = note("h1", "list", "nb2");
  note("t1", "old", "nb1", false);
  note("t2", "older", "nb2", false);

  run(true, false);
  EXPECT_THAT(files(), UnorderedElementsAre("Office/Work/Plan.enex", "Office/Work/Plan (1).enex",
                                            "Office/Work/.enex", "Home/list.enex"));
  EXPECT_EQ(read_file(out_ / "Office" / "Work" / "Plan.enex"), file_of({w1}));
  EXPECT_EQ(read_file(out_ / "Home" / "list.enex"), file_of({h1}));

  fs::remove_all(out_);
  run(true, true);
  // The trashed notes of all notebooks share one directory.
  EXPECT_THAT(files(), UnorderedElementsAre("Office/Work/Plan.enex", "Office/Work/Plan (1).enex",
                                            "Office/Work/.enex", "Home/list.enex", "Trash/old.enex",
                                            "Trash/older.enex"));
}

// export_notebooks skips a notebook without notes. Calling _export_notes on it directly still
// writes a file holding only the head, the root and its closing tag.
TEST_F(ExportTest, NotebookWithoutNotesWrittenOnlyWhenAskedDirectly) {
  notebook("nb1", "Full");
  notebook("nb2", "Empty");
  note("n1", "x", "nb1");
  run(false, false);
  EXPECT_THAT(files(), ElementsAre("Full.enex"));

  edam::Notebook empty;
  empty.__set_guid("nb2");
  empty.__set_name("Empty");
  // No run context: the direct call shows no progress.
  exporter(false, false)._export_notes(empty);
  EXPECT_EQ(read_file(out_ / "Empty.enex"),
            std::string(tessarch::ENEX_HEAD) + kRootNoDate + "</en-export>");
  // One file per note: no note, no file, no directory.
  exporter(true, false)._export_notes(empty);
  EXPECT_FALSE(fs::exists(out_ / "Empty"));
}

// With the date, every root carries export-date as its first attribute. Its 16 characters are
// checked by position: eight digits, T, six digits, Z.
TEST_F(ExportTest, ExportDateOnEveryRootUnlessLeftOut) {
  notebook("nb1", "A");
  notebook("nb2", "B");
  note("n1", "x", "nb1");
  note("n2", "y", "nb2");
  run(false, false, false);
  const std::string head = std::string(tessarch::ENEX_HEAD) + "<en-export export-date=\"";
  const std::string after_date = "\" application=\"Evernote\" version=\"10.10.5\">  <note>\n";
  for (const char* name : {"A.enex", "B.enex"}) {
    SCOPED_TRACE(name);
    const std::string text = read_file(out_ / name);
    ASSERT_TRUE(text.starts_with(head));
    // The file ends with the last note's closing tag and then the root's. after_date shows the
    // first note starting on the same line as the root.
    ASSERT_TRUE(text.ends_with("\n  </note>\n</en-export>"));
    const std::string date = text.substr(head.size(), 16);  // 20210101T000000Z
    for (std::size_t i = 0; i < date.size(); ++i) {
      if (i == 8) {
        EXPECT_EQ(date[i], 'T');
      } else if (i == 15) {
        EXPECT_EQ(date[i], 'Z');
      } else {
        EXPECT_TRUE(date[i] >= '0' && date[i] <= '9') << date;
      }
    }
    EXPECT_EQ(text.substr(head.size() + 16, after_date.size()), after_date);
  }
  fs::remove_all(out_);
  run(false, false, true);
  for (const char* name : {"A.enex", "B.enex"}) {
    EXPECT_EQ(read_file(out_ / name).find("export-date"), std::string::npos);
  }
}

// A notebook named Trash takes Trash.enex, so the same run's trash file becomes Trash (1).enex.
// "A/B" is made safe as "A_B" and collides with the real "A_B", which gets the number. Overwriting
// twice gives the same four names and contents, so files of the earlier run are replaced rather
// than counted as taken.
TEST_F(ExportTest, OverwriteReplacesEarlierRunButKeepsOneRunsFilesApart) {
  notebook("nb1", "Trash");
  notebook("nb2", "A/B");
  notebook("nb3", "A_B");
  const auto n1 = note("n1", "mine", "nb1");
  const auto n2 = note("n2", "slash", "nb2");
  const auto n3 = note("n3", "underscore", "nb3");
  const auto t1 = note("t1", "binned", "nb1", false);
  const std::vector<std::string> expected = {"Trash.enex", "A_B.enex", "A_B (1).enex",
                                             "Trash (1).enex"};
  for (int run_no = 0; run_no < 2; ++run_no) {
    SCOPED_TRACE(run_no);
    run(false, true, true, true);
    EXPECT_THAT(files(), UnorderedElementsAreArray(expected));
    EXPECT_EQ(read_file(out_ / "Trash.enex"), file_of({n1}));
    EXPECT_EQ(read_file(out_ / "A_B.enex"), file_of({n2}));
    EXPECT_EQ(read_file(out_ / "A_B (1).enex"), file_of({n3}));
    EXPECT_EQ(read_file(out_ / "Trash (1).enex"), file_of({t1}));
  }
  // Without overwriting every file of a new run is numbered past the old ones.
  run(false, true, true, false);
  // Without overwriting, all four old names are taken, so 4 + 4 = 8 files. The Trash notebook
  // skips past "Trash" and "Trash (1)" to land in "Trash (2)".
  EXPECT_EQ(files().size(), 8u);
  EXPECT_EQ(read_file(out_ / "Trash (2).enex"), file_of({n1}));
}

// Notes that cannot be decoded are left out, each named in the log; every
// other note is written and the export ends with their number.
TEST_F(ExportTest, DamagedNotesAreLeftOutNamedAndCounted) {
  // Three notes are given three kinds of bad stored bytes, in two notebooks and the trash. Both
  // modes are expected to leave out those three alone and log each as an ERROR naming its title
  // and guid. The rest is written, and ExportIncompleteError with left_out 3 is thrown only at the
  // end, not at the first bad note.
  notebook("nb1", "First");
  notebook("nb2", "Second");
  notebook("nb3", "Third");
  notebook("nb4", "Fourth");
  const auto a = note("a", "a", "nb1");
  const auto b1 = note("b1", "b1", "nb2");
  note("b2", "b2", "nb2");
  const auto b3 = note("b3", "b3", "nb2");
  const auto c = note("c", "c", "nb3");
  note("d", "d", "nb4");
  const auto t1 = note("t1", "t1", "nb1", false);
  note("t2", "t2", "nb1", false);
  spoil("b2", "not an xz stream");
  spoil("d", tessarch::pack_note(a).substr(0, 20));  // cut short
  spoil("t2", "");

  const std::string kError = "ERROR:tessarch.note_exporter:Note ";
  for (bool single : {false, true}) {
    SCOPED_TRACE(single ? "single notes" : "notebooks");
    fs::remove_all(out_);
    testsupport::LogCapture log(spdlog::level::info);
    try {
      run(single, true, true, true);
      ADD_FAILURE() << "the export reported success";
    } catch (const tessarch::ExportIncompleteError& e) {
      EXPECT_EQ(e.left_out, 3);
      EXPECT_STREQ(
          e.what(),
          "3 notes could not be read and were left out of the export. The log names them.");
    }
    std::vector<std::string> errors;
    for (const auto& r : log.records()) {
      // Keeps each ERROR message from after the prefix up to the next colon, dropping any detail
      // after it.
      if (r.starts_with(kError))
        errors.push_back(r.substr(kError.size(), r.find(':', kError.size()) - kError.size()));
    }
    EXPECT_THAT(errors,
                ElementsAre("'b2' [b2] left out of the export", "'d' [d] left out of the export",
                            "'t2' [t2] left out of the export"));
    // In single-note mode, Fourth, whose only note was bad, gets no directory. In notebook mode it
    // still gets a file with no notes.
    if (single) {
      EXPECT_THAT(files(), UnorderedElementsAre("First/a.enex", "Second/b1.enex", "Second/b3.enex",
                                                "Third/c.enex", "Trash/t1.enex"));
    } else {
      EXPECT_THAT(files(), UnorderedElementsAre("First.enex", "Second.enex", "Third.enex",
                                                "Fourth.enex", "Trash.enex"));
      EXPECT_EQ(read_file(out_ / "Second.enex"), file_of({b1, b3}));
      EXPECT_EQ(read_file(out_ / "Third.enex"), file_of({c}));
      EXPECT_EQ(read_file(out_ / "Fourth.enex"), file_of({}));
      EXPECT_EQ(read_file(out_ / "Trash.enex"), file_of({t1}));
    }
  }

  // One notebook at a time, as the desktop export of ticked notebooks runs.
  auto one_by_one = exporter(false, false, true, true);
  // The records carry only guid and name, with the name set to the guid. The exporter counts
  // left-out notes across its calls, and of these three notebooks only nb2 holds a bad note (b2).
  // raise_on_left_out_notes therefore reports one, in the singular.
  for (const auto& nb : {"nb1", "nb2", "nb3"}) {
    edam::Notebook record;
    record.__set_guid(nb);
    record.__set_name(nb);
    one_by_one._export_notes(record);
  }
  try {
    one_by_one.raise_on_left_out_notes();
    ADD_FAILURE() << "no failure";
  } catch (const tessarch::ExportIncompleteError& e) {
    EXPECT_STREQ(e.what(),
                 "1 note could not be read and was left out of the export. The log names it.");
  }
  // nb3's file is still written whole after an earlier notebook lost a note.
  EXPECT_EQ(read_file(out_ / "nb3.enex"), file_of({c}));
}

// Any other failure while a file is written still ends the export there; a
// good file of an earlier run survives, and nothing is left of the failed one.
TEST_F(ExportTest, FailureMidFileKeepsEarlierFilesAndStops) {
  // b2 stays listed but its raw_note is null. Unlike undecodable bytes, this ends the export with
  // KeyError inside Second. First.enex stays complete, the older Second.enex keeps its text, and
  // Third is never reached.
  notebook("nb1", "First");
  notebook("nb2", "Second");
  notebook("nb3", "Third");
  const auto a = note("a", "a", "nb1");
  note("b1", "b1", "nb2");
  note("b2", "b2", "nb2");
  note("c", "c", "nb3");
  // A listed note that is no longer stored (a sync scheduled it again).
  storage_->db->exec("update notes set raw_note=null where guid='b2'");

  fs::create_directories(out_);
  std::ofstream(out_ / "Second.enex") << "earlier run";
  EXPECT_THROW(run(false, false, true, true), tessarch::KeyError);
  EXPECT_THAT(files(), UnorderedElementsAre("First.enex", "Second.enex"));
  EXPECT_EQ(read_file(out_ / "First.enex"), file_of({a}));
  EXPECT_EQ(read_file(out_ / "Second.enex"), "earlier run");

  // With no earlier file, the failed Second.enex leaves nothing behind.
  fs::remove_all(out_);
  EXPECT_THROW(run(false, false, true, true), tessarch::KeyError);
  EXPECT_THAT(files(), ElementsAre("First.enex"));
}

// Requests a stop once the exporter logs that it is exporting the note whose
// log text contains `marker`.
class StopAtNote final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  StopAtNote(std::shared_ptr<tessarch::StopSignal> signal, std::string marker)
      : signal_(std::move(signal)), marker_(std::move(marker)) {}

 protected:
  // base_sink calls this under its mutex with the unformatted payload, so the match ignores level
  // and logger name. The stop is requested while the exporter logs its per-note line.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    if (text.find("Exporting note") != std::string_view::npos &&
        text.find(marker_) != std::string_view::npos) {
      signal_->request_stop();
    }
  }
  // Nothing is buffered, so there is nothing to flush.
  void flush_() override {}

 private:
  std::shared_ptr<tessarch::StopSignal> signal_;
  std::string marker_;
};

// A stop request in the middle of a file ends the export before its next
// note: the files before stay, the file being written is dropped (the one of
// an earlier run stays as it was), nothing later is written.
TEST_F(ExportTest, StopMidFileKeepsEarlierFilesAndTheOldFile) {
  // The stop fires on "b-one", the first note of Second. OperationStopped must reach the caller,
  // First.enex must stay whole, and the older Second.enex must remain untouched.
  notebook("nb1", "First");
  notebook("nb2", "Second");
  notebook("nb3", "Third");
  const auto a = note("a", "a", "nb1");
  note("b1", "b-one", "nb2");
  note("b2", "b-two", "nb2");
  note("c", "c", "nb3");
  fs::create_directories(out_);
  std::ofstream(out_ / "Second.enex") << "earlier run";

  auto signal = std::make_shared<tessarch::StopSignal>();
  auto stopper = std::make_shared<StopAtNote>(signal, "b-one");
  testsupport::LogCapture debug(spdlog::level::debug);  // the exporter's per-note lines
  // Added after the capture has lowered the level to debug, so the per-note lines reach it. It is
  // removed right after the run, so later tests carry no sink holding this signal.
  tessarch::logging::add_sink(stopper);
  {
    // Makes signal the current one on this thread, where run performs the export.
    tessarch::StopScope scope(signal);
    EXPECT_THROW(run(false, false, true, true), tessarch::OperationStopped);
  }
  tessarch::logging::remove_sink(stopper);
  EXPECT_THAT(files(), UnorderedElementsAre("First.enex", "Second.enex"));
  EXPECT_EQ(read_file(out_ / "First.enex"), file_of({a}));
  EXPECT_EQ(read_file(out_ / "Second.enex"), "earlier run");
}

// A name held by something of another kind (a directory where a file goes, a
// file where a directory goes) is numbered as any taken name; overwriting
// runs find the same names again.
TEST_F(ExportTest, NameCollisionsAndNullCharactersAreNumberedOrReplaced) {
  struct Nb {
    std::string name;
    std::optional<std::string> stack;
  };
  struct Case {
    std::string what;
    bool single;
    std::vector<Nb> notebooks;
    std::vector<std::string> expected;
  };
  // A one-byte string holding the null character, built from a count because a literal would end
  // at it.
  const std::string nul(1, '\0');
  // Each notebook holds one note "n"; the first also one in the trash, "t".
  const std::vector<Case> cases = {
      {"notebook, then a stack of its file name",
       false,
       {{"X", {}}, {"Y", "X.enex"}},
       {"X.enex", "X (1).enex/Y.enex", "Trash.enex"}},
      {"stack, then a notebook of its name",
       false,
       {{"Y", "X.enex"}, {"X", {}}},
       {"X.enex/Y.enex", "X (1).enex", "Trash.enex"}},
      {"note file beside a notebook directory of its name",
       true,
       {{"W", {}}, {"n.enex", "W"}},
       {"W/n.enex", "W/n (1).enex/n.enex", "Trash/t.enex"}},
      {"notebook named like the trash file",
       false,
       {{"Trash", {}}},
       {"Trash.enex", "Trash (1).enex"}},
      {"null characters",
       false,
       {{"a" + nul + "b", {}}, {"c", "s" + nul}},
       {"a_b.enex", "s_/c.enex", "Trash.enex"}},
      {"null characters, one file per note",
       true,
       {{nul, nul + "x"}},
       {"_x/_/n.enex", "Trash/t.enex"}},
  };
  // Each case empties both tables and builds its own notebooks, each with one note "n", and puts
  // the trashed note "t" in nb0. From the expected names, null characters become "_". A stack
  // named "X.enex" collides with notebook X's file, so it is numbered "X (1).enex" whichever of
  // the two comes first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    storage_->db->exec("delete from notebooks; delete from notes");
    for (std::size_t i = 0; i < c.notebooks.size(); ++i) {
      const std::string guid = "nb" + std::to_string(i);
      notebook(guid, c.notebooks[i].name, c.notebooks[i].stack);
      note("n" + std::to_string(i), "n", guid);
    }
    note("t", "t", "nb0", false);
    // Two overwriting runs into the same directory, then one into a cleared directory, must all
    // produce the same names. An overwriting run thus finds the earlier run's names instead of
    // numbering past them.
    for (bool overwrite : {true, true, false}) {
      if (!overwrite) fs::remove_all(out_);
      run(c.single, true, true, overwrite);
      EXPECT_THAT(files(), UnorderedElementsAreArray(c.expected));
    }
    fs::remove_all(out_);
  }
}

// Names that collide (ignoring case, or once made safe) over two exports of
// one database, as the desktop application runs them: all notebooks, or the
// ticked ones one by one, always overwriting. Each notebook keeps one file,
// whatever the other export wrote, and no file holds another's notes.
TEST_F(ExportTest, CollidingNamesKeepOneFileEachOverExports) {
  // Setting with_note to false leaves the notebook empty, so a full export skips it.
  struct Nb {
    std::string guid;
    std::string name;
    std::optional<std::string> stack = std::nullopt;
    bool with_note = true;
  };
  using Selection = std::optional<std::vector<std::string>>;  // none: all notebooks
  // files pairs each guid with the one file that must hold exactly its notes after both exports.
  struct Case {
    std::string what;
    std::vector<Nb> notebooks;  // in the order of their rows
    Selection first, second;
    std::vector<std::pair<std::string, std::string>> files;  // guid, file
  };
  // An empty Selection means a full export_notebooks run. A list means _export_notes for those
  // guids, in that order, on one overwriting exporter.
  const Selection all;
  const std::vector<Case> cases = {
      {"case-only differences, rows not in guid order",
       {{"g3", "INBOX"}, {"g1", "Inbox"}, {"g2", "inbox"}},
       all,
       all,
       {{"g1", "Inbox.enex"}, {"g2", "inbox (1).enex"}, {"g3", "INBOX (2).enex"}}},
      {"stacks that differ in case are one directory",
       {{"g1", "Log", "Work"}, {"g2", "LOG", "work"}, {"g3", "Plan", "WORK"}},
       all,
       std::vector<std::string>{"g2"},
       {{"g1", "Work/Log.enex"}, {"g2", "Work/LOG (1).enex"}, {"g3", "Work/Plan.enex"}}},
      {"the same safe name, then one of them selected",
       {{"g1", ":"}, {"g2", "/"}},
       all,
       std::vector<std::string>{"g2"},
       {{"g1", "_.enex"}, {"g2", "_ (1).enex"}}},
      {"one of them selected first",
       {{"g1", ":"}, {"g2", "/"}},
       std::vector<std::string>{"g2"},
       all,
       {{"g1", "_.enex"}, {"g2", "_ (1).enex"}}},
      {"an empty notebook keeps its name free",
       {{"g1", ":", {}, false}, {"g2", "/"}},
       all,
       std::vector<std::string>{"g1"},
       {{"g1", "_.enex"}, {"g2", "_ (1).enex"}}},
      {"safe names and case together",
       {{"g1", "A/B"}, {"g2", "a:b"}, {"g3", "A_B"}},
       std::vector<std::string>{"g3", "g2"},
       all,
       {{"g1", "A_B.enex"}, {"g2", "a_b (1).enex"}, {"g3", "A_B (2).enex"}}},
      {"a name like a numbered one keeps it",
       {{"g1", "a"}, {"g2", "a"}, {"g3", "A (1)"}},
       std::vector<std::string>{"g2"},
       std::vector<std::string>{"g3", "g1"},
       {{"g1", "a.enex"}, {"g2", "a (2).enex"}, {"g3", "A (1).enex"}}},
      {"a stack named like a notebook's file",
       {{"g1", "X"}, {"g2", "Y", "x.enex"}},
       std::vector<std::string>{"g2"},
       all,
       {{"g1", "X.enex"}, {"g2", "x (1).enex/Y.enex"}}},
  };
  // In the first case the rows come as g3, g1, g2, but names are given in guid order, and names
  // that differ only in case count as the same name. So g1 keeps "Inbox", g2 gets "inbox (1)" and
  // g3 "INBOX (2)". A second export, even of a single notebook, must land each notebook on the
  // file it had.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    storage_->db->exec("delete from notebooks; delete from notes");
    fs::remove_all(out_);
    std::map<std::string, edam::Notebook> records;
    std::map<std::string, std::vector<edam::Note>> notes;
    for (const auto& nb : c.notebooks) {
      notebook(nb.guid, nb.name, nb.stack);
      edam::Notebook record;
      record.__set_guid(nb.guid);
      record.__set_name(nb.name);
      if (nb.stack) record.__set_stack(*nb.stack);
      records[nb.guid] = record;
      // Creates an empty entry, so a notebook without notes compares against the file holding no
      // notes that _export_notes writes for it.
      notes[nb.guid];
      if (nb.with_note) notes[nb.guid].push_back(note("n-" + nb.guid, "of " + nb.guid, nb.guid));
    }
    for (const Selection& selection : {c.first, c.second}) {
      if (!selection) {
        run(false, false, true, true);
        continue;
      }
      auto one_by_one = exporter(false, false, true, true);
      // at throws for a guid absent from the case, so a typo in a selection fails the test instead
      // of exporting a blank record.
      for (const auto& guid : *selection) one_by_one._export_notes(records.at(guid));
    }
    std::vector<std::string> expected_files;
    for (const auto& [guid, file] : c.files) {
      expected_files.push_back(file);
      EXPECT_EQ(read_file(out_ / file), file_of(notes.at(guid))) << guid << " in " << file;
    }
    // Matching the exact set of files proves neither export left a stray file under an older name.
    EXPECT_THAT(files(), UnorderedElementsAreArray(expected_files));
  }
}

// Every text of a note holding every character that XML 1.0 forbids: each
// exported file is still accepted by an XML parser.
TEST_F(ExportTest, FilesStayWellFormedWhateverTheNotesHold) {
  // Requires xmllint on the PATH; the assertion stops the test once with a message instead of
  // failing for every file.
  ASSERT_EQ(std::system("xmllint --version >/dev/null 2>&1"), 0)
      << "xmllint is missing (scripts/install-deps)";
  // bad holds every byte below 0x20, NUL included, then the bytes named on the next line. It goes
  // into the notebook and stack names, the title, the tags, the attributes, the content (before
  // the root and between ']]' and '>') and a resource's body, mime type and file name.
  std::string bad;
  for (int c = 0; c < 0x20; ++c) bad += static_cast<char>(c);
  bad += "\xef\xbf\xbe\xef\xbf\xbf\xff";  // U+FFFE, U+FFFF, a stray byte

  notebook("nb1", "Book" + bad, "Stack" + bad);
  edam::Note n;
  n.__set_guid("n1");
  n.__set_title("Title" + bad);
  n.__set_notebookGuid("nb1");
  n.__set_active(true);
  n.__set_tagNames({"tag" + bad, bad});
  edam::NoteAttributes attributes;
  attributes.__set_author(bad + "&<>");
  attributes.__set_sourceURL("http://x/?" + bad);
  n.__set_attributes(attributes);
  n.__set_content("<?xml version=\"1.0\"?>" + bad + "<en-note>a]]" + bad + ">b" + bad +
                  "</en-note>");
  edam::Resource r;
  edam::Data data;
  data.__set_body(bad);
  r.__set_data(data);
  r.__set_mime("text/" + bad);
  edam::ResourceAttributes ra;
  ra.__set_fileName(bad + ".png");
  r.__set_attributes(ra);
  n.__set_resources({r});
  storage_->notes().add_note(n);
  edam::Note trashed = n;
  trashed.__set_guid("t1");
  trashed.__set_active(false);
  storage_->notes().add_note(trashed);

  // Both modes write into one directory with overwrite, giving one notebook file, one trash file
  // and two per-note files: four in all.
  for (bool single : {false, true}) {
    run(single, true, false, true);
  }
  ASSERT_EQ(files().size(), 4u);
  for (const auto& file : files()) {
    SCOPED_TRACE(file);
    const std::string command = "xmllint --noout '" + (out_ / file).string() + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    const std::string text = read_file(out_ / file);
    // In the title, control bytes other than tab, newline and CR are removed, and the rest of bad
    // comes out as the three bytes shown. The content stays inside a CDATA section whose ']]' is
    // no longer followed directly by '>'.
    EXPECT_NE(text.find("<title>Title\t\n\r\xef\xbf\xbd</title>"), std::string::npos);
    EXPECT_NE(text.find("<en-note>a]]\t\n\r\xef\xbf\xbd>b\t\n\r\xef\xbf\xbd</en-note>]]>"),
              std::string::npos);
  }
}

// An export killed while it writes leaves a temporary beside its files; the
// next export into that directory removes it.
TEST_F(ExportTest, AKilledExportLeavesNoDebrisOnceTheNextOneRan) {
  // Twenty notes of about 80 KB each make one notebook file large enough for a kill to land while
  // it is being written.
  notebook("nb1", "Big");
  std::string body(80000, 'x');
  for (std::size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>('a' + i % 26);
  for (int i = 0; i < 20; ++i) {
    edam::Note n;
    n.__set_guid("n" + std::to_string(i));
    n.__set_title("note " + std::to_string(i));
    n.__set_notebookGuid("nb1");
    n.__set_active(true);
    n.__set_content("<en-note>" + body + std::to_string(i) + "</en-note>");
    storage_->notes().add_note(n);
  }
  // Lists every entry below out_ whose name the exporter counts as its temporary. The first full
  // run creates out_ before this is ever called.
  auto debris = [&] {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(out_)) {
      if (tessarch::is_export_temporary_name(e.path().filename().string()))
        found.push_back(e.path());
    }
    return found;
  };
  // One uninterrupted run, timed so the random kill delay can be bounded by half its length.
  const auto t0 = std::chrono::steady_clock::now();
  run(false, false, true, true);
  const auto took =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);

  // A fixed seed gives the same delays on every run of the test.
  std::mt19937 random(7);
  std::uniform_int_distribution<long> delay(0, took.count() / 2);
  int left_behind = 0;
  for (int round = 0; round < 5; ++round) {
    // The child exports with overwrite and leaves only through _exit, so it never returns into the
    // test runner or runs exit handlers shared with the parent. Status 1 marks a failed export.
    const pid_t pid = ::fork();
    if (pid == 0) {
      try {
        // The child's own connection: none crosses the fork.
        tessarch::RunContext context(false, true);
        tessarch::NoteExporter({.storage = tessarch::SqliteStorage(db_path_),
                                .target_dir = out_,
                                .no_export_date = true,
                                .overwrite = true})
            .export_notebooks();
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    // Killed at a random moment once it writes its file (a generous bound
    // in case it never does).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 100 µs until a temporary appears, meaning the child has begun writing. It then
    // waits a random part of the measured run before SIGKILL, so kills land at different points of
    // the write.
    while (debris().empty() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // A kill that came after the child finished leaves nothing, so only the sum over all rounds
    // must show that some kill landed mid-write.
    left_behind += static_cast<int>(debris().size());
    // The next overwriting run must remove the leftover temporary and end with Big.enex as the
    // only file.
    run(false, false, true, true);
    EXPECT_THAT(debris(), ElementsAre());
    EXPECT_THAT(files(), ElementsAre("Big.enex"));
  }
  EXPECT_GT(left_behind, 0) << "no kill landed while a file was written";
}

// Nothing new may appear beside the database and output directory. From the expected names, '/'
// becomes '_', a name that is just ".." becomes "__", and dots inside longer names are kept.
TEST_F(ExportTest, HostileNamesStayInsideTarget) {
  notebook("nb1", "../../escape", "..");
  notebook("nb2", "..", "/etc");
  note("n1", "../../../x", "nb1");
  note("n2", "..", "nb2");
  note("t1", "../..", "nb2", false);
  for (bool single : {false, true}) {
    run(single, true, true, true);
  }
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(tmp_.path())) {
    beside.push_back(e.path().filename().string());
  }
  EXPECT_THAT(beside, UnorderedElementsAre("evernote.db", "output"));
  // A name of dots alone ("..", then ".enex") makes no hidden file.
  EXPECT_THAT(files(), UnorderedElementsAre("__/.._.._escape.enex", "_etc/__.enex", "Trash.enex",
                                            "__/.._.._escape/.._.._.._x.enex", "_etc/__/__.enex",
                                            "Trash/.._...enex"));
}

// Active notes whose notebook has no row (one of them waiting for its new
// copy) are written into a file named after the notebook guid they carry,
// numbered apart from a notebook that bears that name; every note the count
// gives is written once.
TEST_F(ExportTest, NotesWithoutNotebookRowGetAFileOfTheirGuid) {
  // Notes n3 and n4 point at nb-lost, a guid with no notebook row, while nb2 is a real notebook
  // named "nb-lost". n4 is also stored again through add_notes_for_sync. The trashed n5 points at
  // another absent notebook.
  notebook("nb1", "Work");
  notebook("nb2", "nb-lost");
  note("n1", "Plan", "nb1");
  note("n2", "Named", "nb2");
  note("n3", "Lost one", "nb-lost");
  const edam::Note waiting = note("n4", "Lost two", "nb-lost");
  storage_->notes().add_notes_for_sync({waiting});
  note("n5", "Gone", "nb-gone", /*active=*/false);
  EXPECT_EQ(storage_->notebooks().get_missing_notebook_guids(),
            std::vector<std::string>{"nb-lost"});
  // Four active notes are counted. The trashed n5 is not counted, and its notebook is not reported
  // missing.
  EXPECT_EQ(storage_->notes().get_notes_count(), 4);

  testsupport::LogCapture log;
  run(false, false, true, true);
  EXPECT_THAT(files(), UnorderedElementsAre("Work.enex", "nb-lost.enex", "nb-lost (1).enex"));
  // Names go in order of guid: "nb-lost" before "nb2".
  const std::string lost = read_file(out_ / "nb-lost.enex");
  // Both lost notes share the guid-named file, and the real notebook named nb-lost is numbered
  // past it.
  EXPECT_NE(lost.find("<title>Lost one</title>"), std::string::npos);
  EXPECT_NE(lost.find("<title>Lost two</title>"), std::string::npos);
  EXPECT_EQ(lost.find("Named"), std::string::npos);
  EXPECT_NE(read_file(out_ / "nb-lost (1).enex").find("<title>Named</title>"), std::string::npos);
  EXPECT_TRUE(
      log.contains("INFO:tessarch.note_exporter:Notebook [nb-lost] has no row in the "
                   "database: its notes are exported as nb-lost"));

  // One file per note: a directory of that name.
  fs::remove_all(out_);
  // In single-note mode the lost notes and the real notebook's note share one nb-lost directory
  // without numbering, since their titles differ.
  run(true, false);
  EXPECT_THAT(files(), UnorderedElementsAre("Work/Plan.enex", "nb-lost/Named.enex",
                                            "nb-lost/Lost one.enex", "nb-lost/Lost two.enex"));
}

// A stack name that cannot be made safe (a dot near its start, more than 255
// bytes after it) leaves its notebook out alone, in both modes: named in an
// ERROR line and to on_notebook_failed, the others written, and the export
// ends with ExportIncompleteError.
TEST_F(ExportTest, StackNameThatCannotBeMadeSafeFailsItsNotebookAlone) {
  // Builds "a." followed by 110 three-byte sequences: 330 bytes after the dot, over the 255 the
  // trimming allows.
  std::string stack = "a.";
  for (int i = 0; i < 110; ++i) stack += "\xE4\xB8\xAD";
  notebook("nb1", "First");
  notebook("nb2", "Bad", stack);
  notebook("nb3", "Last", "Fine");
  note("n1", "A", "nb1");
  note("n2", "B", "nb2");
  note("n3", "C", "nb3");
  for (bool single : {false, true}) {
    SCOPED_TRACE(single);
    fs::remove_all(out_);
    testsupport::LogCapture log;
    tessarch::RunContext context(false, true);
    auto exp = exporter(single, false);
    std::vector<std::string> told;
    // Called once for each notebook left out, with that notebook and the exception that stopped
    // it.
    exp.on_notebook_failed = [&](const edam::Notebook& nb, const std::exception&) {
      told.push_back(nb.guid);
    };
    try {
      exp.export_notebooks();
      ADD_FAILURE() << "no failure";
    } catch (const tessarch::ExportIncompleteError& e) {
      // failed_notebooks counts notebooks that could not be written, separately from left_out,
      // which counts undecodable notes; here no note is bad.
      EXPECT_EQ(e.failed_notebooks, 1);
      EXPECT_EQ(e.left_out, 0);
      EXPECT_STREQ(e.what(),
                   "1 notebook could not be written and was left out of the export. The log "
                   "names it.");
    }
    EXPECT_EQ(told, std::vector<std::string>{"nb2"});
    // Bad's file or directory is absent in both modes, while Last, after it, is still written.
    if (single) {
      EXPECT_THAT(files(), UnorderedElementsAre("First/A.enex", "Fine/Last/C.enex"));
    } else {
      EXPECT_THAT(files(), UnorderedElementsAre("First.enex", "Fine/Last.enex"));
    }
    EXPECT_TRUE(
        log.contains("ERROR:tessarch.note_exporter:Notebook 'Bad' [nb2] left out of the "
                     "export: File name is too long but cannot be safely trimmed: a"));
  }
}

// At debug level, one run logs the note counts, the mode, each notebook as it is reached
// (including the empty one it skips), the path of each file written, and each note.
TEST_F(ExportTest, DebugLines) {
  notebook("nb1", "Work", "Office");
  notebook("nb2", "Empty");
  note("n1", "Plan", "nb1");
  testsupport::LogCapture log(spdlog::level::debug);
  run(false, false);
  const std::string p = "DEBUG:tessarch.note_exporter:";
  EXPECT_TRUE(log.contains(p + "Notes to export: 1"));
  EXPECT_TRUE(log.contains(p + "Trashed notes: 0"));
  EXPECT_TRUE(log.contains(p + "Export mode: notebooks"));
  EXPECT_TRUE(log.contains(p + "Exporting notebook 'Work' [nb1], stack 'Office'"));
  EXPECT_TRUE(log.contains(p + "Exporting notebook 'Empty' [nb2]"));
  EXPECT_TRUE(log.contains(p + "Notebook is empty, skip"));
  EXPECT_TRUE(log.contains(p + "Writing file " + (out_ / "Office" / "Work.enex").string()));
  EXPECT_TRUE(log.contains(p + "Exporting note 'Plan' [n1], notebook_id [nb1]"));
}

}  // namespace
