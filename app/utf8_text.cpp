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

std::string as_utf8(std::string_view bytes) {
  if (is_valid(bytes)) return std::string(bytes);
  if (auto text = from_gb18030(bytes)) return *std::move(text);
  return repair(bytes);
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
