/*
 * Formats a double from its shortest round-trip scientific digits and places the decimal point
 * itself. Exponents below -4 or from 16 up stay in scientific form, with a signed exponent of at
 * least two digits. Other values print in positional form with at least one digit after the point.
 */
#include "tessarch/core/number_format.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace tessarch {

std::string fmt_double(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t k = i; k < e; ++k) {
    if (sci[k] != '.') digits += sci[k];
  }
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);

  if (exp < -4 || exp >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int mag = exp < 0 ? -exp : exp;
    if (mag < 10) out += '0';
    out += std::to_string(mag);
  } else if (exp >= 0) {
    const auto int_len = static_cast<std::size_t>(exp) + 1;
    // 123.0 gives digits "123" and exp 2, so int_len is 3 and the output is "123.0"; 1.5 gives
    // "15" and exp 0, so int_len is 1 and the output is "1.5".
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  } else {
    out += "0.";
    // 0.00012 has exp -4, so three zeros follow "0." and then "12".
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

}  // namespace tessarch
