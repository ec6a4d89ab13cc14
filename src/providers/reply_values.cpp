/*
 * Reads the loosely typed values found in service replies. parse_decimal_text checks a decimal
 * grammar by hand, hands the text to from_chars, and on overflow picks infinity or zero from where
 * the first significant digit stands. The count helpers clamp floats and 64-bit values into their
 * target ranges. lower_for_search folds case for substring tests. The functions keep no state and
 * do not depend on one another.
 */
#include "providers/reply_values.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace qm {

std::optional<double> parse_decimal_text(std::string_view s) {
  // Empty text is refused before the sign test reads its first character.
  if (s.empty()) return std::nullopt;
  bool negative = false;
  std::string_view t = s;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  // A sign carries over to infinity, so "-Infinity" gives minus infinity. "nan" gives NaN whatever
  // its sign.
  if (t.size() <= 8) {
    std::string lower;
    for (char c : t) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "inf" || lower == "infinity") {
      return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  }
  // Check the grammar first: from_chars alone would take "0x1p3" or stop early.
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  std::size_t leading_zeros = 0, frac_leading_zeros = 0;
  bool seen_nonzero = false;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
    if (t[i] != '0') seen_nonzero = true;
    if (!seen_nonzero) ++leading_zeros;
    ++i, ++int_digits;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      if (t[i] != '0') seen_nonzero = true;
      if (!seen_nonzero) ++frac_leading_zeros;
      ++i, ++frac_digits;
    }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  long long exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) exp_negative = t[i++] == '-';
    const std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      // Growth stops past 100,000, which keeps the exponent from overflowing and leaves it far
      // outside the double range.
      if (exponent < 100000) exponent = exponent * 10 + (t[i] - '0');
      ++i;
    }
    if (i == start) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != t.size()) return std::nullopt;
  double value = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Out of range either way: where the first significant digit stands tells which.
    const long long magnitude = static_cast<long long>(int_digits - leading_zeros) -
                                static_cast<long long>(frac_leading_zeros) + exponent;
    // For "5e400": 1 + 400 = 401 > 0, so the result is infinity. For "123e-400": 3 - 400 = -397,
    // so the result is 0.
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || p != t.data() + t.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::uint64_t count_from_float(std::optional<double> value) {
  if (!value || std::isnan(*value) || *value < 0) return 0;
  // Values at or past 2^64 saturate, and smaller ones are truncated, so 3.7 gives 3.
  if (*value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::trunc(*value));
}

std::uint32_t online_count_from_u64(std::uint64_t value) {
  return value > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(value);
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // A lone "+" is empty once the prefix is removed, so it gives nothing.
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string lower_for_search(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (s.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace qm
