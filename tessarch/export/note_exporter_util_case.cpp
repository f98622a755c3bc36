// Names as file systems that ignore case compare them.
//
// FAT, exFAT and NTFS compare names through an up-case table, APFS and HFS+
// (as macOS formats them by default) through Unicode case folding. Two names
// that any of them takes for one must get one key here; a key that joins a
// little more than a file system would only costs a number in a file name.
// So each letter of the scripts with case becomes its small form by
// Unicode's simple case folding, and the few letters whose capital is
// shared (dotless and dotted i, long s, final sigma, the Kelvin and
// Angstrom signs, ...) join the letter they are taken for. Names are not
// normalised: a precomposed and a decomposed accent stay apart.

#include <cstdint>
#include <string>
#include <string_view>

#include "tessarch/export/note_exporter_util.h"
#include "tessarch/export/note_formatter_util.h"

namespace tessarch {
namespace {

// Capital in `first`..`last` to small at `offset`.
struct Range {
  char32_t first;
  char32_t last;
  std::int32_t offset;
};

// Blocks where every capital is followed by its small letter.
struct Pairs {
  char32_t first;  // the first capital
  char32_t last;
};

constexpr Range kRanges[] = {
    {0x0041, 0x005a, 32},    // Basic Latin
    {0x00c0, 0x00d6, 32},    // Latin-1
    {0x00d8, 0x00de, 32},    //
    {0x0388, 0x038a, 37},    // Greek with tonos
    {0x038e, 0x038f, 63},    //
    {0x0391, 0x03a1, 32},    // Greek
    {0x03a3, 0x03ab, 32},    //
    {0x0400, 0x040f, 80},    // Cyrillic
    {0x0410, 0x042f, 32},    //
    {0x0531, 0x0556, 48},    // Armenian
    {0x10a0, 0x10c5, 7264},  // Georgian
    {0x1f08, 0x1f0f, -8},    // Greek extended
    {0x1f18, 0x1f1d, -8},    //
    {0x1f28, 0x1f2f, -8},    //
    {0x1f38, 0x1f3f, -8},    //
    {0x1f48, 0x1f4d, -8},    //
    {0x1f68, 0x1f6f, -8},    //
    {0x2160, 0x216f, 16},    // Roman numerals
    {0x24b6, 0x24cf, 26},    // circled letters
    {0x2c00, 0x2c2f, 48},    // Glagolitic
    {0xff21, 0xff3a, 32},    // fullwidth Latin
    {0x10400, 0x10427, 40},  // Deseret
};

constexpr Pairs kPairs[] = {
    {0x0100, 0x012f}, {0x0132, 0x0137}, {0x0139, 0x0148}, {0x014a, 0x0177}, {0x0179, 0x017e},
    {0x01cd, 0x01dc}, {0x01de, 0x01ef}, {0x01f8, 0x021f}, {0x0222, 0x0233}, {0x0246, 0x024f},
    {0x03d8, 0x03ef}, {0x0460, 0x0481}, {0x048a, 0x04bf}, {0x04c1, 0x04ce}, {0x04d0, 0x052f},
    {0x1e00, 0x1e95}, {0x1ea0, 0x1eff}, {0x2c80, 0x2ce3}, {0xa640, 0xa66d}, {0xa680, 0xa69b},
};

// Single letters that fold to a letter elsewhere.
constexpr std::pair<char32_t, char32_t> kSingles[] = {
    {0x00b5, 0x03bc},  // micro sign: mu
    {0x0130, 0x0069},  // capital I with dot: i
    {0x0131, 0x0069},  // dotless i: i (both have the capital I)
    {0x0178, 0x00ff},  // Y with diaeresis
    {0x017f, 0x0073},  // long s: s
    {0x01c4, 0x01c6}, {0x01c5, 0x01c6}, {0x01c7, 0x01c9}, {0x01c8, 0x01c9}, {0x01ca, 0x01cc},
    {0x01cb, 0x01cc}, {0x01f1, 0x01f3}, {0x01f2, 0x01f3}, {0x01f4, 0x01f5}, {0x0386, 0x03ac},
    {0x038c, 0x03cc}, {0x03c2, 0x03c3},  // final sigma
    {0x03d0, 0x03b2}, {0x03d1, 0x03b8}, {0x03d5, 0x03c6}, {0x03d6, 0x03c0}, {0x03f0, 0x03ba},
    {0x03f1, 0x03c1}, {0x03f4, 0x03b8}, {0x03f5, 0x03b5}, {0x04c0, 0x04cf}, {0x10c7, 0x2d27},
    {0x10cd, 0x2d2d}, {0x1e9b, 0x1e61}, {0x1e9e, 0x00df},  // capital sharp s
    {0x1f59, 0x1f51}, {0x1f5b, 0x1f53}, {0x1f5d, 0x1f55}, {0x1f5f, 0x1f57}, {0x1fbe, 0x03b9},
    {0x2126, 0x03c9},  // ohm sign
    {0x212a, 0x006b},  // Kelvin sign
    {0x212b, 0x00e5},  // Angstrom sign
};

char32_t fold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  for (const auto& [from, to] : kSingles) {
    if (c == from) return to;
  }
  for (const Range& r : kRanges) {
    if (c >= r.first && c <= r.last)
      return static_cast<char32_t>(static_cast<std::int32_t>(c) + r.offset);
  }
  for (const Pairs& p : kPairs) {
    if (c >= p.first && c <= p.last && (c - p.first) % 2 == 0) return c + 1;
  }
  return c;
}

void encode(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

}  // namespace

std::string fold_case(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x80) {
      out += static_cast<char>(fold(byte));
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = utf8_char_at(name, i, cp);
    if (len == 0) {
      // Not UTF-8: the byte stays as it is.
      out += name[i++];
      continue;
    }
    encode(out, fold(cp));
    i += len;
  }
  return out;
}

}  // namespace tessarch
