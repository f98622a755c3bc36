/*
 * Reads fields out of the colon-separated token text and prints times. The shard is the text
 * between a two-character prefix and the first colon. The expiry is the third field: parse_hex
 * reads its hexadecimal milliseconds after a two-character prefix, the result is cut to whole
 * seconds, and it is bounded so that format_token_expiration prints a four-digit year.
 */
#include "tessarch/client/token_util.h"

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace tessarch {

std::string get_token_shard(const std::string& token) {
  if (token.empty()) return "";
  auto colon = token.find(':');
  if (colon == std::string::npos) {
    throw std::invalid_argument("Invalid authentication token format: no ':' separator");
  }
  // A colon at index 2 or less leaves nothing after the prefix, so "S=:x" gives "". With
  // "S=s1:U=1" the colon is at 4 and the shard is substr(2, 2), "s1".
  if (colon <= 2) return "";
  return token.substr(2, colon - 2);
}

namespace {

// Latest second we print with a four-digit year: 9999-12-31 23:59:59.
constexpr std::uint64_t kMaxSeconds = 253402300799ULL;

std::uint64_t parse_hex(const std::string& digits) {
  if (digits.empty()) throw std::invalid_argument("Invalid token expiration: no digits");
  std::uint64_t value = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      throw std::invalid_argument("Invalid token expiration: '" + digits + "' is not hexadecimal");
    // This is checked before the shift because above UINT64_MAX >> 4 the top four bits are in use
    // and would be lost, so a seventeenth significant digit fails instead of wrapping.
    if (value > (UINT64_MAX >> 4))
      throw std::invalid_argument("Invalid token expiration: too large");
    value = (value << 4) | static_cast<std::uint64_t>(d);
  }
  return value;
}

}  // namespace

std::chrono::sys_seconds get_token_expiration_date(const std::string& token) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    auto colon = token.find(':', start);
    fields.push_back(
        token.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (fields.size() < 3) {
    throw std::out_of_range("Invalid authentication token format: no expiration field");
  }
  const std::string& field = fields[2];
  // A field of two characters or fewer passes "", which parse_hex refuses as having no digits.
  std::uint64_t millis = parse_hex(field.size() > 2 ? field.substr(2) : "");
  std::uint64_t seconds = millis / 1000;
  if (seconds > kMaxSeconds)
    throw std::invalid_argument("Invalid token expiration: year out of range");
  return std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

std::string format_token_expiration(std::chrono::sys_seconds time) {
  // Flooring to days keeps the time of day non-negative: 90061 s splits into day 1 (1970-01-02)
  // and 3661 s, printed as 1970-01-02 01:01:01.
  auto days = std::chrono::floor<std::chrono::days>(time);
  std::chrono::year_month_day ymd(days);
  std::chrono::hh_mm_ss hms(time - days);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

}  // namespace tessarch
