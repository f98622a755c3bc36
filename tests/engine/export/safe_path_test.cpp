// Safe file and directory names below an export's target directory.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tessarch/core/errors.h"
#include "tessarch/export/note_exporter_util.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using tessarch::SafePath;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kEuro = "\xe2\x82\xac";  // three bytes in UTF-8

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

TEST(SafeName, BadCharactersAndDots) {
  struct Case {
    std::string raw;
    std::string safe;
  };
  const Case cases[] = {
      {"test_dir?|", "test_dir__"},
      {"<>:\"/\\|?*", "_________"},
      {"a.b c-d'é", "a.b c-d'é"},
      {".", "_"},
      {"..", "__"},
      {"...", "___"},
      {"../..", ".._.."},
      {".enex", ".enex"},
      // A null character is one more that no file name can hold.
      {std::string("a\0b", 3), "a_b"},
      {std::string("\0", 1), "_"},
      {std::string(".\0.", 3), "._."},
      // Control characters: C0, DEL and C1 (two bytes in UTF-8), each one "_".
      {"x\x01y\nz.enex", "x_y_z.enex"},
      {"\t\r\x1f\x7f", "____"},
      {"a\xc2\x80"
       "b\xc2\x9f",
       "a_b_"},
      {"\xc2\xa0\xc2\x7f", "\xc2\xa0\xc2_"},  // no-break space stays; a lone lead byte too
      {"\x80\x9f", "\x80\x9f"},               // not a character: left as it is
      // A stem of dots alone does not make a hidden or special name.
      {"..enex", "_.enex"},
      {"...enex", "__.enex"},
      {"....", "____"},
      {".hidden", ".hidden"},
      {"..a.enex", "..a.enex"},
      {". .enex", ". .enex"},
  };
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(tessarch::_get_safe_path(dir.path(), c.raw, true), dir.path() / c.safe);
  }
}

TEST(SafeName, StemAndExtension) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(tessarch::split_name("note.enex"), P("note", ".enex"));
  EXPECT_EQ(tessarch::split_name("Work.2023"), P("Work", ".2023"));
  EXPECT_EQ(tessarch::split_name("a.b.enex"), P("a.b", ".enex"));
  EXPECT_EQ(tessarch::split_name(".enex"), P(".enex", ""));
  EXPECT_EQ(tessarch::split_name("a."), P("a.", ""));
  EXPECT_EQ(tessarch::split_name("plain"), P("plain", ""));
}

TEST(SafeName, TrimmedTo255BytesWithoutSplittingCharacters) {
  testsupport::TempDir dir;
  // A title of 100 three-byte characters: 83 of them and ".enex" (254 bytes).
  const fs::path file = tessarch::_get_safe_path(dir.path(), repeat(kEuro, 100) + ".enex");
  EXPECT_EQ(file.filename().string(), repeat(kEuro, 83) + ".enex");
  // The same as a directory name without extension: 85 characters, 255 bytes.
  const fs::path sub = tessarch::_get_safe_path(dir.path(), repeat(kEuro, 100));
  EXPECT_EQ(sub.filename().string(), repeat(kEuro, 85));

  EXPECT_EQ(tessarch::_trim_string("a\xc3\xa9", 2), "a");
  EXPECT_EQ(tessarch::_trim_string("abc", 0), "");
  EXPECT_EQ(tessarch::_trim_string("abc", -4), "");
  EXPECT_EQ(tessarch::_trim_name("abc", ".e", 4), "ab.e");
  EXPECT_EQ(tessarch::_trim_name("abc", ".e", 5), "abc.e");

  try {
    tessarch::_trim_name("a", "." + std::string(300, 'x'));
    FAIL() << "no failure";
  } catch (const tessarch::ValueError& e) {
    EXPECT_STREQ(e.what(), "File name is too long but cannot be safely trimmed: a");
  }
  // A stack name with a dot near its start and long text after it.
  SafePath paths(dir.path());
  EXPECT_THROW(paths.get_file({"a." + std::string(300, 'x'), "n.enex"}), tessarch::ValueError);
}

TEST(SafeName, TakenNamesAreNumbered) {
  testsupport::TempDir dir;
  EXPECT_EQ(tessarch::_get_safe_path(dir.path(), "a.enex"), dir / "a.enex");
  touch(dir / "a.enex");
  EXPECT_EQ(tessarch::_get_safe_path(dir.path(), "a.enex"), dir / "a (1).enex");
  touch(dir / "a (1).enex");
  EXPECT_EQ(tessarch::_get_safe_path(dir.path(), "a.enex"), dir / "a (2).enex");
  EXPECT_EQ(tessarch::_get_safe_path(dir.path(), "a.enex", true), dir / "a.enex");
  // A directory of that name is taken as well.
  fs::create_directory(dir / ".enex");
  EXPECT_EQ(tessarch::_get_safe_path(dir.path(), ".enex"), dir / ".enex (1)");
}

TEST(SafeName, NumberedNameKeepsNumberAndExtensionWithin255Bytes) {
  testsupport::TempDir dir;
  const std::string ascii = std::string(250, 'x') + ".enex";
  touch(dir / ascii);
  EXPECT_EQ(tessarch::_get_safe_path(dir.path(), ascii).filename().string(),
            std::string(246, 'x') + " (1).enex");

  // 250 bytes of stem; 246 bytes of room would split the 82nd euro sign.
  const std::string wide = "x" + repeat(kEuro, 83) + ".enex";
  touch(dir / wide);
  const std::string first = "x" + repeat(kEuro, 81) + " (1).enex";
  EXPECT_EQ(tessarch::_get_safe_path(dir.path(), wide).filename().string(), first);
  touch(dir / first);
  // Each try starts again from the whole stem.
  EXPECT_EQ(tessarch::_get_safe_path(dir.path(), wide).filename().string(),
            "x" + repeat(kEuro, 81) + " (2).enex");
}

TEST(SafePathTest, DirectoriesAreMadeAndReused) {
  testsupport::TempDir tmp;
  const fs::path base = tmp / "deep" / "out";
  SafePath paths(base);
  EXPECT_FALSE(fs::exists(base));  // construction does no file-system work

  const fs::path a = paths.get_file({"Stack/One", "Book", "n.enex"});
  EXPECT_EQ(a, base / "Stack_One" / "Book" / "n.enex");
  EXPECT_TRUE(fs::is_directory(base / "Stack_One" / "Book"));
  EXPECT_FALSE(fs::exists(a));  // files are not created

  // Names that differ only in replaced characters share one directory, and a
  // directory that exists is never numbered.
  const fs::path b = paths.get_file({"Stack_One", "n.enex"});
  EXPECT_EQ(b, base / "Stack_One" / "n.enex");
  EXPECT_EQ(paths.get_file({"Stack|One", "m.enex"}), base / "Stack_One" / "m.enex");
  EXPECT_EQ(paths.safe_paths.size(), 4u);
  EXPECT_EQ(paths.safe_paths.at({"Stack/One"}), base / "Stack_One");

  SafePath again(base);
  EXPECT_EQ(again.get_file({"Stack_One", "x.enex"}), base / "Stack_One" / "x.enex");

  // The empty title gives ".enex".
  EXPECT_EQ(paths.get_file({".enex"}), base / ".enex");
}

TEST(SafeName, CaseIsFoldedAsFileSystemsThatIgnoreItDo) {
  struct Case {
    std::string a, b;
    bool one_name;
  };
  const Case cases[] = {
      {"Work Log", "WORK LOG", true},
      {"\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89", true},                // Été, éTÉ
      {"\xce\xa3\xce\xbf\xcf\x82", "\xcf\x83\xce\x9f\xce\xa3", true},  // Σος, σΟΣ
      {"\xd0\x96\xd1\x83\xd1\x80", "\xd0\xb6\xd0\xa3\xd0\xa0", true},  // Жур, жУР
      {"\xef\xbc\xa1", "\xef\xbd\x81", true},                          // fullwidth A, a
      {"\xc4\xb1", "I", true},                                         // ı: its capital is I
      {"\xc4\xb0", "i\xcc\x87", true},                                 // İ: an i with a dot above
      {"\xc4\xb0", "i", false},
      {"\xe2\x84\xaa", "k", true},  // Kelvin sign
      {"\xc5\x81\xc3\xb3"
       "d\xc5\xba",
       "\xc5\x82\xc3\x93"
       "D\xc5\xb9",
       true},                                                           // Łódź
      {"\xe7\xac\x94\xe8\xae\xb0", "\xe7\xac\x94\xe8\xae\xb0", true},   // 笔记
      {"\xe7\xac\x94\xe8\xae\xb0", "\xe6\x97\xa5\xe8\xae\xb0", false},  // 笔记, 日记
      {"a", "b", false},
      // Full case folding, as APFS folds.
      {"stra\xc3\x9f"
       "e",
       "STRASSE", true},                                               // straße
      {"\xe1\xba\x9e", "ss", true},                                    // capital sharp s
      {"\xc7\x84", "\xc7\x85", true},                                  // Ǆ, ǅ
      {"\xc6\x8f", "\xc9\x99", true},                                  // Ə, ə
      {"\xc6\x90", "\xc9\x9b", true},                                  // Ɛ, ɛ
      {"\xe1\xb2\x90\xe1\xb2\x91", "\xe1\x83\x90\xe1\x83\x91", true},  // Georgian ᲐᲑ, აბ
      {"\xe1\xbe\xba", "\xe1\xbd\xb0", true},                          // Ὰ, ὰ
      {"\xea\x9d\x80", "\xea\x9d\x81", true},                          // Latin Extended-D Ꝁ, ꝁ
      {"\xea\x9e\xb4", "\xea\x9e\xb5", true},                          // Ꞵ, ꞵ
      {"\xe1\x8e\xa0", "\xea\xad\xb0", true},                          // Cherokee Ꭰ, ꭰ
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", true},                  // Deseret 𐐀, 𐐨
      // One name in NFC and in NFD, as APFS takes them.
      {"\xc3\xa9", "e\xcc\x81", true},                     // é
      {"\xc3\x89t\xc3\xa9", "e\xcc\x81TE\xcc\x81", true},  // Été, éTÉ decomposed
      {"\xe1\xbe\xb3", "\xce\x91\xcd\x85", true},          // ᾳ, and Α with ypogegrammeni
      {"\xea\xb0\x80", "\xe1\x84\x80\xe1\x85\xa1", true},  // 가 and its jamo
      {"\xc3\xa9", "\xc3\xa8", false},                     // é, è
      {"e\xcc\x81", "e", false},
      {"\xff"
       "A",
       "\xff"
       "a",
       true},  // a stray byte stays, the letter folds
      {"\xff", "\xfe", false},
      {"\xff"
       "\xc3\x89",
       "\xff"
       "E\xcc\x81",
       true},  // text after a stray byte is folded and normalised
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(tessarch::fold_case(c.a) == tessarch::fold_case(c.b), c.one_name);
  }
  EXPECT_EQ(tessarch::fold_case("\xff"
                                "AB\xc3"),
            "\xff"
            "ab\xc3");
}

// Names that differ only in case are one name: one directory, and files of
// one run numbered, also when overwriting.
TEST(SafePathTest, NamesThatDifferOnlyInCaseAreOneName) {
  testsupport::TempDir dir;
  for (bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite);
    fs::remove_all(dir / "out");
    SafePath paths(dir / "out", overwrite);
    EXPECT_EQ(paths.get_file({"Work", "a.enex"}), dir / "out" / "Work" / "a.enex");
    EXPECT_EQ(paths.get_file({"WORK", "A.enex"}), dir / "out" / "Work" / "A (1).enex");
    EXPECT_EQ(paths.get_file({"work", "a (1).ENEX"}), dir / "out" / "Work" / "a (1) (1).ENEX");
    // A file name numbered from the start, as the export's plan asks.
    EXPECT_EQ(paths.get_file({"b.enex"}, 2), dir / "out" / "b (2).enex");
    EXPECT_EQ(paths.get_file({"B.enex"}, 2), dir / "out" / "B (3).enex");
    // A title spelt precomposed and decomposed, as macOS disks take it.
    EXPECT_EQ(paths.get_file({"work", "\xc3\xa9.enex"}), dir / "out" / "Work" / "\xc3\xa9.enex");
    EXPECT_EQ(paths.get_file({"Work", "E\xcc\x81.enex"}),
              dir / "out" / "Work" / "E\xcc\x81 (1).enex");
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(dir / "out")) top.push_back(e.path().filename());
    EXPECT_THAT(top, testing::ElementsAre("Work"));
  }
}

// A name held by an entry of another kind is numbered like a taken name,
// also when overwriting, and a link is never followed; a later run finds the
// same names again (no file is written here, so nothing else takes them).
TEST(SafePathTest, NamesHeldByAnotherKindAreNumbered) {
  testsupport::TempDir tmp;
  const fs::path base = tmp / "out";
  const fs::path outside = tmp / "outside";
  fs::create_directories(base);
  fs::create_directories(outside);
  touch(base / "Stack");                                    // a file where a directory is wanted
  fs::create_directory(base / "Book.enex");                 // a directory where a file is wanted
  fs::create_directory_symlink(outside, base / "Linked");   // a link to a directory outside
  fs::create_symlink(outside / "target", base / "l.enex");  // a link where a file is wanted
  for (bool overwrite : {false, true}) {
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(std::to_string(overwrite) + " run " + std::to_string(run));
      SafePath paths(base, overwrite);
      EXPECT_EQ(paths.get_file({"Stack", "n.enex"}), base / "Stack (1)" / "n.enex");
      EXPECT_EQ(paths.get_file({"Linked", "n.enex"}), base / "Linked (1)" / "n.enex");
      EXPECT_EQ(paths.get_file({"Book.enex"}), base / "Book (1).enex");
      EXPECT_EQ(paths.get_file({"l.enex"}), base / "l (1).enex");
    }
  }
  EXPECT_TRUE(fs::is_regular_file(base / "Stack"));
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST(SafePathTest, OverwriteReplacesEarlierRunsButKeepsFilesOfOneRunApart) {
  testsupport::TempDir dir;
  {
    SafePath run(dir.path(), true);
    const fs::path first = run.get_file({"S", "a?.enex"});
    touch(first);
    const fs::path second = run.get_file({"S", "a|.enex"});
    touch(second);
    const fs::path third = run.get_file({"S", "a*.enex"});
    EXPECT_EQ(first, dir / "S" / "a_.enex");
    EXPECT_EQ(second, dir / "S" / "a_ (1).enex");
    EXPECT_EQ(third, dir / "S" / "a_ (2).enex");
  }
  {
    // A later run replaces the files of the earlier one in place.
    SafePath run(dir.path(), true);
    EXPECT_EQ(run.get_file({"S", "a?.enex"}), dir / "S" / "a_.enex");
    EXPECT_EQ(run.get_file({"S", "a|.enex"}), dir / "S" / "a_ (1).enex");
    // Unnumbered names of other directories are unaffected.
    EXPECT_EQ(run.get_file({"a?.enex"}), dir / "a_.enex");
  }
}

// Every name below stays inside the base directory and nothing is made
// outside it.
TEST(SafePathTest, HostileNamesStayInsideTheBase) {
  testsupport::TempDir tmp;
  const fs::path base = tmp / "out";
  const std::vector<std::vector<std::string>> cases = {
      {"..", "..", "...enex"},
      {".", "..", "x.enex"},
      {"../../etc", "passwd.enex"},
      {"/etc", "/passwd.enex"},
      {"..\\..", "a.enex"},
      {"~", "$HOME", "a.enex"},
      {"../" + std::string(300, '.'), "n.enex"},
      // A null character no longer cuts a name short at the system call.
      {std::string("..\0x", 4), "a.enex"},
      {std::string("a\0/../b.enex", 12)},
      {std::string(".\0", 2), std::string("\0", 1)},
  };
  for (bool overwrite : {false, true}) {
    SafePath paths(base, overwrite);
    for (const auto& names : cases) {
      SCOPED_TRACE(names.front());
      const fs::path file = paths.get_file(names);
      const fs::path rel = fs::relative(fs::weakly_canonical(file), fs::canonical(base));
      EXPECT_FALSE(rel.empty());
      EXPECT_NE(*rel.begin(), "..");
      EXPECT_EQ(std::distance(rel.begin(), rel.end()), static_cast<long>(names.size()));
    }
  }
  std::vector<fs::path> beside;
  for (const auto& entry : fs::directory_iterator(tmp.path())) beside.push_back(entry.path());
  EXPECT_THAT(beside, testing::ElementsAre(base));
}

// The temporaries that killed exports left go when a file is next asked for
// in their directory; anything else, and a temporary still being written
// (locked), stays.
TEST(SafePathTest, DebrisOfKilledExportsIsRemovedWhereFilesAreWritten) {
  testsupport::TempDir tmp;
  const fs::path base = tmp / "out";
  fs::create_directories(base / "S");
  fs::create_directories(base / "Other");
  const std::string debris = ".zettlox-0123456789abcdef.tmp";
  EXPECT_TRUE(tessarch::is_export_temporary_name(tessarch::make_export_temporary_name()));
  for (const fs::path& d : {base, base / "S", base / "Other"}) touch(d / debris);
  touch(base / "S" / ".zettlox-0123456789abcdeg.tmp");  // not a hex digit
  touch(base / "S" / ".zettlox-0123.tmp");
  touch(base / "S" / "zettlox-0123456789abcdef.tmp");
  fs::create_directory(base / "S" / ".zettlox-fedcba9876543210.tmp");
  touch(base / "S" / ".zettlox-aaaaaaaaaaaaaaaa.tmp");
  const int live = ::open((base / "S" / ".zettlox-aaaaaaaaaaaaaaaa.tmp").c_str(), O_RDONLY);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);

  SafePath paths(base, true);
  paths.get_file({"S", "n.enex"});
  ::close(live);
  EXPECT_FALSE(fs::exists(base / "S" / debris));
  EXPECT_TRUE(fs::exists(base / debris)) << "no file was written directly in the base";
  EXPECT_TRUE(fs::exists(base / "Other" / debris));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(base / "S"))
    left.push_back(e.path().filename().string());
  EXPECT_THAT(left, testing::UnorderedElementsAre(
                        ".zettlox-0123456789abcdeg.tmp", ".zettlox-0123.tmp",
                        "zettlox-0123456789abcdef.tmp", ".zettlox-fedcba9876543210.tmp",
                        ".zettlox-aaaaaaaaaaaaaaaa.tmp"));
  paths.get_file({"top.enex"});
  EXPECT_FALSE(fs::exists(base / debris));
}

}  // namespace
