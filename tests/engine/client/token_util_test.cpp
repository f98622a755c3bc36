/*
 * Checks the token helpers on literal tokens: the shard read from the first colon-separated field,
 * and the E= field read as hexadecimal milliseconds, cut to whole seconds since the epoch and
 * printed as "YYYY-MM-DD HH:MM:SS".
 */
#include "tessarch/client/token_util.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using tessarch::format_token_expiration;
using tessarch::get_token_expiration_date;
using tessarch::get_token_shard;

TEST(TokenShard, ReadsTheFirstFieldAfterItsPrefix) {
  struct Case {
    const char* token;
    const char* shard;
  } cases[] = {
      {"S=s1:U=1:E=3e8", "s1"},
      {"S=s123456:U=1", "s123456"},
      {"S=:U=1", ""},
      {"S:U=1", ""},
      {":", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(get_token_shard(c.token), c.shard) << c.token;
}

// Without any colon a non-empty token throws, while the empty token above gives "".
TEST(TokenShard, TokenWithoutColonIsAValueFailure) {
  EXPECT_THROW(get_token_shard("S=s1"), std::invalid_argument);
}

TEST(TokenExpiration, DropsTheMillisecondRemainder) {
  using namespace std::chrono;
  // 0x3e8 is 1000 ms, exactly 1 s; 0x3e7 is 999 ms, which truncates to 0 s instead of rounding up.
  EXPECT_EQ(format_token_expiration(get_token_expiration_date("S=s1:U=1:E=3e8:C=0")),
            "1970-01-01 00:00:01");
  EXPECT_EQ(format_token_expiration(get_token_expiration_date("S=s1:U=1:E=3e7:C=0")),
            "1970-01-01 00:00:00");
  // 1700000000000 ms; upper-case digits read the same.
  EXPECT_EQ(format_token_expiration(get_token_expiration_date("S=s1:U=1:E=18BCFE56800")),
            "2023-11-14 22:13:20");
  EXPECT_EQ(get_token_expiration_date("a:b:E=18bcfe56800").time_since_epoch(), seconds(1700000000));
}

// A missing E= field is out_of_range; a value that is not hexadecimal, is empty, or has 18 digits,
// more than 64 bits hold, is invalid_argument.
TEST(TokenExpiration, MalformedFieldsFail) {
  EXPECT_THROW(get_token_expiration_date("S=s1:U=1"), std::out_of_range);
  EXPECT_THROW(get_token_expiration_date(""), std::out_of_range);
  EXPECT_THROW(get_token_expiration_date("S=s1:U=1:E=xyz"), std::invalid_argument);
  EXPECT_THROW(get_token_expiration_date("S=s1:U=1:E="), std::invalid_argument);
  EXPECT_THROW(get_token_expiration_date("S=s1:U=1:E=ffffffffffffffffff"), std::invalid_argument);
}

TEST(TokenExpiration, PrintsPaddedFields) {
  using namespace std::chrono;
  EXPECT_EQ(
      format_token_expiration(sys_days(year(2001) / 2 / 3) + hours(4) + minutes(5) + seconds(6)),
      "2001-02-03 04:05:06");
}

}  // namespace
