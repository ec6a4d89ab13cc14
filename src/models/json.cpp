#include "models/json.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace qm {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b0 == 0xED && b1 > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;
    if (b0 == 0xF4 && b1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not valid UTF-8
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

std::string json_quote(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

std::string format_json_double(double v) {
  // Shortest round-trip digits, in plain notation up to 1e16 (std::to_chars would already
  // write 100000 as 1e+05 and drop the fraction of a whole value).
  std::string out = fmt::format("{}", v);
  if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
  return out;
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}
JsonWriter& JsonWriter::end_object() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}
JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}
JsonWriter& JsonWriter::end_array() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}
JsonWriter& JsonWriter::key(std::string_view k) {
  before_value();
  append_json_string(out_, k);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}
JsonWriter& JsonWriter::str(std::string_view s) {
  before_value();
  append_json_string(out_, s);
  return *this;
}
JsonWriter& JsonWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}
JsonWriter& JsonWriter::u64(std::uint64_t v) {
  before_value();
  out_ += std::to_string(v);
  return *this;
}
JsonWriter& JsonWriter::i64(std::int64_t v) {
  before_value();
  out_ += std::to_string(v);
  return *this;
}
JsonWriter& JsonWriter::f64(double v) {
  before_value();
  if (std::isfinite(v)) {
    out_ += format_json_double(v);
  } else {
    out_ += "null";
  }
  return *this;
}
JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}
JsonWriter& JsonWriter::raw(std::string_view json) {
  before_value();
  out_.append(json);
  return *this;
}

namespace json {

namespace {

enum class RepeatedKeys { Refuse, RefuseOuter, LastWins };

using Members = Json::object_t::Container;

// Reports the key whose second occurrence comes first, or none. Near-linear: the members are
// sorted by key (and position) rather than compared pairwise.
template <class KeyAt>
std::optional<std::size_t> first_repeat(std::size_t n, KeyAt&& key_at) {
  if (n < 2) return std::nullopt;
  if (n <= 8) {
    for (std::size_t j = 1; j < n; ++j) {
      for (std::size_t i = 0; i < j; ++i) {
        if (key_at(i) == key_at(j)) return j;
      }
    }
    return std::nullopt;
  }
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const int c = std::string_view(key_at(a)).compare(key_at(b));
    return c < 0 || (c == 0 && a < b);
  });
  std::optional<std::size_t> best;
  for (std::size_t k = 1; k < n; ++k) {
    if (key_at(order[k]) == key_at(order[k - 1]) && (k < 2 || key_at(order[k - 2]) != key_at(order[k]))) {
      if (!best || order[k] < *best) best = order[k];
    }
  }
  return best;
}

// Keeps the first position of every key with the value of its last occurrence, as a map
// assignment would.
void merge_repeats(Members& members) {
  const std::size_t n = members.size();
  if (!first_repeat(std::min<std::size_t>(n, 8), [&](std::size_t i) -> const std::string& { return members[i].first; }) &&
      n <= 8) {
    return;
  }
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const int c = members[a].first.compare(members[b].first);
    return c < 0 || (c == 0 && a < b);
  });
  std::vector<bool> drop(n, false);
  bool any = false;
  for (std::size_t k = 0; k < n;) {
    std::size_t e = k + 1;
    while (e < n && members[order[e]].first == members[order[k]].first) ++e;
    if (e - k > 1) {
      any = true;
      members[order[k]].second = std::move(members[order[e - 1]].second);
      for (std::size_t d = k + 1; d < e; ++d) drop[order[d]] = true;
    }
    k = e;
  }
  if (!any) return;
  Members kept;
  for (std::size_t i = 0; i < n; ++i) {
    if (!drop[i]) kept.emplace_back(members[i].first, std::move(members[i].second));
  }
  members.swap(kept);
}

// Builds a DOM like nlohmann's own parser, in bounded depth, refusing or merging repeated keys in
// near-linear time, and leaving out the elements of a capped array past its count.
class BoundedSax final : public nlohmann::json_sax<Json> {
 public:
  BoundedSax(Json& root, RepeatedKeys keys, const ArrayCap* cap, std::size_t max_values, std::size_t max_bytes,
             bool build = true)
      : root_(root), keys_(keys), cap_(cap), build_(build), budget_(max_values), bytes_left_(max_bytes) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override {
    if (skipping()) return put(Json());
    // The text lives on the heap: its string object, and its characters when they do not fit inside.
    pending_cost_ = kHeapBlock + sizeof(string_t) + heap_text(v.size());
    return put(Json(std::move(v)));
  }
  bool binary(binary_t&) override {
    error_ = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    if (f.value == nullptr) {
      if (refuses_repeats()) {
        // Held only until the object closes, when it is given back.
        const std::size_t cost = 3 * sizeof(std::string) + heap_text(k.size());
        if (!spend_bytes(cost)) return false;
        f.skipped_cost += cost;
        f.skipped_keys.push_back(std::move(k));
      }
    } else {
      pending_key_ = std::move(k);
    }
    return true;
  }
  bool end_object() override {
    Frame& f = stack_.back();
    if (refuses_repeats()) {
      std::optional<std::size_t> repeat;
      std::string_view name;
      if (f.value != nullptr) {
        const Members& m = f.value->get_ref<Json::object_t&>();
        repeat = first_repeat(m.size(), [&](std::size_t i) -> const std::string& { return m[i].first; });
        if (repeat) name = m[*repeat].first;
      } else {
        const auto& m = f.skipped_keys;
        repeat = first_repeat(m.size(), [&](std::size_t i) -> const std::string& { return m[i]; });
        if (repeat) name = m[*repeat];
      }
      if (repeat) {
        error_ = fmt::format("duplicate field `{}`", name);
        return false;
      }
    } else if (f.value != nullptr) {
      merge_repeats(f.value->get_ref<Json::object_t&>());
    }
    bytes_left_ += f.skipped_cost;
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (auto p = error_.find("] "); p != std::string::npos && error_.starts_with("[json.")) {
      error_ = error_.substr(p + 2);
    }
    return false;
  }

  const std::string& error() const { return error_; }
  std::size_t skipped() const { return skipped_; }

 private:
  struct Frame {
    Json* value = nullptr;  // null while the container is read but not built
    bool object = false;
    std::size_t elements = 0;                      // array: elements begun so far
    std::size_t keep = SIZE_MAX;                   // array: elements to build
    std::vector<std::string> skipped_keys;         // object not built: its keys, for the repeat check
    std::size_t skipped_cost = 0;                  // what they count against the limit
  };

  bool skipping() const { return !stack_.empty() && stack_.back().value == nullptr; }

  // Whether the object on top of the stack refuses a repeated key.
  bool refuses_repeats() const {
    return keys_ == RepeatedKeys::Refuse || (keys_ == RepeatedKeys::RefuseOuter && stack_.size() == 1);
  }

  bool open(bool object) {
    if (stack_.size() >= kMaxNestingDepth) {
      error_ = fmt::format("nesting deeper than {} levels", kMaxNestingDepth);
      return false;
    }
    const bool capped = !object && cap_ != nullptr && stack_.size() == cap_->depth && !stack_.empty() &&
                        stack_.back().object && stack_.back().value != nullptr && pending_key_ == cap_->key;
    Frame f;
    f.object = object;
    if (!build_ && stack_.empty()) {
      // Only checking: the outermost container, and so everything in it, is read but not built.
      stack_.push_back(std::move(f));
      return true;
    }
    pending_cost_ = kHeapBlock + (object ? sizeof(Json::object_t) : sizeof(Json::array_t));
    if (!put(object ? Json::object() : Json::array())) return false;
    f.value = last_;
    if (capped) f.keep = cap_->max_elements;
    stack_.push_back(std::move(f));
    return true;
  }

  bool put(Json v) {
    last_ = nullptr;
    const std::size_t own = std::exchange(pending_cost_, 0);
    if (stack_.empty()) {
      root_ = std::move(v);
      last_ = &root_;
      return true;
    }
    Frame& f = stack_.back();
    if (f.value == nullptr) return true;
    if (!f.object) {
      if (f.elements++ >= f.keep) {
        ++skipped_;
        return true;
      }
      if (!spend() || !spend_bytes(3 * sizeof(Json) + own)) return false;
      f.value->get_ref<Json::array_t&>().push_back(std::move(v));
      last_ = &f.value->get_ref<Json::array_t&>().back();
      return true;
    }
    if (!spend() || !spend_bytes(3 * sizeof(Members::value_type) + heap_text(pending_key_.size()) + own)) return false;
    // Appended without a look-up: repeated keys are dealt with once the object closes.
    Members& m = f.value->get_ref<Json::object_t&>();
    m.emplace_back(std::move(pending_key_), std::move(v));
    last_ = &m.back().second;
    return true;
  }

  // Counts one more built value against the budget.
  bool spend() {
    if (budget_ == 0) {
      error_ = "the document holds more values than its size allows";
      return false;
    }
    --budget_;
    return true;
  }

  // Counts memory against the byte limit. A slot of an array or object counts three times: a
  // growing one keeps room for as many again, and holds its old and its new storage while it moves.
  bool spend_bytes(std::size_t n) {
    if (n > bytes_left_) {
      error_ = "the document holds more values than its size allows";
      return false;
    }
    bytes_left_ -= n;
    return true;
  }

  // What the allocator adds to every block, and the heap part of a text of `n` characters.
  static constexpr std::size_t kHeapBlock = 16;
  static std::size_t heap_text(std::size_t n) { return n < 16 ? 0 : n + 1 + kHeapBlock; }

  Json& root_;
  const RepeatedKeys keys_;
  const ArrayCap* const cap_;
  const bool build_;
  std::vector<Frame> stack_;
  Json* last_ = nullptr;
  std::string pending_key_;
  std::size_t skipped_ = 0;
  std::size_t budget_;
  std::size_t bytes_left_;
  std::size_t pending_cost_ = 0;  // of the value being put, beyond its slot
  std::string error_;
};

std::expected<std::size_t, std::string> read_bounded(std::string_view text, Json& root, RepeatedKeys keys,
                                                     const ArrayCap* cap, std::size_t max_bytes = kNoBuildLimit,
                                                     bool build = true) {
  BoundedSax sax(root, keys, cap, text.size() / kBytesPerBuiltValue + kBuiltValueAllowance, max_bytes, build);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!ok) return std::unexpected(sax.error().empty() ? std::string("invalid JSON") : sax.error());
  return sax.skipped();
}

std::expected<CappedJson, std::string> parse_strict_with(std::string_view text, RepeatedKeys keys,
                                                         const ArrayCap* cap, std::size_t max_bytes = kNoBuildLimit,
                                                         bool build = true) {
  // The library skips a byte-order mark; in JSON text it is a character like any other.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value at line 1 column 1"));
  // The library also takes a NUL byte for the end of the text. No JSON text holds one (inside a
  // string it must be escaped), so whatever stands before it must fail or be followed by nothing.
  const std::size_t nul = text.find('\0');
  CappedJson out;
  auto read = read_bounded(text.substr(0, nul), out.value, keys, cap, max_bytes, build);
  if (!read) return std::unexpected(std::move(read.error()));
  if (nul != std::string_view::npos) {
    return std::unexpected(
        fmt::format("syntax error while parsing value - invalid literal at byte {}; expected end of input", nul + 1));
  }
  out.skipped = *read;
  return out;
}

}  // namespace

std::expected<Json, std::string> parse_strict(std::string_view text, std::size_t max_built_bytes) {
  auto r = parse_strict_with(text, RepeatedKeys::Refuse, nullptr, max_built_bytes);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->value);
}

std::expected<Json, std::string> parse_strict_outer(std::string_view text) {
  auto r = parse_strict_with(text, RepeatedKeys::RefuseOuter, nullptr);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->value);
}

std::expected<CappedJson, std::string> parse_strict_capped(std::string_view text, const ArrayCap& cap,
                                                         std::size_t max_built_bytes) {
  return parse_strict_with(text, RepeatedKeys::Refuse, &cap, max_built_bytes);
}

std::expected<void, std::string> check_strict(std::string_view text, std::size_t max_held_bytes) {
  auto r = parse_strict_with(text, RepeatedKeys::Refuse, nullptr, max_held_bytes, false);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<Json, std::string> parse(std::string_view text) {
  Json root;
  auto r = read_bounded(text, root, RepeatedKeys::LastWins, nullptr);
  if (!r) return std::unexpected(std::move(r.error()));
  return root;
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", format_json_double(v.get<double>()));
    case Json::value_t::string: return fmt::format("string {}", json_quote(v.get_ref<const std::string&>()));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

namespace {
std::string invalid_type(const Json& v, std::string_view expected, std::string_view what) {
  if (what.empty()) return fmt::format("invalid type: {}, expected {}", describe(v), expected);
  return fmt::format("invalid type: {}, expected {} for `{}`", describe(v), expected, what);
}
}  // namespace

namespace {
// The JSON library keeps "-0" as a signed integer; it is still an integer of at least 0.
bool non_negative_integer(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}
}  // namespace

std::expected<std::uint64_t, std::string> as_u64(const Json& v, std::string_view what) {
  if (non_negative_integer(v)) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    return std::unexpected(fmt::format("invalid value: {}, expected u64{}", describe(v),
                                       what.empty() ? "" : fmt::format(" for `{}`", what)));
  }
  return std::unexpected(invalid_type(v, "u64", what));
}

std::expected<std::uint32_t, std::string> as_u32(const Json& v, std::string_view what) {
  if (non_negative_integer(v) && v.get<std::uint64_t>() <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  if (v.is_number_integer()) {
    return std::unexpected(fmt::format("invalid value: {}, expected u32{}", describe(v),
                                       what.empty() ? "" : fmt::format(" for `{}`", what)));
  }
  return std::unexpected(invalid_type(v, "u32", what));
}

std::expected<std::int64_t, std::string> as_i64(const Json& v, std::string_view what) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return std::unexpected(fmt::format("invalid value: {}, expected i64{}", describe(v),
                                       what.empty() ? "" : fmt::format(" for `{}`", what)));
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::unexpected(invalid_type(v, "i64", what));
}

std::expected<double, std::string> as_f64(const Json& v, std::string_view what) {
  if (v.is_number()) return v.get<double>();
  return std::unexpected(invalid_type(v, "f64", what));
}

std::expected<bool, std::string> as_bool(const Json& v, std::string_view what) {
  if (v.is_boolean()) return v.get<bool>();
  return std::unexpected(invalid_type(v, "a boolean", what));
}

std::expected<std::string, std::string> as_string(const Json& v, std::string_view what) {
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected(invalid_type(v, "a string", what));
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

}  // namespace json
}  // namespace qm
