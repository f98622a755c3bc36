#include "tessarch/export/note_formatter_util.h"

#include <openssl/evp.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <stdexcept>

namespace tessarch {

namespace {

constexpr std::size_t kBase64LineChars = 120;
constexpr std::size_t kBase64LineBytes = kBase64LineChars / 4 * 3;

constexpr CivilTime kMinTime{1, 1, 1, 0, 0, 0};
constexpr CivilTime kMaxTime{9999, 12, 31, 23, 59, 59};

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The proleptic Gregorian UTC date of a count of seconds since 1970, by the
// day-count arithmetic below; valid for every 64-bit count, so no platform
// conversion with its own year limits is involved.
CivilTime civil_from_seconds(std::int64_t t) {
  const std::int64_t days = floor_div(t, 86400);
  const std::int64_t secs = t - days * 86400;
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  if (m <= 2) ++y;
  return CivilTime{y,
                   m,
                   d,
                   static_cast<int>(secs / 3600),
                   static_cast<int>(secs % 3600 / 60),
                   static_cast<int>(secs % 60)};
}

CivilTime clamp(const CivilTime& c) {
  if (c.year < 1) return kMinTime;
  if (c.year > 9999) return kMaxTime;
  return c;
}

void append_digits(std::string& out, std::int64_t value, int width) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  const auto len = static_cast<int>(res.ptr - buf);
  if (len < width) out.append(static_cast<std::size_t>(width - len), '0');
  out.append(buf, static_cast<std::size_t>(len));
}

std::int64_t local_seconds(int year, int month, int day, int hour, int minute, int second,
                           bool& ok) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  // None of the moments asked for is one second before the epoch, so -1 is
  // always the failure mark here.
  const std::time_t t = std::mktime(&tm);
  ok = t != static_cast<std::time_t>(-1);
  return static_cast<std::int64_t>(t);
}

// Byte length of the Unicode white-space character starting at `s[i]`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    return (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0d) || (b0 >= 0x1c && b0 <= 0x1f)) ? 1 : 0;
  }
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
  };
  if ((b0 & 0xe0) == 0xc0 && cont(1)) {
    const unsigned cp = ((b0 & 0x1fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3fu);
    return (cp == 0x85 || cp == 0xa0) ? 2 : 0;
  }
  if ((b0 & 0xf0) == 0xe0 && cont(1) && cont(2)) {
    const unsigned cp = ((b0 & 0x0fu) << 12) |
                        ((static_cast<unsigned char>(s[i + 1]) & 0x3fu) << 6) |
                        (static_cast<unsigned char>(s[i + 2]) & 0x3fu);
    const bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 ||
                       cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
    return space ? 3 : 0;
  }
  return 0;
}

// Removes white space in the Unicode sense at both ends.
std::string_view strip(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t n = space_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // The last character is white space if one of its possible starts (one to
    // three bytes back) decodes to white space that ends exactly here.
    std::size_t n = 0;
    for (std::size_t len = 1; len <= 3 && len <= end - begin; ++len) {
      const std::size_t at = end - len;
      if (space_at(s, at) == len) {
        n = len;
        break;
      }
    }
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

std::int64_t _get_max_timestamp() {
  bool ok = false;
  std::int64_t t = local_seconds(9999, 12, 31, 23, 59, 59, ok);
  if (ok) return t;
  if (std::numeric_limits<std::size_t>::max() > (std::uint64_t{1} << 32)) {
    t = local_seconds(3000, 1, 1, 23, 59, 59, ok);
  } else {
    t = local_seconds(2038, 1, 1, 23, 59, 59, ok);
  }
  return t;
}

CivilTime _date_from_future(std::int64_t timestamp) {
  const CivilTime c = civil_from_seconds(timestamp);
  return c.year > 9999 ? kMaxTime : c;
}

CivilTime _date_from_past(std::int64_t timestamp) {
  const CivilTime c = civil_from_seconds(timestamp);
  return c.year < 1 ? kMinTime : c;
}

std::string fmt_time(std::int64_t timestamp) {
  const std::int64_t t = floor_div(timestamp, 1000);
  CivilTime c;
  if (t < 0) {
    c = _date_from_past(t);
  } else if (t >= _get_max_timestamp()) {
    c = _date_from_future(t);
  } else {
    // The threshold is taken in local time, so below it a date of year
    // 10000 is still possible west of UTC; it is held at the latest date too.
    c = clamp(civil_from_seconds(t));
  }
  std::string out;
  out.reserve(16);
  append_digits(out, c.year, 4);
  append_digits(out, c.month, 2);
  append_digits(out, c.day, 2);
  out += 'T';
  append_digits(out, c.hour, 2);
  append_digits(out, c.minute, 2);
  append_digits(out, c.second, 2);
  out += 'Z';
  return out;
}

std::optional<std::string> fmt_time(std::optional<std::int64_t> timestamp) {
  if (!timestamp) return std::nullopt;
  return fmt_time(*timestamp);
}

std::string _slice_str(std::string_view text, std::size_t width) {
  if (width == 0) throw std::invalid_argument("_slice_str: width must be at least 1");
  std::string out;
  if (text.empty()) return out;
  out.reserve(text.size() + text.size() / width);
  for (std::size_t pos = 0; pos < text.size(); pos += width) {
    if (pos != 0) out += '\n';
    out.append(text.substr(pos, width));
  }
  return out;
}

namespace {

// Appends the base64 lines of `bytes` joined by "\n"; every line but the
// last holds kBase64LineChars characters.
void append_base64_lines(std::string& out, std::string_view bytes) {
  const std::size_t n = bytes.size();
  const std::size_t chars = (n + 2) / 3 * 4;
  const std::size_t lines = (chars + kBase64LineChars - 1) / kBase64LineChars;
  const std::size_t breaks = lines > 0 ? lines - 1 : 0;
  const std::size_t start = out.size();
  // One extra byte for the terminating zero that the encoder writes.
  out.resize(start + chars + breaks + 1);
  char* p = out.data() + start;
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t done = 0; done < n; done += kBase64LineBytes) {
    const std::size_t take = std::min(kBase64LineBytes, n - done);
    if (done != 0) *p++ = '\n';
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(p), src + done, static_cast<int>(take));
    p += written;
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
}

// Whole lines of about a megabyte of base64 text.
constexpr std::size_t kBase64PieceBytes = kBase64LineBytes * 8192;

}  // namespace

void append_fmt_binary(std::string& out, std::string_view binary_data,
                       const std::function<void()>& piece_done) {
  if (!piece_done) {
    // All of it stays in `out`: one allocation.
    const std::size_t chars = (binary_data.size() + 2) / 3 * 4;
    out.reserve(out.size() + 1 + chars + chars / kBase64LineChars + 7 + 1);
  }
  out += '\n';
  for (std::size_t done = 0; done < binary_data.size(); done += kBase64PieceBytes) {
    // A piece ends on a line's end, so the lines come out as in one pass.
    if (done != 0) out += '\n';
    append_base64_lines(out, binary_data.substr(done, kBase64PieceBytes));
    if (piece_done) piece_done();
  }
  out += "\n      ";
}

void append_fmt_binary(std::string& out, std::string_view binary_data) {
  append_fmt_binary(out, binary_data, {});
}

std::string fmt_binary(std::string_view binary_data) {
  std::string out;
  append_fmt_binary(out, binary_data);
  return out;
}

void append_fmt_content(std::string& out, std::string_view content_body) {
  static constexpr std::string_view kHead =
      "\n      <![CDATA[<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n";
  static constexpr std::string_view kTail = "]]>\n    ";
  // Cleaned first: a character left out could otherwise join "]]" and ">"
  // after the sections were split.
  std::string cleaned;
  std::string_view body = content_body;
  if (!is_xml_clean(body)) {
    append_xml_chars(cleaned, body);
    body = cleaned;
  }
  body = strip(body);
  if (body.starts_with("<?xml")) {
    const std::size_t gt = body.find('>');
    if (gt != std::string_view::npos) body = strip(body.substr(gt + 1));
  }
  out.reserve(out.size() + kHead.size() + body.size() + kTail.size() + 16);
  out += kHead;
  // "]]>" would end the character section: its brackets close this section
  // and its ">" opens the next one.
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = body.find("]]>", pos);
    if (hit == std::string_view::npos) break;
    out.append(body.substr(pos, hit - pos));
    out += "]]]]><![CDATA[>";
    pos = hit + 3;
  }
  out.append(body.substr(pos));
  out += kTail;
}

std::string fmt_content(std::string_view content_body) {
  std::string out;
  append_fmt_content(out, content_body);
  return out;
}

std::string fmt_content(const std::string& content_body) {
  return fmt_content(std::string_view(content_body));
}

std::optional<std::string> fmt_content(const std::optional<std::string>& content_body) {
  if (!content_body) return std::nullopt;
  return fmt_content(std::string_view(*content_body));
}

std::size_t utf8_char_at(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  char32_t min;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, min = 0x80, cp = b0 & 0x1fu;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, min = 0x800, cp = b0 & 0x0fu;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, min = 0x10000, cp = b0 & 0x07u;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3fu);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

namespace {

bool is_forbidden_control(unsigned char c) {
  return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

enum class XmlCharKind { allowed, forbidden, malformed };

struct XmlChar {
  XmlCharKind kind;
  std::size_t len;  // 1 for a byte that starts no well-formed UTF-8 character
};

// What XML 1.0 makes of the character at `text[i]`: the one judgement that
// append_xml and is_xml_clean share.
XmlChar xml_char_at(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return {is_forbidden_control(c) ? XmlCharKind::forbidden : XmlCharKind::allowed, 1};
  char32_t cp = 0;
  const std::size_t len = utf8_char_at(text, i, cp);
  if (len == 0) return {XmlCharKind::malformed, 1};
  return {cp == 0xfffe || cp == 0xffff ? XmlCharKind::forbidden : XmlCharKind::allowed, len};
}

// The text with the characters XML forbids left out and every byte that
// starts no well-formed UTF-8 character replaced by U+FFFD; with `escape`,
// "&", "<" and ">" as entity references. Copies runs of good text whole.
void append_xml(std::string& out, std::string_view text, bool escape) {
  std::size_t run = 0;
  std::size_t i = 0;
  auto replace = [&](std::size_t skip, std::string_view with) {
    out.append(text.substr(run, i - run));
    out.append(with);
    i += skip;
    run = i;
  };
  while (i < text.size()) {
    const char c = text[i];
    if (escape && (c == '&' || c == '<' || c == '>')) {
      replace(1, c == '&' ? "&amp;" : c == '<' ? "&lt;" : "&gt;");
      continue;
    }
    const XmlChar x = xml_char_at(text, i);
    switch (x.kind) {
      case XmlCharKind::allowed:
        i += x.len;
        break;
      case XmlCharKind::forbidden:
        replace(x.len, {});
        break;
      case XmlCharKind::malformed:
        replace(x.len, "\xef\xbf\xbd");
        break;
    }
  }
  out.append(text.substr(run));
}

}  // namespace

bool is_xml_clean(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const XmlChar x = xml_char_at(text, i);
    if (x.kind != XmlCharKind::allowed) return false;
    i += x.len;
  }
  return true;
}

void append_xml_chars(std::string& out, std::string_view text) { append_xml(out, text, false); }

void append_escaped(std::string& out, std::string_view text) { append_xml(out, text, true); }

}  // namespace tessarch
