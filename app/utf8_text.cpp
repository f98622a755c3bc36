#include "app/utf8_text.h"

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
