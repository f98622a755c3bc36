// The record of what exports wrote: what an export of everything removes,
// and that a damaged, old or planted record never leads it to touch a file
// that is not an export's own.

#include "tessarch/export/export_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tessarch/core/cli_app_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using tessarch::ExportedFile;
using tessarch::ExportRecord;
using testing::UnorderedElementsAre;

namespace {

const std::string kRecord = tessarch::RECORD_FILE_NAME;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The file as an export would report having written it.
ExportedFile written(const fs::path& path, const std::string& text = "<en-export/>") {
  write_file(path, text);
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return {path, static_cast<std::uintmax_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

class ExportRecordTest : public testing::Test {
 protected:
  std::vector<std::string> files() const {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(out_)) {
      if (!e.is_directory()) found.push_back(fs::relative(e.path(), out_).string());
    }
    return found;
  }

  testsupport::TempDir tmp_;
  fs::path out_ = tmp_.path() / "output";
};

TEST_F(ExportRecordTest, RemovesWhatEarlierExportsWroteAndThisOneDidNot) {
  const auto a = written(out_ / "A.enex");
  const auto b = written(out_ / "Stack" / "B.enex");
  const auto c = written(out_ / "C.enex");
  write_file(out_ / "Stack" / "B.markdown" / "README.md", "# B");
  ExportRecord(out_).add({a, b}, {out_ / "Stack"});
  ExportRecord(out_).add({c}, {});  // a selection: adds, removes nothing
  EXPECT_THAT(files(), UnorderedElementsAre("A.enex", "C.enex", "Stack/B.enex",
                                            "Stack/B.markdown/README.md", kRecord));

  testsupport::LogCapture log;
  const auto a2 = written(out_ / "A.enex", "<en-export>new</en-export>");
  ExportRecord(out_).replace_with({a2}, {});
  // The stack directory still holds the converter's output: it stays.
  EXPECT_THAT(files(), UnorderedElementsAre("A.enex", "Stack/B.markdown/README.md", kRecord));
  EXPECT_TRUE(log.contains("INFO:tessarch.export_record:Removed " + (out_ / "C.enex").string() +
                           ": an earlier export wrote it, this one did not"));
  EXPECT_TRUE(log.contains("INFO:tessarch.export_record:Removed " +
                           (out_ / "Stack" / "B.enex").string() +
                           ": an earlier export wrote it, this one did not"));

  // Once emptied, the directory an export made goes as well.
  fs::remove_all(out_ / "Stack" / "B.markdown");
  ExportRecord(out_).replace_with({a2}, {});
  EXPECT_THAT(files(), UnorderedElementsAre("A.enex", kRecord));
  EXPECT_FALSE(fs::exists(out_ / "Stack"));
  EXPECT_TRUE(log.contains("INFO:tessarch.export_record:Removed the empty directory " +
                           (out_ / "Stack").string() + ", which an earlier export made"));
}

// A file the user replaced or changed after an export wrote it, or put in
// place of a directory an export made, stays, and is forgotten.
TEST_F(ExportRecordTest, AFileChangedSinceItWasWrittenStays) {
  const auto a = written(out_ / "A.enex");
  const auto b = written(out_ / "B.enex");
  ExportRecord(out_).add({a, b}, {out_ / "Dir"});
  write_file(out_ / "A.enex", "<en-export>the user's own</en-export>");
  fs::remove(out_ / "B.enex");
  fs::create_directory(out_ / "B.enex");  // now a directory
  write_file(out_ / "Dir", "a file");
  ExportRecord(out_).replace_with({}, {});
  EXPECT_EQ(read_file(out_ / "A.enex"), "<en-export>the user's own</en-export>");
  EXPECT_TRUE(fs::is_directory(out_ / "B.enex"));
  EXPECT_EQ(read_file(out_ / "Dir"), "a file");
  const ExportRecord after(out_);
  EXPECT_TRUE(after.files.empty());
  EXPECT_TRUE(after.directories.empty());
}

// Paths in a planted record that lead out of the export directory (through
// "..", an absolute path, a link on the way) or at anything but an ".enex"
// file, and lines that are no entries, are passed over, each with a WARNING;
// the entries beside them still count.
TEST_F(ExportRecordTest, APlantedRecordCannotLeadOutOfTheDirectory) {
  const fs::path outside = tmp_.path() / "outside";
  const auto victim = written(outside / "x.enex");
  const auto text = written(out_ / "notes.txt", "mine");
  const auto ours = written(out_ / "Ours.enex");
  fs::create_directory_symlink(outside, out_ / "link");
  const auto fields = [](const ExportedFile& f) {
    return std::to_string(f.size) + " " + std::to_string(f.mtime_ns) + " ";
  };
  write_file(out_ / tessarch::RECORD_FILE_NAME,
             "zettlox export record 1\n"
             "F " +
                 fields(victim) +
                 "../outside/x.enex\n"
                 "F " +
                 fields(victim) + victim.path.string() +
                 "\n"
                 "F " +
                 fields(victim) +
                 "link/x.enex\n"
                 "F " +
                 fields(victim) +
                 "a/%2E%2E/%2E%2E/outside/x.enex\n"
                 "F " +
                 fields(text) +
                 "notes.txt\n"
                 "D ..\n"
                 "D link\n"
                 "F 1 2\n"
                 "something else\n"
                 "F " +
                 fields(ours) +
                 "Ours.enex\n"
                 "F 1 2 cut-short.enex");  // no line end: the write was cut short
  testsupport::LogCapture log;
  const ExportRecord record(out_);
  ASSERT_EQ(record.files.size(), 2u);  // link/x.enex is a path below; its link is not followed
  EXPECT_EQ(record.files[0].path, "link/x.enex");
  EXPECT_EQ(record.files[1].path, "Ours.enex");
  std::size_t warnings = 0;
  for (const auto& r : log.records())
    warnings += r.rfind("WARNING:tessarch.export_record:", 0) == 0;
  EXPECT_EQ(warnings, 7u);

  ExportRecord(out_).replace_with({}, {});
  EXPECT_EQ(read_file(outside / "x.enex"), "<en-export/>");
  EXPECT_TRUE(fs::is_symlink(out_ / "link"));
  EXPECT_EQ(read_file(out_ / "notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(out_ / "Ours.enex"));
}

// A record that is missing, damaged, of another version or a link counts as
// empty: nothing is removed, and the next record written replaces the link,
// not what it points at.
TEST_F(ExportRecordTest, ARecordThatCannotBeReadRemovesNothing) {
  const fs::path record = out_ / tessarch::RECORD_FILE_NAME;
  for (const std::string kind : {"missing", "damaged", "version", "link"}) {
    SCOPED_TRACE(kind);
    fs::remove_all(out_);
    const auto a = written(out_ / "A.enex");
    const std::string line =
        "F " + std::to_string(a.size) + " " + std::to_string(a.mtime_ns) + " A.enex\n";
    const fs::path elsewhere = tmp_.path() / "elsewhere";
    if (kind == "damaged") write_file(record, std::string("\0\xFF", 2) + line);
    if (kind == "version") write_file(record, "zettlox export record 2\n" + line);
    if (kind == "link") {
      write_file(elsewhere, "zettlox export record 1\n" + line);
      fs::create_symlink(elsewhere, record);
    }
    ExportRecord(out_).replace_with({}, {});
    EXPECT_TRUE(fs::exists(out_ / "A.enex"));
    EXPECT_FALSE(fs::is_symlink(record));
    if (kind == "link") {
      EXPECT_EQ(read_file(elsewhere), "zettlox export record 1\n" + line);
    }
  }
}

}  // namespace
