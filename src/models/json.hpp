#pragma once
// JSON writing and strict reading shared by the record modules. Include only from .cpp files:
// it pulls in the full JSON library.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm {

using Json = nlohmann::ordered_json;

// A compact JSON writer with the program's number rules: finite floats as the shortest
// decimal that reads back (whole values with ".0"), non-finite floats as null; strings
// escape only the quotation mark, the backslash and control characters, and invalid UTF-8
// is replaced by U+FFFD so the output is always valid JSON.
class JsonWriter {
 public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view k);
  JsonWriter& str(std::string_view s);
  JsonWriter& boolean(bool b);
  JsonWriter& u64(std::uint64_t v);
  JsonWriter& i64(std::int64_t v);
  JsonWriter& f64(double v);
  JsonWriter& null();
  // Inserts already-serialised JSON as one value.
  JsonWriter& raw(std::string_view json);

  JsonWriter& opt_str(const std::optional<std::string>& s) { return s ? str(*s) : null(); }
  JsonWriter& opt_u64(const std::optional<std::uint64_t>& v) { return v ? u64(*v) : null(); }
  JsonWriter& opt_u32(const std::optional<std::uint32_t>& v) { return v ? u64(*v) : null(); }
  JsonWriter& opt_i64(const std::optional<std::int64_t>& v) { return v ? i64(*v) : null(); }
  JsonWriter& opt_f64(const std::optional<double>& v) { return v ? f64(*v) : null(); }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

// Appends `s` as a JSON string literal.
void append_json_string(std::string& out, std::string_view s);
// The shortest round-trip decimal form of a finite double, with ".0" for whole values.
std::string format_json_double(double v);
// A JSON string literal.
std::string json_quote(std::string_view s);

namespace json {

// Every reader refuses a document nested deeper than this many arrays and objects, before any
// value is built, so that copying or destroying a value never runs out of stack.
inline constexpr std::size_t kMaxNestingDepth = 256;

// Every reader builds at most one value per this many bytes of text (plus an allowance for
// small documents), so that a reply of tiny values, such as millions of empty objects, cannot
// swell in memory far past its own size. The services' replies hold one value per six or more
// bytes.
inline constexpr std::size_t kBytesPerBuiltValue = 4;
inline constexpr std::size_t kBuiltValueAllowance = 16384;

// A reader may also be held to a number of bytes of memory for the values it builds, counted
// as the values are made (the slots of arrays and objects with room to grow, keys, strings and
// containers). A service's reply may build values of at most kReplyBuildLimit, 1.5 times the
// largest reply read: dense records of an ordinary reply take several times their text, while a
// reply near the cap, with its body, then stays within about three times its size.
inline constexpr std::size_t kNoBuildLimit = SIZE_MAX;
inline constexpr std::size_t kReplyBuildLimit = std::size_t{12} << 20;

// Parses exactly one JSON value, surrounded only by JSON white space, refusing a key that
// occurs twice in any object. The error is a description with the position of the fault.
std::expected<Json, std::string> parse_strict(std::string_view text, std::size_t max_built_bytes = kNoBuildLimit);
// As parse_strict, but a repeated key is refused only in the outermost object: the values of
// keys that a record reader skips may hold anything.
std::expected<Json, std::string> parse_strict_outer(std::string_view text);
// An array whose elements past `max_elements` are read and checked but never built: the array
// stored under `key` in an object, with `depth` arrays and objects around it, that object
// included (the value of a key of the root object has depth 1).
struct ArrayCap {
  std::string_view key;
  std::size_t depth = 0;
  std::size_t max_elements = 0;
};
struct CappedJson {
  Json value;
  std::size_t skipped = 0;  // elements of capped arrays that were left out
};
// As parse_strict, but every array that matches `cap` keeps at most its first max_elements.
std::expected<CappedJson, std::string> parse_strict_capped(std::string_view text, const ArrayCap& cap,
                                                         std::size_t max_built_bytes = kNoBuildLimit);
// Whether parse_strict would read `text`, building nothing: the same faults give the same
// errors. Only the keys of the objects still open are held (for the repeat check), counted
// against `max_held_bytes`.
std::expected<void, std::string> check_strict(std::string_view text, std::size_t max_held_bytes = kNoBuildLimit);
// Lenient parse (duplicate keys: last wins). Used for replies of peers where the readers say so.
std::expected<Json, std::string> parse(std::string_view text);

// Short type name for messages: "null", "a boolean", "a string \"x\"", "an integer", ...
std::string describe(const Json& v);

// Typed reads used by the record readers; `what` names the field for the message.
std::expected<std::uint64_t, std::string> as_u64(const Json& v, std::string_view what);
std::expected<std::uint32_t, std::string> as_u32(const Json& v, std::string_view what);
std::expected<std::int64_t, std::string> as_i64(const Json& v, std::string_view what);
std::expected<double, std::string> as_f64(const Json& v, std::string_view what);
std::expected<bool, std::string> as_bool(const Json& v, std::string_view what);
std::expected<std::string, std::string> as_string(const Json& v, std::string_view what);

std::string missing_field(std::string_view key);

}  // namespace json
}  // namespace qm
