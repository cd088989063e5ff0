/*
 * Spells a float or double as plain decimal text: std::to_chars yields the shortest scientific
 * form, and the exponent then says where the point goes. Both overloads share one template, so a
 * float is converted as a float and does not pick up the longer digits of its value widened to
 * double.
 */
#include "common/json_write.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace pivane::json::write {
namespace {

// The shortest scientific form ("-d.ddde±x") spelt out in plain notation.
template <class F>
std::optional<std::string> plain(F value) {
  if (!std::isfinite(value)) return std::nullopt;
  char buffer[64];
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view s(buffer, written.ptr);
  std::string out;
  if (s.starts_with('-')) {
    out += '-';
    s.remove_prefix(1);
  }
  const auto e = s.find('e');
  const int exponent = std::atoi(std::string(s.substr(e + 1)).c_str());
  std::string digits(s.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // the point after the first digit
  // 1.5e+02 has digits "15" and whole 3, so one zero is added: 150.0. 1e-07 has whole -6, so six
  // zeros go between "0." and the 1.
  const int whole = exponent + 1;             // digits before the point
  if (whole <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-whole), '0');
    out += digits;
  } else if (static_cast<std::size_t>(whole) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(whole) - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(whole));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(whole));
  }
  return out;
}

}  // namespace

std::optional<std::string> plain_decimal(float value) { return plain(value); }
std::optional<std::string> plain_decimal(double value) { return plain(value); }

}  // namespace pivane::json::write
