#pragma once
// Value formatters of the ENEX note element: dates, base64 byte data, the
// framed note content, doubles, and the slicing of long text into lines.
//
// Pure functions; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tessarch/core/number_format.h"  // fmt_double

namespace tessarch {

// A UTC calendar date and time of day.
struct CivilTime {
  std::int64_t year;
  int month;
  int day;
  int hour;
  int minute;
  int second;
};

// "YYYYMMDDTHHMMSSZ" for a time in milliseconds since 1970-01-01 00:00:00 UTC,
// held within 0001-01-01 00:00:00 and 9999-12-31 23:59:59. Absent stays absent.
std::string fmt_time(std::int64_t timestamp);
std::optional<std::string> fmt_time(std::optional<std::int64_t> timestamp);

// "\n", the standard base64 text of the bytes in lines of 120 characters,
// "\n" and six blanks: the body of a `data` element between its tag lines.
std::string fmt_binary(std::string_view binary_data);
// The same, appended to `out` in one pass (no intermediate text).
void append_fmt_binary(std::string& out, std::string_view binary_data);
// The same a piece of whole lines at a time: `piece_done` is called after
// each piece of about a megabyte of text, and may hand `out` on and empty it.
void append_fmt_binary(std::string& out, std::string_view binary_data,
                       const std::function<void()>& piece_done);

// The note content framed as a character section after the fixed XML
// declaration, its own declaration (if any) replaced, every "]]>" split
// across two sections, the characters XML forbids left out (as for
// append_xml_chars). Absent stays absent.
std::optional<std::string> fmt_content(const std::optional<std::string>& content_body);
std::string fmt_content(std::string_view content_body);
std::string fmt_content(const std::string& content_body);
// The same, appended to `out`.
void append_fmt_content(std::string& out, std::string_view content_body);

// Consecutive pieces of `width` bytes joined by "\n"; the last piece may be
// shorter; an empty text gives the empty text. `width` must be at least 1.
std::string _slice_str(std::string_view text, std::size_t width);

// Seconds since 1970 of 9999-12-31 23:59:59 taken as local time (falling
// back to 3000-01-01 or 2038-01-01 where the platform cannot convert it).
std::int64_t _get_max_timestamp();
// The UTC date of `timestamp` seconds, for times at or after the epoch;
// years above 9999 give 9999-12-31 23:59:59.
CivilTime _date_from_future(std::int64_t timestamp);
// The UTC date of `timestamp` seconds, for times before the epoch;
// dates before 0001-01-01 give 0001-01-01 00:00:00.
CivilTime _date_from_past(std::int64_t timestamp);

// Text as XML 1.0 allows it: the characters that XML forbids (U+0000 to
// U+0008, U+000B, U+000C, U+000E to U+001F, U+FFFE and U+FFFF) are left out,
// and a byte that starts no well-formed UTF-8 character becomes U+FFFD.
// `append_escaped` also writes "&", "<" and ">" as entity references.
void append_escaped(std::string& out, std::string_view text);
void append_xml_chars(std::string& out, std::string_view text);
// Whether append_xml_chars would copy the text unchanged.
bool is_xml_clean(std::string_view text);

// The length of the well-formed UTF-8 character at `s[i]` (a byte of 0x80 or
// above) and its code point, or 0 for a byte that starts none: no overlong
// forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8_char_at(std::string_view s, std::size_t i, char32_t& cp);

}  // namespace tessarch
