#pragma once
// Reading service replies into records, the way every provider reads them: members by key
// (unknown ones ignored), or by position when the reply holds a list of the members' values in
// the record's order; and the readers that turn the services' loosely typed figures into counts.
// Include only from .cpp files: it pulls in the full JSON library.
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/json.hpp"
#include "models/json_cursor.hpp"

namespace qm::records {

// Deepest nesting of arrays and objects a reply may have.
inline constexpr int kMaxReplyDepth = 64;

// Reads one reply body as JSON: duplicate keys refused anywhere, only white space around the
// value, and nesting no deeper than kMaxReplyDepth (checked before anything is built).
std::expected<Json, std::string> parse_reply(std::string_view body);

// Whether the arrays and objects of `text` nest at most `limit` deep. Linear, no allocation;
// brackets inside strings do not count.
bool nesting_within(std::string_view text, int limit);

// The members of one record: for each field name in `fields`, its value, or null when it is
// absent. An object is read by key; a list is read by position and may not hold more elements
// than the record has fields. Any other value is refused, naming `record`.
std::expected<std::vector<const Json*>, std::string> read_record(const Json& value, std::string_view record,
                                                                 std::initializer_list<std::string_view> fields);

// Long lists are read one record at a time from text that json::check_strict accepted, so that
// only the members a reader names are ever built.

// The value at the cursor.
std::expected<Json, std::string> read_value(JsonCursor& c);
// The record at the cursor as read_record reads it from a value: for each field name, its value,
// or nothing when it is absent. Its other members are skipped without being built.
std::expected<std::vector<std::optional<Json>>, std::string> read_record(JsonCursor& c, std::string_view record,
                                                                         std::initializer_list<std::string_view> fields);
// The members in read_record's form for a value: the address of each one, or null.
std::vector<const Json*> member_pointers(const std::vector<std::optional<Json>>& members);

// What such a reader may keep from one reply: twice the largest reply. The records of the
// services' lists keep less than their text; a list of the smallest records would keep several
// times its size, and is refused here.
inline constexpr std::size_t kMaxKeptBytes = std::size_t{16} << 20;

// The memory a reader keeps from one reply, counted as it is made.
class KeptMemory {
 public:
  // Counts `bytes` more; an error once the total would pass kMaxKeptBytes.
  std::expected<void, std::string> add(std::size_t bytes);
  // What a text holds on the heap besides its own object.
  static std::size_t heap(const std::string& s) { return s.size() < 16 ? 0 : s.capacity() + 1 + kHeapBlock; }
  // An element gathered in a deque and handed over in a vector: its place in each.
  template <class T>
  static constexpr std::size_t slot() { return 2 * sizeof(T); }

 private:
  static constexpr std::size_t kHeapBlock = 16;
  std::size_t left_ = kMaxKeptBytes;
};

// "invalid type: {kind of v}, expected {expected} for `{what}`".
std::string wrong_type(const Json& v, std::string_view expected, std::string_view what);

// A member that may be absent; JSON null counts as absent.
inline const Json* non_null(const Json* v) { return v == nullptr || v->is_null() ? nullptr : v; }

// A required text member.
std::expected<std::string, std::string> required_text(const Json* v, std::string_view key);
// A text member that may be absent or null.
std::expected<std::optional<std::string>, std::string> optional_text(const Json* v, std::string_view key);
// A list member that may be absent (nullptr); present, it must be a list (null is refused).
std::expected<const Json*, std::string> optional_list(const Json* v, std::string_view key);
// A required list member (null is refused).
std::expected<const Json*, std::string> required_list(const Json* v, std::string_view key);

// A decimal number written as text (no surrounding space): an optional sign, digits with an
// optional point (digits on at least one side), an optional exponent; or inf, infinity and
// nan in any letter case. Anything else gives nothing. Huge exponents read as infinity or 0.
std::optional<double> decimal_text_number(std::string_view text);

// A figure as an unsigned 64-bit count: fraction cut off; nothing, negative and not-a-number
// give 0; 2^64 or more gives the largest count.
std::uint64_t count_from_figure(std::optional<double> figure);

// A visitors-online count: values above the 32-bit range become the largest 32-bit count.
std::uint32_t online_count_from_u64(std::uint64_t value);

// One optional "+" and one or more ASCII digits, as an unsigned 64-bit number; nothing when
// the text is anything else or the value does not fit.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

// Lower case for substring tests against ASCII words: ASCII letters and the Kelvin sign
// (whose lower case is "k") are folded; other characters, whose lower case holds no ASCII
// letter on its own, are kept as they are.
std::string lower_for_search(std::string_view text);

// The compact JSON text of a value (invalid UTF-8 replaced).
std::string compact_text(const Json& v);

}  // namespace qm::records
