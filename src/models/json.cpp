#include "models/json.hpp"

#include <cmath>
#include <cstring>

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

// Builds a DOM like nlohmann's own parser, but refuses a key that occurs twice in an object.
class StrictSax final : public nlohmann::json_sax<Json> {
 public:
  StrictSax(Json& root, bool outer_only) : root_(root), outer_only_(outer_only) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override {
    error_ = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) override {
    if (!put(Json::object())) return false;
    stack_.push_back(last_);
    return true;
  }
  bool key(string_t& k) override {
    Json* obj = stack_.back();
    if ((!outer_only_ || stack_.size() == 1) && obj->contains(k)) {
      error_ = fmt::format("duplicate field `{}`", k);
      return false;
    }
    pending_key_ = std::move(k);
    has_key_ = true;
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (!put(Json::array())) return false;
    stack_.push_back(last_);
    return true;
  }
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

 private:
  bool put(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      last_ = &root_;
      return true;
    }
    Json* parent = stack_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(v));
      last_ = &parent->back();
    } else {
      has_key_ = false;
      // A key repeated where repeats are let through: the later value wins.
      Json& slot = (*parent)[std::move(pending_key_)];
      slot = std::move(v);
      last_ = &slot;
    }
    return true;
  }

  Json& root_;
  const bool outer_only_;
  std::vector<Json*> stack_;
  Json* last_ = nullptr;
  std::string pending_key_;
  bool has_key_ = false;
  std::string error_;
};

std::expected<Json, std::string> parse_strict_with(std::string_view text, bool outer_only) {
  // The library skips a byte-order mark; in JSON text it is a character like any other.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value at line 1 column 1"));
  Json root;
  StrictSax sax(root, outer_only);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!ok) return std::unexpected(sax.error().empty() ? std::string("invalid JSON") : sax.error());
  return root;
}

}  // namespace

std::expected<Json, std::string> parse_strict(std::string_view text) { return parse_strict_with(text, false); }

std::expected<Json, std::string> parse_strict_outer(std::string_view text) { return parse_strict_with(text, true); }

std::expected<Json, std::string> parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    std::string msg = e.what();
    if (auto p = msg.find("] "); p != std::string::npos && msg.starts_with("[json.")) msg = msg.substr(p + 2);
    return std::unexpected(msg);
  }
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
