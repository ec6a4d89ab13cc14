/*
 * Turns service reply bodies into records. parse_reply refuses over-deep nesting with a cheap
 * bracket scan before any JSON is built. The two read_record overloads map a record's field names
 * to members: by key for an object, by position for an array. One reads a built value; the other
 * streams from a JsonCursor and skips unnamed members without building them. member_pointers turns
 * the streamed form into the pointer form taken by required_text, optional_text and the list
 * readers. KeptMemory counts what a streaming reader keeps. The remaining functions turn loosely
 * typed figures and texts into numbers and counts, and fold case for word searches.
 */
#include "providers/record_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace qm::records {

bool nesting_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skipping the character after a backslash keeps an escaped quote from ending the string,
        // so the text "a\"]" adds no depth.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // Only opening brackets are checked. For "[[1]]" with a limit of 1, the scan returns false
        // at the second "[" without reading further.
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

std::expected<Json, std::string> parse_reply(std::string_view body) {
  // The scan runs before parse_strict, so a deeply nested body is refused before any value is
  // built from it.
  if (!nesting_within(body, kMaxReplyDepth)) {
    return std::unexpected(fmt::format("the reply nests deeper than {} levels", kMaxReplyDepth));
  }
  return json::parse_strict(body, json::kReplyBuildLimit);
}

std::expected<std::vector<const Json*>, std::string> read_record(const Json& value, std::string_view record,
                                                                 std::initializer_list<std::string_view> fields) {
  std::vector<const Json*> out;
  out.reserve(fields.size());
  if (value.is_object()) {
    for (std::string_view key : fields) {
      auto it = value.find(key);
      // The result always has one entry per field, in the order of `fields`. A missing key leaves
      // a null entry.
      out.push_back(it == value.end() ? nullptr : &*it);
    }
    return out;
  }
  if (value.is_array()) {
    // A shorter list leaves trailing nulls. With fields {a, b, c}, [1, 2] gives {&1, &2, null},
    // while [1, 2, 3, 4] is refused with "invalid length 4".
    if (value.size() > fields.size()) {
      return std::unexpected(
          fmt::format("invalid length {}, expected struct {} with at most {} elements", value.size(), record,
                      fields.size()));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) out.push_back(i < value.size() ? &value[i] : nullptr);
    return out;
  }
  return std::unexpected(fmt::format("invalid type: {}, expected struct {}", json::describe(value), record));
}

std::expected<Json, std::string> read_value(JsonCursor& c) {
  // A string is read through read_string directly. Any other value is taken as raw text and built
  // by parse_strict, under the same build limit as whole replies.
  if (c.peek() == JsonCursor::Type::String) {
    auto text = c.read_string();
    if (!text) return std::unexpected(std::move(text.error()));
    return Json(std::move(*text));
  }
  auto raw = c.raw_value();
  if (!raw) return std::unexpected(std::move(raw.error()));
  return json::parse_strict(*raw, json::kReplyBuildLimit);
}

std::expected<std::vector<std::optional<Json>>, std::string> read_record(JsonCursor& c, std::string_view record,
                                                                         std::initializer_list<std::string_view> fields) {
  // Every slot starts empty, so a field the record never names stays empty in the result.
  std::vector<std::optional<Json>> out(fields.size());
  switch (c.peek()) {
    case JsonCursor::Type::Object: {
      if (auto r = c.begin_object(); !r) return std::unexpected(std::move(r.error()));
      while (true) {
        auto key = c.next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        // An empty key marks the end of the object, and the slots gathered so far are the result.
        if (!*key) return out;
        const auto at = std::find(fields.begin(), fields.end(), **key);
        if (at == fields.end()) {
          // A key that names no field is skipped without being built.
          if (auto r = c.skip_value(); !r) return std::unexpected(std::move(r.error()));
          continue;
        }
        auto& slot = out[static_cast<std::size_t>(at - fields.begin())];
        // A filled slot means the same named field came twice, and the record is refused. Repeats
        // of unnamed keys are skipped like any other unnamed key.
        if (slot) return std::unexpected(fmt::format("duplicate field `{}`", *at));
        auto v = read_value(c);
        if (!v) return std::unexpected(std::move(v.error()));
        slot = std::move(*v);
      }
    }
    case JsonCursor::Type::Array: {
      if (auto r = c.begin_array(); !r) return std::unexpected(std::move(r.error()));
      std::size_t n = 0;
      while (true) {
        auto more = c.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        // Elements past the last field are skipped but still counted, so the error reports the
        // list's real length.
        if (n < out.size()) {
          auto v = read_value(c);
          if (!v) return std::unexpected(std::move(v.error()));
          out[n] = std::move(*v);
        } else if (auto r = c.skip_value(); !r) {
          return std::unexpected(std::move(r.error()));
        }
        ++n;
      }
      if (n > fields.size()) {
        return std::unexpected(fmt::format("invalid length {}, expected struct {} with at most {} elements", n, record,
                                           fields.size()));
      }
      return out;
    }
    default: {
      // The value is read only so that its kind can be named in the error.
      auto v = read_value(c);
      if (!v) return std::unexpected(std::move(v.error()));
      return std::unexpected(fmt::format("invalid type: {}, expected struct {}", json::describe(*v), record));
    }
  }
}

// The pointers point into `members`, so they are valid only while that vector lives and is left
// unchanged.
std::vector<const Json*> member_pointers(const std::vector<std::optional<Json>>& members) {
  std::vector<const Json*> out;
  out.reserve(members.size());
  for (const auto& m : members) out.push_back(m ? &*m : nullptr);
  return out;
}

std::expected<void, std::string> KeptMemory::add(std::size_t bytes) {
  // Comparing against the remaining budget, rather than adding to a running total, keeps the count
  // from overflowing. A refused call leaves the budget unchanged.
  if (bytes > left_) return std::unexpected(std::string("the document holds more values than its size allows"));
  left_ -= bytes;
  return {};
}

std::string wrong_type(const Json& v, std::string_view expected, std::string_view what) {
  return fmt::format("invalid type: {}, expected {} for `{}`", json::describe(v), expected, what);
}

std::expected<std::string, std::string> required_text(const Json* v, std::string_view key) {
  if (v == nullptr) return std::unexpected(json::missing_field(key));
  // Unlike optional_text, a JSON null here is a wrong type rather than a missing field.
  if (!v->is_string()) return std::unexpected(wrong_type(*v, "a string", key));
  return v->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_text(const Json* v, std::string_view key) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(wrong_type(*v, "a string", key));
  return std::optional<std::string>(v->get<std::string>());
}

std::expected<const Json*, std::string> optional_list(const Json* v, std::string_view key) {
  if (v == nullptr) return nullptr;
  if (!v->is_array()) return std::unexpected(wrong_type(*v, "a sequence", key));
  return v;
}

std::expected<const Json*, std::string> required_list(const Json* v, std::string_view key) {
  if (v == nullptr) return std::unexpected(json::missing_field(key));
  // Once presence is checked, this reads like optional_list, so a null member is refused as not a
  // sequence.
  return optional_list(v, key);
}

std::optional<double> decimal_text_number(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  // The number words are at most eight characters long ("infinity"), so longer texts skip the word
  // check. A sign is kept for infinity, so "-INF" gives minus infinity, but it is dropped for NaN.
  if (t.size() <= 8) {
    std::string lower;
    for (char c : t) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "inf" || lower == "infinity") {
      return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  }
  // Check the grammar first; from_chars alone would accept a leading part of the text.
  std::size_t i = 0, int_digits = 0, frac_digits = 0, leading_zeros = 0, frac_leading_zeros = 0;
  bool nonzero = false;
  auto digit = [&](std::size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
  // Zeros are counted only until the first nonzero digit. For "00.05e2", int_digits is 2,
  // leading_zeros is 2 and frac_leading_zeros is 1.
  for (; digit(i); ++i, ++int_digits) {
    if (t[i] != '0') nonzero = true;
    if (!nonzero) ++leading_zeros;
  }
  if (i < t.size() && t[i] == '.') {
    for (++i; digit(i); ++i, ++frac_digits) {
      if (t[i] != '0') nonzero = true;
      if (!nonzero) ++frac_leading_zeros;
    }
  }
  // At least one digit is needed on one side of the point, so "", "." and "e5" give nothing.
  if (int_digits + frac_digits == 0) return std::nullopt;
  long long exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) exp_negative = t[i++] == '-';
    const std::size_t start = i;
    for (; digit(i); ++i) {
      // Accumulation stops once the exponent passes 1,000,000. This keeps the long long from
      // overflowing, and the value stays far beyond the double range, so the overflow direction
      // below still comes out right.
      if (exponent < 1'000'000) exponent = exponent * 10 + (t[i] - '0');
    }
    if (i == start) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  // Any trailing character, as in "1.5x", or any surrounding space gives nothing.
  if (i != t.size()) return std::nullopt;
  double value = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Which way it overflowed follows from where the first significant digit stands.
    const long long magnitude = static_cast<long long>(int_digits - leading_zeros) -
                                static_cast<long long>(frac_leading_zeros) + exponent;
    // For "1e400": 1 - 0 - 0 + 400 = 401 > 0, so the result is infinity. For "0.0001e-400":
    // int_digits 1 minus leading_zeros 1, minus frac_leading_zeros 3, plus -400, is -403, so the
    // result is 0. A text with no nonzero digit always gives 0.
    value = nonzero && magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || p != t.data() + t.size()) {
    return std::nullopt;
  }
  // The sign is applied last, so "-0" gives negative zero.
  return negative ? -value : value;
}

std::uint64_t count_from_figure(std::optional<double> figure) {
  if (!figure || std::isnan(*figure) || *figure < 0) return 0;
  // The literal is 2^64. Every double below it fits after trunc, so 3.9 gives 3 and infinity gives
  // the largest count.
  if (*figure >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::trunc(*figure));
}

std::uint32_t online_count_from_u64(std::uint64_t value) {
  return value > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(value);
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  // Only one "+" is dropped, so "++5" fails the digit check. A value past 2^64 - 1 fails
  // from_chars with result_out_of_range and gives nothing.
  if (text.starts_with('+')) text.remove_prefix(1);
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

// An indent of -1 gives single-line output. The false keeps non-ASCII characters as they are, and
// the replace handler substitutes invalid UTF-8 instead of throwing.
std::string compact_text(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace qm::records
