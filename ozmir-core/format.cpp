// Shortest round-trip text of 32-bit floats, in the two forms the system prints.
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "ozmir-core/tensor.h"

namespace ozmir {

namespace {

// The shortest digits that read back as v (v finite, non-zero), with the
// decimal exponent of the first digit: v = d0.d1d2... x 10^exp.
void shortest_digits(float v, std::string& digits, int& exp) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  auto e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  exp = std::atoi(std::string(s.substr(e + 1)).c_str());
}

std::string fixed(const std::string& d, int exp, bool keep_fraction) {
  std::string out;
  int k = static_cast<int>(d.size());
  if (exp >= 0) {
    if (k <= exp + 1) {
      out = d + std::string(static_cast<std::size_t>(exp + 1 - k), '0');
      if (keep_fraction) out += ".0";
    } else {
      out = d.substr(0, static_cast<std::size_t>(exp + 1)) + "." + d.substr(static_cast<std::size_t>(exp + 1));
    }
  } else {
    out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + d;
  }
  return out;
}

std::string special(float v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}

}  // namespace

std::string format_f32(float v) {
  if (!std::isfinite(v)) return special(v);
  std::string sign = std::signbit(v) ? "-" : "";
  if (v == 0.0f) return sign + "0.0";
  std::string d;
  int exp;
  shortest_digits(v, d, exp);
  float a = std::fabs(v);
  if (a >= 1e16f || a < 1e-4f) {
    std::string m = d.substr(0, 1);
    if (d.size() > 1) m += "." + d.substr(1);
    return sign + m + "e" + std::to_string(exp);
  }
  return sign + fixed(d, exp, true);
}

std::string format_f32_plain(float v) {
  if (!std::isfinite(v)) return special(v);
  std::string sign = std::signbit(v) ? "-" : "";
  if (v == 0.0f) return sign + "0";
  std::string d;
  int exp;
  shortest_digits(v, d, exp);
  return sign + fixed(d, exp, false);
}

}  // namespace ozmir
