/*
 * Reads JSON text in place, one token at a time, without building any value. The caller opens an
 * object with begin_object and calls next_key until it yields no key, or opens an array with
 * begin_array and calls next_element until it yields false. After each key, or each true from
 * next_element, exactly one value must be read or skipped before the next call. stack_ holds one
 * letter per open container, lower case before its first member and upper case after, which is how
 * a comma is demanded between members and refused before the first. pos_ is the single read
 * position, and finish confirms only white space remains.
 */
#include "models/json_cursor.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace qm {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Caller passes a scalar value no higher than 0x10FFFF; e.g. 0xE9 takes the two-byte branch and
// becomes 0xC3 (0xC0 | 3) then 0xA9 (0x80 | 0x29).
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Returns -1 for any non-hex character, which read4 treats as failure.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string JsonCursor::error(std::string_view what) const {
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return fmt::format("{} at line {} column {}", what, line, col);
}

void JsonCursor::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

bool JsonCursor::eat(char c) {
  skip_ws();
  if (pos_ < text_.size() && text_[pos_] == c) {
    ++pos_;
    return true;
  }
  return false;
}

// Classifies by the first non-blank byte only; the token itself is checked by the read_* call that
// follows, so 'n' starting "nul" still reports Null here.
JsonCursor::Type JsonCursor::peek() {
  skip_ws();
  if (pos_ >= text_.size()) return Type::End;
  switch (text_[pos_]) {
    case 'n': return Type::Null;
    case 't':
    case 'f': return Type::Bool;
    case '"': return Type::String;
    case '[': return Type::Array;
    case '{': return Type::Object;
    default: {
      const char c = text_[pos_];
      if (c == '-' || (c >= '0' && c <= '9')) return Type::Number;
      return Type::Invalid;
    }
  }
}

std::string JsonCursor::describe_next() {
  switch (peek()) {
    case Type::Null: return "null";
    case Type::Bool: return "a boolean";
    case Type::Number: return "a number";
    case Type::String: return "a string";
    case Type::Array: return "a sequence";
    case Type::Object: return "a map";
    case Type::End: return "the end of the text";
    case Type::Invalid: return "an invalid character";
  }
  return "a value";
}

// Must follow the outermost value; anything but white space after it is an error.
std::expected<void, std::string> JsonCursor::finish() {
  skip_ws();
  if (pos_ != text_.size()) return std::unexpected(error("trailing characters"));
  return {};
}

std::expected<void, std::string> JsonCursor::begin_object() {
  if (!eat('{')) return std::unexpected(error("expected an object"));
  stack_.push_back('o');
  return {};
}

// Returns an empty optional when '}' closes the object, popping its frame. A trailing comma fails:
// the comma is eaten, then '}' is not a key.
std::expected<std::optional<std::string_view>, std::string> JsonCursor::next_key() {
  if (stack_.empty() || (stack_.back() != 'o' && stack_.back() != 'O')) {
    return std::unexpected(error("no object is open"));
  }
  if (eat('}')) {
    stack_.pop_back();
    return std::optional<std::string_view>{};
  }
  // 'O' means a member was already read, so a comma must come first; 'o' is switched to 'O' on the
  // first key.
  if (stack_.back() == 'O') {
    if (!eat(',')) return std::unexpected(error("expected ',' or '}'"));
  } else {
    stack_.back() = 'O';
  }
  if (peek() != Type::String) return std::unexpected(error("expected a key"));
  // Most keys hold no escapes: hand out a view of the text itself.
  std::string_view key;
  const std::size_t start = pos_ + 1;
  std::size_t end = start;
  while (end < text_.size() && text_[end] != '"' && text_[end] != '\\' &&
         static_cast<unsigned char>(text_[end]) >= 0x20) {
    ++end;
  }
  if (end < text_.size() && text_[end] == '"') {
    // This view points into text_ itself and lives as long as the text does.
    key = text_.substr(start, end - start);
    pos_ = end + 1;
  } else {
    auto decoded = read_string();
    if (!decoded) return std::unexpected(decoded.error());
    // A decoded key is kept in key_, so its view stays valid only until the next key that needs
    // decoding.
    key_ = std::move(*decoded);
    key = key_;
  }
  if (!eat(':')) return std::unexpected(error("expected ':'"));
  return std::optional<std::string_view>{key};
}

std::expected<void, std::string> JsonCursor::begin_array() {
  if (!eat('[')) return std::unexpected(error("expected an array"));
  stack_.push_back('a');
  return {};
}

// True means an element follows and the caller must consume it; false means ']' closed the array
// and its frame is popped.
std::expected<bool, std::string> JsonCursor::next_element() {
  if (stack_.empty() || (stack_.back() != 'a' && stack_.back() != 'A')) {
    return std::unexpected(error("no array is open"));
  }
  if (eat(']')) {
    stack_.pop_back();
    return false;
  }
  if (stack_.back() == 'A') {
    if (!eat(',')) return std::unexpected(error("expected ',' or ']'"));
  } else {
    stack_.back() = 'A';
  }
  return true;
}

std::expected<std::string, std::string> JsonCursor::read_string() {
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != '"') return std::unexpected(error("expected a string"));
  ++pos_;
  std::string out;
  while (true) {
    // Copy the plain run in one go.
    const std::size_t start = pos_;
    // Bytes of 0x80 and above are copied as they are; only quote, backslash and raw control
    // characters stop the run.
    while (pos_ < text_.size() && text_[pos_] != '"' && text_[pos_] != '\\' &&
           static_cast<unsigned char>(text_[pos_]) >= 0x20) {
      ++pos_;
    }
    out.append(text_.substr(start, pos_ - start));
    if (pos_ >= text_.size()) return std::unexpected(error("unterminated string"));
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return out;
    }
    // A raw byte below 0x20 ends the run here and is refused.
    if (c != '\\') return std::unexpected(error("control character in a string"));
    if (pos_ + 1 >= text_.size()) return std::unexpected(error("unterminated string"));
    const char e = text_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto read4 = [&]() -> int {
          if (pos_ + 4 > text_.size()) return -1;
          int v = 0;
          for (int i = 0; i < 4; ++i) {
            const int h = hex_value(text_[pos_ + i]);
            if (h < 0) return -1;
            v = v * 16 + h;
          }
          pos_ += 4;
          return v;
        };
        const int hi = read4();
        if (hi < 0) return std::unexpected(error("invalid \\u escape"));
        std::uint32_t cp = static_cast<std::uint32_t>(hi);
        if (hi >= 0xD800 && hi <= 0xDBFF) {
          if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            return std::unexpected(error("unpaired surrogate"));
          }
          pos_ += 2;
          const int lo = read4();
          // read4 failing returns -1, which is outside the low range, so bad hex in the second
          // escape also reports an unpaired surrogate.
          if (lo < 0xDC00 || lo > 0xDFFF) return std::unexpected(error("unpaired surrogate"));
          cp = 0x10000 + ((static_cast<std::uint32_t>(hi) - 0xD800) << 10) + (static_cast<std::uint32_t>(lo) - 0xDC00);
        } else if (hi >= 0xDC00 && hi <= 0xDFFF) {
          return std::unexpected(error("unpaired surrogate"));
        }
        append_utf8(out, cp);
        break;
      }
      default: return std::unexpected(error("invalid escape"));
    }
  }
}

std::expected<JsonCursor::Number, std::string> JsonCursor::read_number() {
  skip_ws();
  const std::size_t start = pos_;
  Number n;
  auto digit = [&](std::size_t i) { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; };
  if (pos_ < text_.size() && text_[pos_] == '-') {
    n.negative = true;
    ++pos_;
  }
  // A minus with no digit after it, or no digit at all, fails before anything is consumed past the
  // sign.
  if (!digit(pos_)) return std::unexpected(error("expected a number"));
  bool overflow = false;
  // A leading zero is taken alone, so "01" stops after "0" and the '1' is left for the caller's
  // next step to reject.
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (digit(pos_)) {
      const std::uint64_t d = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Detects that magnitude * 10 + d would pass UINT64_MAX without computing it;
      // "18446744073709551615" fits, one more in the last digit sets overflow.
      if (n.magnitude > (UINT64_MAX - d) / 10) overflow = true;
      n.magnitude = n.magnitude * 10 + d;
      ++pos_;
    }
  }
  bool fraction = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    fraction = true;
    ++pos_;
    if (!digit(pos_)) return std::unexpected(error("expected a digit after '.'"));
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    fraction = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit(pos_)) return std::unexpected(error("expected a digit in the exponent"));
    while (digit(pos_)) ++pos_;
  }
  n.text = text_.substr(start, pos_ - start);
  // A negative integer fits when its magnitude is at most 2^63.
  const bool fits = !overflow && (!n.negative || n.magnitude <= (std::uint64_t{1} << 63));
  // An integer only when there is no fraction or exponent and the magnitude fits; e.g.
  // "-9223372036854775808" has magnitude 2^63 and still fits.
  n.integer = !fraction && fits;
  double v = 0.0;
  // The double is parsed from the same text even for integers, so value is always set alongside
  // magnitude.
  auto [p, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
  (void)p;
  if (ec == std::errc::result_out_of_range) {
    v = n.negative ? -HUGE_VAL : HUGE_VAL;
  }
  n.value = v;
  return n;
}

std::expected<bool, std::string> JsonCursor::read_bool() {
  skip_ws();
  // Only the literal itself is matched; text such as "truex" leaves "x" for the next step to
  // reject.
  if (text_.substr(pos_, 4) == "true") {
    pos_ += 4;
    return true;
  }
  if (text_.substr(pos_, 5) == "false") {
    pos_ += 5;
    return false;
  }
  return std::unexpected(error("expected a boolean"));
}

std::expected<void, std::string> JsonCursor::read_null() {
  skip_ws();
  if (text_.substr(pos_, 4) == "null") {
    pos_ += 4;
    return {};
  }
  return std::unexpected(error("expected null"));
}

std::expected<void, std::string> JsonCursor::skip_value() { return skip_depth(0); }

// Leading white space is skipped first, so the slice starts at the value and ends right after it,
// inner spacing included, and points into text_.
std::expected<std::string_view, std::string> JsonCursor::raw_value() {
  skip_ws();
  const std::size_t start = pos_;
  if (auto r = skip_depth(0); !r) return std::unexpected(r.error());
  return text_.substr(start, pos_ - start);
}

// depth counts the containers around the value, so recursion stops after 257 levels. Containers
// are walked with begin_object/next_key and begin_array/next_element, so a successful skip leaves
// stack_ as it found it.
std::expected<void, std::string> JsonCursor::skip_depth(int depth) {
  // Nesting this deep never comes from our own writer; refuse it rather than exhaust the stack.
  if (depth > 256) return std::unexpected(error("nesting too deep"));
  switch (peek()) {
    case Type::Null: return read_null();
    case Type::Bool: {
      auto b = read_bool();
      if (!b) return std::unexpected(b.error());
      return {};
    }
    case Type::Number: {
      auto n = read_number();
      if (!n) return std::unexpected(n.error());
      return {};
    }
    case Type::String: {
      auto s = read_string();
      if (!s) return std::unexpected(s.error());
      return {};
    }
    case Type::Object: {
      if (auto r = begin_object(); !r) return r;
      while (true) {
        auto k = next_key();
        if (!k) return std::unexpected(k.error());
        // next_key has already popped the object's frame on '}'.
        if (!*k) return {};
        if (auto r = skip_depth(depth + 1); !r) return r;
      }
    }
    case Type::Array: {
      if (auto r = begin_array(); !r) return r;
      while (true) {
        auto more = next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        if (auto r = skip_depth(depth + 1); !r) return r;
      }
    }
    case Type::End: return std::unexpected(error("unexpected end of the text"));
    case Type::Invalid: return std::unexpected(error("invalid character"));
  }
  return {};
}

}  // namespace qm
