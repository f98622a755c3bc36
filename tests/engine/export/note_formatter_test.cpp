// The ENEX note element, byte for byte, and its value formatters.

#include "tessarch/export/note_formatter.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tessarch/export/note_exporter.h"
#include "tessarch/export/note_formatter_util.h"
#include "tests/support/temp_dir.h"

namespace {

using evernote::edam::Data;
using evernote::edam::Note;
using evernote::edam::NoteAttributes;
using evernote::edam::Resource;
using evernote::edam::ResourceAttributes;
using tessarch::NoteFormatter;

// Reads the whole file as raw bytes, so the golden comparisons below see every line end and byte
// exactly as written; a missing file gives an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string test_data(const std::string& name) {
  // A set ZETTLOX_TEST_DATA names the data directory; otherwise the path is relative, so the test
  // must run from the directory that holds tests/data.
  const char* dir = std::getenv("ZETTLOX_TEST_DATA");
  return read_file(std::filesystem::path(dir ? dir : "tests/data") / name);
}

// The Thrift __set_ calls also mark each field as present, and the formatter writes only fields
// marked that way, so the resource carries a data record with a body and nothing else.
Resource resource_with_body(const std::string& body) {
  Data data;
  data.__set_body(body);
  Resource r;
  r.__set_data(data);
  return r;
}

// One note with every element kind set, including the empty values that
// must be left out (an empty tag name, an empty mime type).
Note every_element_note() {
  Note note;
  note.__set_guid("g-1");  // never written
  note.__set_notebookGuid("nb-1");
  note.__set_active(true);
  note.__set_title("Plan & <ideas> \"quoted\"");
  note.__set_created(1609459200000);
  note.__set_updated(1609462861500);
  // The empty middle tag must vanish from the output while "a&b" is written escaped.
  note.__set_tagNames({"work", "", "a&b"});

  NoteAttributes a;
  // Zero is still a set value, unlike an absent one, so it should reach the golden file as a date.
  a.__set_subjectDate(0);
  a.__set_latitude(116.0);
  a.__set_longitude(-0.5);
  a.__set_altitude(1e-05);
  a.__set_author("Ann");
  a.__set_source("web.clip");
  a.__set_sourceURL("https://example.com/?a=1&b=2");
  a.__set_sourceApplication("app");
  a.__set_reminderOrder(1609459200000);
  a.__set_reminderTime(1609459200001);
  a.__set_reminderDoneTime(-5);
  a.__set_placeName("Home");
  a.__set_contentClass("cls");
  // Like the guid, this attribute is set but is not expected among the golden output.
  a.__set_lastEditedBy("never written");
  note.__set_attributes(a);

  note.__set_content(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE en-note SYSTEM \"http://xml.evernote.com/pub/enml2.dtd\">\n"
      "<en-note><div>a]]>b &amp; c</div>\n<br/>\n</en-note>\n");

  Resource r1 = resource_with_body("abc");
  r1.__set_mime("image/png");
  r1.__set_width(10);
  r1.__set_height(20);
  r1.__set_duration(0);
  ResourceAttributes ra;
  ra.__set_sourceURL("u");
  // One second before the time that fmt_time's table below maps to 00010101T000000Z, so the golden
  // file shows that clamp.
  ra.__set_timestamp(-62135596800000 - 1000);
  // Large enough to be written in exponent form, as the FmtDouble table shows for 1.5e16.
  ra.__set_latitude(1.5e16);
  ra.__set_longitude(0.1);
  ra.__set_altitude(-3.0);
  ra.__set_cameraMake("m");
  ra.__set_cameraModel("x");
  ra.__set_recoType("t");
  ra.__set_fileName("f<1>.png");
  ra.__set_attachment(true);
  r1.__set_attributes(ra);

  // An empty body is still present, so its data element holds only the framing that fmt_binary("")
  // gives.
  Resource r2 = resource_with_body("");
  r2.__set_mime("text/plain");

  // No data at all, an empty mime type and an empty attributes record: the mime type is left out,
  // but the empty attributes can still give an element pair, as note-attributes does below.
  Resource r3;
  r3.__set_mime("");
  r3.__set_attributes(ResourceAttributes());

  note.__set_resources({r1, r2, r3});
  return note;
}

// The root element without any export date attribute, so the expected text does not depend on when
// the test runs.
const std::string kRootNoDate = "<en-export application=\"Evernote\" version=\"10.10.5\">";

TEST(NoteFormatter, EveryElementMatchesGolden) {
  const Note note = every_element_note();
  const std::string golden = test_data("note_every_element.enex");
  NoteFormatter formatter;
  // Head, root, one note and tail concatenated must equal the golden file byte for byte.
  EXPECT_EQ(std::string(tessarch::ENEX_HEAD) + kRootNoDate + formatter.format_note(note) +
                tessarch::ENEX_TAIL,
            golden);
  // The same formatter gives the same text again.
  EXPECT_EQ(formatter.format_note(note), formatter.format_note(note));

  testsupport::TempDir dir;
  // With true, the written file matches the golden file, which holds the dateless root.
  tessarch::_write_export_file(dir / "one.enex", note, true);
  EXPECT_EQ(read_file(dir / "one.enex"), golden);
}

// The text of one note with only the given fields.
std::string format(const Note& note) { return NoteFormatter().format_note(note); }

TEST(NoteFormatter, AbsentAndEmptyValuesAreLeftOut) {
  Note bare;
  // A note with nothing set still gives its own open and close tags, indented by two spaces.
  EXPECT_EQ(format(bare), "  <note>\n  </note>\n");

  Note empty_title;
  empty_title.__set_title("");
  empty_title.__set_tagNames({});
  empty_title.__set_resources({});
  // Set but empty title, tag list and resource list give the same text as absent ones.
  EXPECT_EQ(format(empty_title), "  <note>\n  </note>\n");

  Note empty_attributes;
  // A title of one space is not empty, so it is kept; an empty attributes record still writes its
  // element pair.
  empty_attributes.__set_title(" ");
  empty_attributes.__set_attributes(NoteAttributes());
  EXPECT_EQ(format(empty_attributes),
            "  <note>\n    <title> </title>\n    <note-attributes>\n    </note-attributes>\n"
            "  </note>\n");

  Note tags;
  // Empty names are dropped and the others keep their order, without sorting.
  tags.__set_tagNames({"", "b", "", "a"});
  EXPECT_EQ(format(tags), "  <note>\n    <tag>b</tag>\n    <tag>a</tag>\n  </note>\n");

  Note no_data;
  Resource r;
  // A data record with no body writes no data element; the negative width is printed as it is.
  r.__set_data(Data());  // a data record without body
  r.__set_width(-3);
  no_data.__set_resources({r});
  EXPECT_EQ(format(no_data),
            "  <note>\n    <resource>\n      <width>-3</width>\n    </resource>\n  </note>\n");
}

TEST(NoteFormatter, MultiLineTextStaysUnchanged) {
  Note note;
  note.__set_title("one\n  <two/>\n");
  // Line breaks and leading spaces inside a value are written as they are, only < and > are
  // escaped.
  EXPECT_EQ(format(note), "  <note>\n    <title>one\n  &lt;two/&gt;\n</title>\n  </note>\n");
}

// Every character that XML 1.0 forbids, with the three that it allows among
// them: tab, line feed, carriage return.
std::string forbidden_characters() {
  std::string text;
  // All 32 control bytes from 0 to 0x1f, tab, line feed and carriage return among them; only those
  // three survive in the expected text.
  for (int c = 0; c < 0x20; ++c) text += static_cast<char>(c);
  return text + "\xef\xbf\xbe\xef\xbf\xbf";  // U+FFFE, U+FFFF
}

TEST(NoteFormatter, CharactersXmlForbidsAreLeftOutOfEveryText) {
  const std::string bad = forbidden_characters();
  Note note;
  note.__set_title("T" + bad + "itle");
  note.__set_tagNames({bad, "t" + bad});
  NoteAttributes a;
  // The length 5 keeps the embedded NUL; with it and the 0x1f byte removed, "Ann" is left.
  a.__set_author(std::string("A\0n\x1fn", 5));
  note.__set_attributes(a);
  note.__set_content("<en-note>" + bad + "</en-note>");
  EXPECT_EQ(
      format(note),
      "  <note>\n    <title>T\t\n\ritle</title>\n    <tag>\t\n\r</tag>\n    <tag>t\t\n\r</tag>\n"
      "    <note-attributes>\n      <author>Ann</author>\n    </note-attributes>\n"
      "    <content>\n      <![CDATA[<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n"
      "<en-note>\t\n\r</en-note>]]>\n    </content>\n  </note>\n");

  // A value of forbidden characters only is left out like an empty one.
  Note only_bad;
  // Two forbidden bytes only: nothing is left, so no title element is written.
  only_bad.__set_title(std::string("\x01\0", 2));
  only_bad.__set_tagNames({"\x02", "kept"});
  EXPECT_EQ(format(only_bad), "  <note>\n    <tag>kept</tag>\n  </note>\n");

  // A byte that starts no UTF-8 character becomes U+FFFD; good text stays.
  Note bytes;
  bytes.__set_title(
      "a\xff\xc3"
      "b \xc3\xa9 \xed\xa0\x80 \xf0\x9f\x98\x80");
  // The expected text shows two replacement marks after "a" and three in the middle group, while
  // the two-byte and four-byte characters stay.
  EXPECT_EQ(format(bytes),
            "  <note>\n    <title>a\xef\xbf\xbd\xef\xbf\xbd"
            "b \xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd "
            "\xf0\x9f\x98\x80</title>\n  </note>\n");
}

TEST(FmtContent, CharactersXmlForbidsAreLeftOutBeforeTheSectionsAreSplit) {
  // The leading 0x01, the 0x02 inside "]]>" and the trailing 0x0b are removed first; the rebuilt
  // "]]>" then gets split, so filtering must come before splitting.
  const std::string head =
      "\n      <![CDATA[<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n";
  // Without the control character the body holds "]]>": it is split like any.
  EXPECT_EQ(tessarch::fmt_content(std::string("\x01 <en-note>]]\x02></en-note>\x0b")),
            head + "<en-note>]]]]><![CDATA[></en-note>]]>\n    ");
}

// The text read back from the character sections of a framed content.
std::string read_cdata(const std::string& framed) {
  // Concatenates the inside of each CDATA section in order, so a "]]>" split across two sections
  // reads back whole.
  std::string text;
  std::size_t pos = 0;
  while ((pos = framed.find("<![CDATA[", pos)) != std::string::npos) {
    // Nine is the length of "<![CDATA[", so pos lands on the section's first byte.
    pos += 9;
    const std::size_t end = framed.find("]]>", pos);
    text += framed.substr(pos, end - pos);
    pos = end + 3;
  }
  return text;
}

TEST(FmtContent, Framing) {
  const std::string head =
      "\n      <![CDATA[<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n";
  struct Case {
    std::string body;
    std::string expected_inner;
  };
  // Each body is trimmed of white space at both ends, an XML declaration up to its first ">" is
  // dropped, the formatter's own declaration goes first, and every "]]>" ends one section and
  // opens the next.
  const Case cases[] = {
      {"<en-note>x</en-note>", "<en-note>x</en-note>"},
      {"", ""},
      {"  \n<?xml version=\"1.0\"?>\n\t<!DOCTYPE en-note>\n<en-note/>\r\n ",
       "<!DOCTYPE en-note>\n<en-note/>"},
      // White space in the Unicode sense (ideographic space, no-break space).
      {"\xe3\x80\x80<en-note>\xc2\xa0</en-note>\xc2\xa0\xe2\x80\xa8",
       "<en-note>\xc2\xa0</en-note>"},
      // "<?xml" without any ">" is kept whole.
      {"<?xml version", "<?xml version"},
      {"a]]>b]]>", "a]]]]><![CDATA[>b]]]]><![CDATA[>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string framed = tessarch::fmt_content(c.body);
    // Even the empty body gives the full head with its declaration and the closing frame.
    EXPECT_EQ(framed, head + c.expected_inner + "]]>\n    ");
  }
  // Whatever the body, the sections read back to the body itself.
  const std::string tricky = "<en-note>]]>]]]>]]>></en-note>";
  // A run of nested brackets must not lose or add a byte once the sections are rejoined.
  EXPECT_EQ(read_cdata(tessarch::fmt_content(tricky)),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n" + tricky);
  // An absent content stays absent rather than becoming an empty section.
  EXPECT_FALSE(tessarch::fmt_content(std::optional<std::string>()).has_value());
}

TEST(FmtBinary, LinesOf120) {
  // Empty data still gives one empty line between the framing line breaks.
  EXPECT_EQ(tessarch::fmt_binary(""), "\n\n      ");
  EXPECT_EQ(tessarch::fmt_binary("abc"), "\nYWJj\n      ");
  EXPECT_EQ(tessarch::fmt_binary("ab"), "\nYWI=\n      ");
  const std::string line(120, 'A');
  // 90 bytes make exactly 90 / 3 * 4 = 120 base64 characters: one full line and no padding.
  EXPECT_EQ(tessarch::fmt_binary(std::string(90, '\0')), "\n" + line + "\n      ");
  // One byte more starts a second line: a single zero byte encodes as "AA==".
  EXPECT_EQ(tessarch::fmt_binary(std::string(91, '\0')), "\n" + line + "\nAA==\n      ");
  // 180 of the 181 bytes fill two lines of 120 '/', and the last byte gives "/w==".
  EXPECT_EQ(tessarch::fmt_binary(std::string(181, '\xff')),
            "\n" + std::string(120, '/') + "\n" + std::string(120, '/') + "\n/w==\n      ");
}

// Data of several megabytes: its base64 lines are those of the whole body in
// one pass, and a formatter that streams hands them on in pieces that add
// up to the very same text.
TEST(NoteFormatter, LargeDataStreamsInPiecesWithTheSameBytes) {
  std::string seed_bytes;
  // A byte pattern that repeats to fill the sizes below; the characters of each expected base64
  // line depend on it.
  for (int i = 0; i < 4099; ++i) seed_bytes += static_cast<char>((i * 131) ^ (i >> 3));
  auto body = [&](std::size_t size) {
    std::string out;
    while (out.size() < size) out += seed_bytes;
    out.resize(size);
    return out;
  };
  // Around the edges of the encoder's pieces of 90 * 8192 bytes.
  const std::vector<std::size_t> sizes = {737279, 737280, 737281, 2 * 737280 + 45, 3};
  Note note;
  note.__set_title("big");
  note.__set_content("<en-note>" + std::string(700000, 'c') + "</en-note>");
  std::vector<Resource> resources;
  for (std::size_t size : sizes) resources.push_back(resource_with_body(body(size)));
  note.__set_resources(resources);

  // The one-pass text, which serves as the reference for both the base64 check and the streamed
  // output.
  const std::string whole = format(note);
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string bytes = body(size);
    // EVP_EncodeBlock writes 4 characters per 3 bytes, rounded up, with no line breaks, plus a
    // trailing NUL: for 3 bytes that is 4 + 1 = 5.
    std::string plain((size + 2) / 3 * 4 + 1, '\0');
    // The call returns the length without the NUL, so the resize drops it.
    plain.resize(static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(plain.data()),
        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()))));
    // The formatter's data element must equal the plain encoding cut into lines of 120, including
    // at each size around 737280.
    EXPECT_NE(whole.find("<data encoding=\"base64\">\n" + tessarch::_slice_str(plain, 120) +
                         "\n      </data>\n"),
              std::string::npos);
  }

  NoteFormatter formatter;
  std::string streamed;
  std::size_t largest = 0;
  int pieces = 0;
  // In this overload the callback gets the text in pieces as string views, and the test copies
  // each piece out before the next arrives.
  formatter.format_note(note, [&](std::string_view piece) {
    streamed += piece;
    largest = std::max(largest, piece.size());
    ++pieces;
  });
  // The streamed pieces concatenated must equal the one-pass text exactly.
  EXPECT_EQ(streamed, whole);
  EXPECT_GT(pieces, 4);
  // 2 << 20 is 2097152 bytes, far below the whole text with its several megabytes of base64, so no
  // single piece may hold the full note.
  EXPECT_LT(largest, std::size_t{2} << 20) << "of " << whole.size() << " bytes";

  testsupport::TempDir dir;
  // The file written for the large note is head, dateless root, note and tail, the same as the
  // one-pass text.
  tessarch::_write_export_file(dir / "big.enex", note, true);
  EXPECT_EQ(read_file(dir / "big.enex"),
            std::string(tessarch::ENEX_HEAD) + kRootNoDate + whole + tessarch::ENEX_TAIL);
}

TEST(SliceStr, Pieces) {
  // Lines are cut every n characters with no trailing line break; an empty input gives an empty
  // string.
  EXPECT_EQ(tessarch::_slice_str("", 3), "");
  EXPECT_EQ(tessarch::_slice_str("abc", 3), "abc");
  EXPECT_EQ(tessarch::_slice_str("abcd", 3), "abc\nd");
  EXPECT_EQ(tessarch::_slice_str("abcdef", 3), "abc\ndef");
  // fmt_binary's one-pass lines are the slices of the whole base64 text.
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i * 7);
  const std::string framed = tessarch::fmt_binary(bytes);
  std::string joined;
  // Strips the leading line break and the trailing line break plus six spaces (1 + 7 = 8
  // characters), then joins the lines.
  for (char ch : framed.substr(1, framed.size() - 8)) {
    if (ch != '\n') joined += ch;
  }
  EXPECT_EQ(framed, "\n" + tessarch::_slice_str(joined, 120) + "\n      ");
}

TEST(FmtTime, DatesHeldWithinYears1To9999) {
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t ms;
    const char* text;
  };
  // Times floor to whole seconds, so -1 ms lands in the last second before the epoch while 999 ms
  // stays in the first; anything outside years 1 to 9999 clamps to the ends, even the extreme
  // int64 values.
  const Case cases[] = {
      {0, "19700101T000000Z"},
      {999, "19700101T000000Z"},
      {-1, "19691231T235959Z"},
      {-1000, "19691231T235959Z"},
      {-1001, "19691231T235958Z"},
      {951782400000, "20000229T000000Z"},
      {-2203891200000, "19000301T000000Z"},
      {4112467200000, "21000427T000000Z"},
      {-62135596800000, "00010101T000000Z"},
      {-62135596800001, "00010101T000000Z"},
      {kMin, "00010101T000000Z"},
      {253402300799999, "99991231T235959Z"},
      {253402300800000, "99991231T235959Z"},
      {kMax, "99991231T235959Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(tessarch::fmt_time(c.ms), c.text);
  }
  // An absent time gives no text.
  EXPECT_FALSE(tessarch::fmt_time(std::optional<std::int64_t>()).has_value());
}

// The threshold is local time; the result must not depend on the zone.
TEST(FmtTime, IndependentOfLocalZone) {
  // The TZ value is saved so it can be restored after the loop and later tests see the zone they
  // started with.
  const char* saved = std::getenv("TZ");
  const std::string saved_tz = saved ? saved : "";
  // POSIX zone strings five hours west and ten hours east of UTC, together with UTC itself.
  for (const char* tz : {"UTC0", "WEST+5", "EAST-10"}) {
    SCOPED_TRACE(tz);
    setenv("TZ", tz, 1);
    // tzset makes the C library take the new TZ at once.
    tzset();
    // The last second of year 9999 in UTC, which local time in the two offset zones places in
    // different days or years.
    EXPECT_EQ(tessarch::fmt_time(253402300799000), "99991231T235959Z");
    // An hour past the upper limit still clamps, in every zone.
    EXPECT_EQ(tessarch::fmt_time(253402300800000 + 3600000), "99991231T235959Z");
    // A day earlier is within range and is printed as it is, so the clamp does not start too soon
    // in any zone.
    EXPECT_EQ(tessarch::fmt_time(253402300799000 - 86400000), "99991230T235959Z");
  }
  if (saved) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(FmtDouble, ShortestRoundTripText) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole values keep ".0", exponent form starts below 0.0001 and at 1e16, exponents carry a sign
  // and at least two digits, and every other value is the shortest text that reads back to the
  // same double.
  const Case cases[] = {
      {116.0, "116.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {0.001, "0.001"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {-2.5e-07, "-2.5e-07"},
      {1.2345e-05, "1.2345e-05"},
      {123456789.125, "123456789.125"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tessarch::fmt_double(c.value), c.text);
  }
}

}  // namespace
