#pragma once
// Fields read out of an authentication token's text ("S=s1:U=...:E=<hex ms>:...").
// Nothing else of a token is interpreted.

#include <chrono>
#include <string>

namespace tessarch {

// The shard: the first field without its two-character prefix; "" for an
// empty token. Fails with std::invalid_argument when the token has no ":".
std::string get_token_shard(const std::string& token);

// The expiry time (UTC, whole seconds) from the third field, written in
// hexadecimal milliseconds after a two-character prefix. Fails with
// std::out_of_range when there is no third field and with
// std::invalid_argument when its digits are not a hexadecimal number (or
// give a date beyond the year 9999).
std::chrono::sys_seconds get_token_expiration_date(const std::string& token);

// "2023-11-14 22:13:20": the printed form of such a time (UTC, no zone).
std::string format_token_expiration(std::chrono::sys_seconds time);

}  // namespace tessarch
