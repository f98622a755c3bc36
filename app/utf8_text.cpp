#include "app/utf8_text.h"

#include <iconv.h>

#include <cerrno>
#include <memory>

namespace zettlox::utf8 {
namespace {

enum class Status { valid, invalid, truncated };

struct Step {
  Status status;
  std::size_t length;  // bytes of the sequence, or of its maximal invalid subpart
};

// Decodes the sequence starting at data[i] (well-formed UTF-8 after Unicode's
// table 3-7: no overlong forms, no surrogates, nothing above U+10FFFF).
Step next(std::string_view data, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(data[i]);
  if (b0 < 0x80) return {Status::valid, 1};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {Status::invalid, 1};
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= data.size()) return {Status::truncated, k};
    const auto b = static_cast<unsigned char>(data[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return {Status::invalid, k};
  }
  return {Status::valid, need};
}

}  // namespace

bool Validator::feed(std::string_view bytes) {
  if (!ok_) return false;
  std::string joined;
  std::string_view data = bytes;
  if (!pending_.empty()) {
    joined = pending_ + std::string(bytes);
    data = joined;
  }
  std::size_t i = 0;
  while (i < data.size()) {
    Step s = next(data, i);
    if (s.status == Status::invalid) return ok_ = false;
    if (s.status == Status::truncated) break;
    i += s.length;
  }
  pending_ = std::string(data.substr(i));
  return true;
}

std::string repair(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    Step s = next(bytes, i);
    if (s.status == Status::valid) {
      out.append(bytes.substr(i, s.length));
    } else {
      out.append(kReplacement);
    }
    i += s.length;
  }
  return out;
}

bool is_valid(std::string_view bytes) {
  Validator validator;
  return validator.feed(bytes) && validator.finish();
}

std::optional<std::string> from_gb18030(std::string_view bytes) {
  // glibc's iconv has GB18030; Qt's own converters have it only with ICU.
  const iconv_t cd = ::iconv_open("UTF-8", "GB18030");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  const std::unique_ptr<void, int (*)(iconv_t)> closer(cd, ::iconv_close);
  std::string out(bytes.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  std::size_t done = 0;
  while (in_left > 0) {
    char* at = out.data() + done;
    std::size_t out_left = out.size() - done;
    const std::size_t r = ::iconv(cd, &in, &in_left, &at, &out_left);
    done = out.size() - out_left;
    if (r != static_cast<std::size_t>(-1)) break;
    if (errno != E2BIG) return std::nullopt;  // EILSEQ, or EINVAL: cut short at the end
    out.resize(out.size() * 2);
  }
  out.resize(done);
  return out;
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_high(unsigned char c) { return c >= 0x80; }

// Evidence for each reading of text that is not valid UTF-8, counted in
// characters.
struct Evidence {
  std::size_t utf8_good = 0;  // valid UTF-8 sequences of more than one byte
  std::size_t utf8_bad = 0;   // invalid UTF-8 sequences (each one U+FFFD)
  // GB18030: two-byte characters whose second byte is no ASCII character,
  // and four-byte characters, count for it; two-byte characters that take an
  // ASCII letter as second byte (what a cp1252 accent followed by a letter
  // reads as) and bytes that begin no character count against it.
  std::ptrdiff_t gb18030 = 0;
  // cp1252: letters standing alone or in pairs between ASCII characters, as
  // accented letters stand in Western text; bytes cp1252 leaves undefined
  // count against it.
  std::ptrdiff_t cp1252 = 0;
};

// The length of the GB18030 sequence at data[i] (a byte of 0x80 or above),
// 0 when none starts there, and whether its second byte is ASCII.
std::size_t gb18030_length(std::string_view data, std::size_t i, bool& ascii_trail) {
  const auto at = [&](std::size_t k) {
    return i + k < data.size() ? static_cast<unsigned char>(data[i + k]) : 0;
  };
  ascii_trail = false;
  const unsigned char b0 = at(0);
  if (b0 < 0x81 || b0 > 0xFE || i + 1 >= data.size()) return 0;
  const unsigned char b1 = at(1);
  if ((b1 >= 0x40 && b1 <= 0x7E) || (b1 >= 0x80 && b1 <= 0xFE)) {
    ascii_trail = b1 < 0x80;
    return 2;
  }
  if (b1 >= 0x30 && b1 <= 0x39 && i + 3 < data.size() && at(2) >= 0x81 && at(2) <= 0xFE &&
      at(3) >= 0x30 && at(3) <= 0x39) {
    return 4;
  }
  return 0;
}

bool is_cp1252_letter(unsigned char c) {
  // À to þ but for × and ÷ (ÿ is too rare to count), and Š Œ Ž š œ ž Ÿ.
  if (c >= 0xC0 && c <= 0xFE) return c != 0xD7 && c != 0xF7;
  return c == 0x8A || c == 0x8C || c == 0x8E || c == 0x9A || c == 0x9C || c == 0x9E || c == 0x9F;
}

bool is_cp1252_undefined(unsigned char c) {
  return c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D;
}

Evidence weigh(std::string_view data) {
  Evidence e;
  for (std::size_t i = 0; i < data.size();) {
    const Step s = next(data, i);
    if (s.status == Status::valid) {
      if (s.length > 1) ++e.utf8_good;
    } else {
      ++e.utf8_bad;
    }
    i += s.length;
  }
  for (std::size_t i = 0; i < data.size();) {
    if (!is_high(static_cast<unsigned char>(data[i]))) {
      ++i;
      continue;
    }
    bool ascii_trail = false;
    const std::size_t n = gb18030_length(data, i, ascii_trail);
    if (n == 0) {
      --e.gb18030;
      ++i;
    } else {
      e.gb18030 += ascii_trail ? -1 : 1;
      i += n;
    }
  }
  for (std::size_t i = 0; i < data.size();) {
    std::size_t end = i;
    while (end < data.size() && is_high(static_cast<unsigned char>(data[end]))) ++end;
    if (end == i) {
      ++i;
      continue;
    }
    bool letters = true;
    for (std::size_t k = i; k < end; ++k) {
      const auto c = static_cast<unsigned char>(data[k]);
      if (is_cp1252_undefined(c)) --e.cp1252;
      letters = letters && is_cp1252_letter(c);
    }
    if (letters && end - i <= 2) ++e.cp1252;
    i = end;
  }
  return e;
}

// GB18030 (as cp936 writes it: 0x80 is the euro sign), with U+FFFD for each
// byte that begins no character, and for a character cut short at the end.
std::string decode_gb18030(std::string_view bytes) {
  const iconv_t cd = ::iconv_open("UTF-8", "GB18030");
  if (cd == reinterpret_cast<iconv_t>(-1)) return repair(bytes);
  const std::unique_ptr<void, int (*)(iconv_t)> closer(cd, ::iconv_close);
  std::string out;
  out.reserve(bytes.size() * 2);
  char chunk[4096];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* at = chunk;
    std::size_t out_left = sizeof chunk;
    const std::size_t r = ::iconv(cd, &in, &in_left, &at, &out_left);
    out.append(chunk, static_cast<std::size_t>(at - chunk));
    if (r != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) continue;
    // EILSEQ, or EINVAL for a character cut short at the end: one byte is
    // passed over; what follows it (often an ASCII character) is read again.
    out +=
        static_cast<unsigned char>(*in) == 0x80 ? std::string_view("\xE2\x82\xAC") : kReplacement;
    ++in;
    --in_left;
  }
  return out;
}

std::string decode_cp1252(std::string_view bytes) {
  // 0x80 to 0x9F; 0 where cp1252 defines no character.
  static constexpr char16_t kHigh[32] = {
      0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    const char32_t cp = c < 0x80 ? c : c < 0xA0 ? kHigh[c - 0x80] : c;
    if (cp == 0) {
      out += kReplacement;
    } else if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace

Encoding guess_encoding(std::string_view bytes) {
  if (is_valid(bytes)) return Encoding::utf8;
  const Evidence e = weigh(bytes);
  // Valid sequences of several bytes seldom arise by chance (in GBK text
  // about one character in ten reads as one): where they are at least as
  // many as the invalid ones, the text is UTF-8 with some damage.
  if (e.utf8_good > 0 && e.utf8_good >= e.utf8_bad) return Encoding::utf8;
  if (e.gb18030 > 0 && e.gb18030 >= e.cp1252) return Encoding::gb18030;
  if (e.cp1252 > 0) return Encoding::cp1252;
  return Encoding::utf8;
}

std::string as_utf8(std::string_view bytes) {
  switch (guess_encoding(bytes)) {
    case Encoding::gb18030:
      return decode_gb18030(bytes);
    case Encoding::cp1252:
      return decode_cp1252(bytes);
    case Encoding::utf8:
      break;
  }
  return is_valid(bytes) ? std::string(bytes) : repair(bytes);
}

std::string normalize_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace zettlox::utf8
