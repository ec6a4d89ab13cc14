#pragma once
// A small pull reader over JSON text, for decoding stored documents straight into records
// without building a document tree first. It follows RFC 8259; every error carries the line
// and column of the fault.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

class JsonCursor {
 public:
  enum class Type { Null, Bool, Number, String, Array, Object, End, Invalid };

  struct Number {
    bool integer = false;   // no fraction and no exponent, and fits 64 bits
    bool negative = false;
    std::uint64_t magnitude = 0;  // integer only
    double value = 0.0;
    std::string_view text;
  };

  explicit JsonCursor(std::string_view text) : text_(text) {}

  // The type of the next value, after white space.
  Type peek();
  // Succeeds when only white space is left.
  std::expected<void, std::string> finish();

  std::expected<void, std::string> begin_object();
  // The next key of the open object (its ':' consumed), or none when the object closed. The
  // view is valid until the next call on the cursor.
  std::expected<std::optional<std::string_view>, std::string> next_key();
  std::expected<void, std::string> begin_array();
  // Whether another element follows in the open array; false once it closed.
  std::expected<bool, std::string> next_element();

  std::expected<std::string, std::string> read_string();
  std::expected<Number, std::string> read_number();
  std::expected<bool, std::string> read_bool();
  std::expected<void, std::string> read_null();
  // Skips one value of any type.
  std::expected<void, std::string> skip_value();
  // Skips one value and gives the text it spans, without the white space around it.
  std::expected<std::string_view, std::string> raw_value();

  // "what at line L column C" for the current position.
  std::string error(std::string_view what) const;
  // A short description of the next value for type errors: "null", "a string", ...
  std::string describe_next();

 private:
  void skip_ws();
  bool eat(char c);
  std::expected<void, std::string> skip_depth(int depth);

  std::string_view text_;
  std::size_t pos_ = 0;
  // Per open container: whether the next element needs a comma first.
  std::string stack_;  // 'o' / 'a' with upper case once an element was read
  std::string key_;    // a key that needed unescaping
};

}  // namespace qm
