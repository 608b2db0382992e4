/*
 * Rewrites the shortest round-tripping scientific digits from to_chars as fixed or exponent
 * notation, choosing by kk, the count of digits before the decimal point.
 */
#include "base/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace qm::base {

std::string float_display(double value) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string out;
  std::size_t k = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    k = 1;
  }
  auto e = sci.find('e');
  std::string digits;
  for (std::size_t j = k; j < e; ++j) {
    if (sci[j] != '.') digits.push_back(sci[j]);
  }
  const int length = static_cast<int>(digits.size());
  const int kk = std::atoi(sci.c_str() + e + 1) + 1;  // 10^(kk-1) <= |value| < 10^kk
  const int last = kk - length;                      // exponent of the last digit
  // Whole numbers: 1500 gives digits "15", kk 4 and last 2, so the output is "15", two zeros and
  // ".0", which is "1500.0".
  if (last >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(last), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out += "e" + std::to_string(kk - 1);
  }
  return out;
}

}  // namespace qm::base
