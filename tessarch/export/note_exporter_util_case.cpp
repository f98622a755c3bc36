// Names as file systems that ignore case compare them.
//
// FAT, exFAT and NTFS compare names through an up-case table, APFS and HFS+
// (as macOS formats them by default) through Unicode case folding, and APFS
// takes a precomposed and a decomposed accent for one character. Two names
// that any of them takes for one must get one key here; a key that joins a
// little more than a file system would only costs a number in a file name.
//
// So a name is mapped to capitals and then case folded and normalised to NFC
// by libunistring. Full case folding alone already joins every pair of
// letters of Unicode's simple up-case and down-case mappings but one: the
// dotless i, whose capital is the plain I, which the up-case tables take for
// i. The capitals first join it too.

#include <unicase.h>
#include <uninorm.h>
#include <unistr.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "tessarch/export/note_exporter_util.h"

namespace tessarch {
namespace {

struct FreeUnits {
  void operator()(std::uint8_t* p) const { std::free(p); }
};
using Units = std::unique_ptr<std::uint8_t, FreeUnits>;

const std::uint8_t* units(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Appends the key of well-formed UTF-8 text. libunistring fails on
// well-formed input only for want of memory.
void append_folded(std::string& out, std::string_view text) {
  if (text.empty()) return;
  std::size_t upper_len = 0;
  const Units upper(u8_toupper(units(text), text.size(), nullptr, nullptr, nullptr, &upper_len));
  if (!upper) throw std::bad_alloc();
  std::size_t folded_len = 0;
  const Units folded(
      u8_casefold(upper.get(), upper_len, nullptr, UNINORM_NFC, nullptr, &folded_len));
  if (!folded) throw std::bad_alloc();
  out.append(reinterpret_cast<const char*>(folded.get()), folded_len);
}

}  // namespace

std::string fold_case(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    const std::uint8_t* bad = u8_check(units(name), name.size());
    const std::size_t good = bad == nullptr ? name.size() : bad - units(name);
    append_folded(out, name.substr(0, good));
    if (bad == nullptr) break;
    // Not UTF-8: the byte stays as it is, and the text after it is folded
    // on its own.
    out += name[good];
    name.remove_prefix(good + 1);
  }
  return out;
}

}  // namespace tessarch
