#pragma once
// Loosely typed values in service replies: numbers sent as texts, counts made from floats and
// the case folding used to look for words in a service's error messages.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// A decimal number written in full: an optional sign, digits with an optional point and
// exponent, or the words inf, infinity and nan in any case. Nothing else may surround it.
std::optional<double> parse_decimal_text(std::string_view text);

// An unsigned count from a float: the fraction is cut off; nothing, a negative value and
// not-a-number give 0; 2^64 and above give the largest count.
std::uint64_t count_from_float(std::optional<double> value);

// A visitors-online count: values above the 32-bit range become the largest 32-bit count.
std::uint32_t online_count_from_u64(std::uint64_t value);

// One optional "+" and one or more ASCII digits, as an unsigned 64-bit number; nothing when
// the text is anything else or the value does not fit.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

// Lower case for substring tests against ASCII words: ASCII letters and the Kelvin sign
// (whose lower case is "k") are folded; other characters, whose lower case holds no ASCII
// letter on its own, are kept as they are.
std::string lower_for_search(std::string_view text);

}  // namespace qm
