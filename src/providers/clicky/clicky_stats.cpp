/*
 * Turns the JSON replies of Clicky's stats API into typed blocks, dates and items, or into raw
 * item lists for visitor and action reports, and turns error replies into a ProviderError.
 * clicky_stats_request builds the query, sends it with retry and passes the body to
 * clicky_check_response. That parse is capped per date by any "limit" pair the request sent. When
 * a body cannot be read as blocks, clicky_map_error rereads it as an error object or a list of
 * error objects. The remaining helpers turn items into ranked rows, visitor and action rows, a
 * daily series and counts: clicky_number reads plain numbers or comma-grouped numeric text, and
 * clicky_count clamps them into the unsigned range.
 */
#include "providers/clicky/clicky_stats.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <type_traits>

#include "app/logging.hpp"
#include "providers/http.hpp"
#include "providers/record_reader.hpp"
#include "providers/traits.hpp"

namespace qm {
namespace {

// Builds the message for a value of the wrong kind, naming the key in backticks and the kind of
// value that was found.
std::string wrong_type(const Json& v, std::string_view expected, std::string_view what) {
  return fmt::format("invalid type: {}, expected {} for `{}`", json::describe(v), expected, what);
}

// An absent key gives json::missing_field's message; a present key is read by json::as_string, and
// its error passes through unchanged.
std::expected<std::string, std::string> required_text(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::unexpected(json::missing_field(key));
  return json::as_string(*it, key);
}

// A text key that may be absent; `null_is_absent` also lets null stand for absent.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& obj, std::string_view key,
                                                                     bool null_is_absent) {
  auto it = obj.find(key);
  // Null counts as absent only when the flag is set; otherwise a null value is handed to
  // json::as_string like any other value.
  if (it == obj.end() || (null_is_absent && it->is_null())) return std::optional<std::string>();
  auto s = json::as_string(*it, key);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

// A list key that may be absent (empty); null or another kind is an error.
std::expected<Json*, std::string> optional_list(Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  if (!it->is_array()) return std::unexpected(wrong_type(*it, "a sequence", key));
  // The pointer points into `obj`, so it is valid only while `obj` lives and stays unchanged;
  // callers move the list's contents out through it.
  return &*it;
}

// Takes the value out of the reply rather than copying it.
std::optional<Json> optional_any(Json& obj, std::string_view key) {
  auto it = obj.find(key);
  // A missing key and a null value both count as absent, so a stored value is never null. A key
  // should be read only once, because its value is moved out of the reply.
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return std::move(*it);
}

// Title and url are optional text, with null treated as absent. Value and value_percent stay as
// raw Json, number or text, which clicky_number reads later. A non-object item fails the whole
// reply.
std::expected<StatsItem, std::string> item_from(Json& v) {
  if (!v.is_object()) return std::unexpected(wrong_type(v, "an object", "items"));
  StatsItem item;
  auto title = optional_text(v, "title", true);
  if (!title) return std::unexpected(title.error());
  item.title = std::move(*title);
  item.value = optional_any(v, "value");
  item.value_percent = optional_any(v, "value_percent");
  auto url = optional_text(v, "url", true);
  if (!url) return std::unexpected(url.error());
  item.url = std::move(*url);
  return item;
}

// Serves both typed dates and raw dates. The "date" text is read only when `Date` has a `date`
// member and `with_date_text` is set; a missing date becomes empty text, and a null date goes to
// json::as_string.
template <class Date, class ReadItem>
std::expected<Date, std::string> date_from(Json& v, bool with_date_text, ReadItem&& read_item) {
  if (!v.is_object()) return std::unexpected(wrong_type(v, "an object", "dates"));
  Date d;
  if constexpr (requires { d.date; }) {
    if (with_date_text) {
      auto t = optional_text(v, "date", false);
      if (!t) return std::unexpected(t.error());
      d.date = t->value_or("");
    }
  }
  auto items = optional_list(v, "items");
  if (!items) return std::unexpected(items.error());
  // For raw dates the whole item array is moved in at once and `read_item` is never called.
  if constexpr (std::is_same_v<decltype(d.items), Json::array_t>) {
    // Raw items stay as they are: the list is taken over whole.
    if (*items != nullptr) d.items = std::move((*items)->get_ref<Json::array_t&>());
    return d;
  }
  // Each item goes through `read_item`; the first failure abandons the whole reply rather than
  // skipping that item.
  if (*items != nullptr) {
    d.items.reserve((*items)->size());
    for (auto& it : **items) {
      auto item = read_item(it);
      if (!item) return std::unexpected(item.error());
      d.items.push_back(std::move(*item));
    }
  }
  return d;
}

template <class Block, class ReadDate>
std::expected<std::vector<Block>, std::string> blocks_from(Json& doc, ReadDate&& read_date) {
  // The top level must be a list of block objects. Each block needs a text "type", and its "dates"
  // list may be missing, which leaves the block with no dates.
  if (!doc.is_array()) return std::unexpected(fmt::format("invalid type: {}, expected a sequence", json::describe(doc)));
  std::vector<Block> out;
  for (auto& v : doc) {
    if (!v.is_object()) return std::unexpected(wrong_type(v, "an object", "block"));
    Block b;
    auto type = required_text(v, "type");
    if (!type) return std::unexpected(type.error());
    b.type = std::move(*type);
    auto dates = optional_list(v, "dates");
    if (!dates) return std::unexpected(dates.error());
    if (*dates != nullptr) {
      b.dates.reserve((*dates)->size());
      for (auto& dv : **dates) {
        auto d = read_date(dv);
        if (!d) return std::unexpected(d.error());
        b.dates.push_back(std::move(*d));
      }
    }
    out.push_back(std::move(b));
  }
  return out;
}

// Accepts only an object that carries a text "error"; clicky_map_error uses this to recognise a
// single error reply.
std::expected<std::string, std::string> stats_error_from(const Json& v) {
  if (!v.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected an error object", json::describe(v)));
  return required_text(v, "error");
}

// Every entry must be an error object; one entry that is not makes the whole list unreadable.
std::expected<std::vector<std::string>, std::string> stats_errors_from(const Json& v) {
  if (!v.is_array()) return std::unexpected(fmt::format("invalid type: {}, expected a sequence", json::describe(v)));
  std::vector<std::string> out;
  for (const auto& e : v) {
    auto m = stats_error_from(e);
    if (!m) return std::unexpected(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

void warn_other_block(std::string_view returned, std::string_view requested) {
  // Both names pass through service_text_for_log before they reach the log.
  qm::log(kClickyTarget)->warn("Clicky returned block '{}' for requested type '{}'; using it", service_text_for_log(returned),
                               service_text_for_log(requested));
}

// Reads a decimal number: optional sign, digits with an optional point and exponent, or the
// words inf, infinity and nan in any case.
std::optional<double> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  std::string_view t = s;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  // Lowercases ASCII letters only, so that the special words match in any case; the digits checked
  // below are unaffected.
  std::string lower;
  for (char c : t) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "inf" || lower == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  // Validate the grammar before converting.
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  // These zero counts are used only to decide which way an out-of-range value goes. They count
  // zeros before the first nonzero digit, in the integer part and then in the fraction.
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
  // At least one digit is needed on one side of the point, so ".5" and "5." are accepted but "."
  // and "e5" are refused.
  if (int_digits + frac_digits == 0) return std::nullopt;
  long long exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) exp_negative = t[i++] == '-';
    const std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      // Exponent digits stop accumulating once the value reaches 100000, so it stays below a
      // million and the magnitude sum below cannot overflow.
      if (exponent < 100000) exponent = exponent * 10 + (t[i] - '0');
      ++i;
    }
    if (i == start) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  // Any trailing character refuses the whole text; for example "12px" gives no number.
  if (i != t.size()) return std::nullopt;
  double value = 0;
  // The sign was stripped above, so from_chars sees only the validated unsigned text, and the sign
  // is applied afterwards.
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Out of range either way: the position of the first significant digit tells which.
    const long long magnitude = static_cast<long long>(int_digits - leading_zeros) -
                                static_cast<long long>(frac_leading_zeros) + exponent;
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || p != t.data() + t.size()) {
    return std::nullopt;
  }
  // Applying the sign last means "-0" yields negative zero and "-1e999" yields negative infinity.
  return negative ? -value : value;
}

// A list stands for its first element, repeatedly; an empty list or null is absent.
const Json* resolve_cell(const Json* v) {
  while (v != nullptr && v->is_array()) v = v->empty() ? nullptr : &v->front();
  return v == nullptr || v->is_null() ? nullptr : v;
}

// A non-object item or a missing key yields nothing. A present value is unwrapped by resolve_cell,
// so ["12"] reads like "12".
const Json* cell(const Json& item, std::string_view key) {
  if (!item.is_object()) return nullptr;
  auto it = item.find(key);
  return it == item.end() ? nullptr : resolve_cell(&*it);
}

// NaN reads as 0 and values beyond the int64 range clamp to its ends. Other values truncate toward
// zero, so 12.9 gives 12 and -3.7 gives -3.
std::optional<std::int64_t> time_cell(const Json& item) {
  auto n = clicky_number(cell(item, "time"));
  if (!n) return std::nullopt;
  if (std::isnan(*n)) return 0;
  if (*n >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (*n <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(*n));
}

std::optional<std::uint64_t> count_cell(const Json& item, std::string_view key) {
  auto n = clicky_number(cell(item, key));
  // The negated comparison also catches NaN, so a negative or NaN count is absent rather than 0.
  if (!n || !(*n >= 0)) return std::nullopt;
  return clicky_count(n);
}

std::optional<std::string> text_cell(const Json& item, std::string_view key) {
  if (!item.is_object()) return std::nullopt;
  auto it = item.find(key);
  // clicky_text does its own unwrapping of lists, so this reads the raw value rather than going
  // through resolve_cell.
  return it == item.end() ? std::nullopt : clicky_text(&*it);
}

}  // namespace

namespace {

// The items of a date sit in the reply's list of blocks, the block's "dates" and the date's
// "items": four containers deep.
json::ArrayCap items_cap(std::size_t max_items) { return json::ArrayCap{"items", 4, max_items}; }

std::expected<json::CappedJson, std::string> read_reply(std::string_view body, std::size_t max_items) {
  // SIZE_MAX means no item cap. That read is held to kReplyBuildLimit and reports zero skipped
  // items.
  if (max_items == SIZE_MAX) {
    auto doc = json::parse_strict(body, json::kReplyBuildLimit);
    if (!doc) return std::unexpected(std::move(doc.error()));
    return json::CappedJson{std::move(*doc), 0};
  }
  // An export keeps up to a hundred thousand rows of one reply whole, which takes more than the
  // reply's own size; every other read is held to it.
  const bool export_rows = max_items > kClickyItemsPerDateCap;
  return json::parse_strict_capped(body, items_cap(max_items),
                                   export_rows ? json::kNoBuildLimit : json::kReplyBuildLimit);
}

// Parses under the cap, then reads typed blocks whose dates carry their date text and whose items
// are StatsItems.
std::expected<std::vector<StatsBlock>, std::string> stats_blocks_capped(std::string_view body, std::size_t max_items) {
  auto doc = read_reply(body, max_items);
  if (!doc) return std::unexpected(doc.error());
  return blocks_from<StatsBlock>(doc->value, [](Json& v) { return date_from<StatsDate>(v, true, item_from); });
}

}  // namespace

// Reads typed blocks with no item cap.
std::expected<std::vector<StatsBlock>, std::string> read_stats_blocks(std::string_view body) {
  return stats_blocks_capped(body, SIZE_MAX);
}

std::expected<std::vector<RawBlock>, std::string> read_raw_blocks(std::string_view body) {
  // Reads with no item cap and drops the skipped count, which is zero in that case.
  auto raw = read_raw_blocks(body, SIZE_MAX);
  if (!raw) return std::unexpected(std::move(raw.error()));
  return std::move(raw->blocks);
}

std::expected<RawBlocks, std::string> read_raw_blocks(std::string_view body, std::size_t max_items) {
  auto doc = read_reply(body, max_items);
  if (!doc) return std::unexpected(doc.error());
  // Raw dates keep their items as untouched Json and carry no date text; the parser's skipped
  // count is passed on beside the blocks.
  auto blocks = blocks_from<RawBlock>(doc->value, [](Json& v) {
    return date_from<RawDate>(v, false, [](Json& item) -> std::expected<Json, std::string> { return std::move(item); });
  });
  if (!blocks) return std::unexpected(blocks.error());
  return RawBlocks{std::move(*blocks), doc->skipped};
}

std::expected<std::vector<StatsBlock>, ProviderError> clicky_stats_request(const HttpClient& http,
                                                                           std::string_view api_base,
                                                                           std::string_view site_id,
                                                                           std::string_view site_key,
                                                                           std::string_view type,
                                                                           std::string_view date,
                                                                           const QueryPairs& extra) {
  ProviderRequest req;
  req.client = &http;
  // The query sends site_id, sitekey, type, date and output=json first, with the caller's extra
  // pairs appended after them.
  req.url = std::string(api_base) + "/api/stats/4";
  req.query = {{"site_id", std::string(site_id)},
               {"sitekey", std::string(site_key)},
               {"type", std::string(type)},
               {"date", std::string(date)},
               {"output", "json"}};
  req.query.insert(req.query.end(), extra.begin(), extra.end());
  // A reply never brings more items per date than the limit the request sent, or than any
  // request here asks for when it sends none.
  std::size_t max_items = kClickyItemsPerDateCap;
  // For example, an extra {"limit", "1000"} caps parsing at 1000 items per date. The last
  // parseable "limit" wins, and one that does not parse keeps the earlier value.
  for (const auto& [k, v] : extra) {
    std::size_t n = 0;
    if (k == "limit" && std::from_chars(v.data(), v.data() + v.size(), n).ec == std::errc()) max_items = n;
  }
  auto body = send_with_retry(req);
  // Transport and retry failures from send_with_retry are returned unchanged.
  if (!body) return std::unexpected(std::move(body.error()));
  return clicky_check_response(*body, max_items);
}

// Rereads the whole body. A single error object gives its message, and a list of error objects
// gives its last message, or empty text for an empty list. Anything else is invalid_response, with
// the reason taken from the attempt to read the body as a list.
ProviderError clicky_map_error(std::string_view body) {
  std::optional<std::string> message;
  std::string why;
  auto doc = json::parse_strict(body, json::kReplyBuildLimit);
  if (!doc) {
    why = std::move(doc.error());
  } else if (auto one = stats_error_from(*doc)) {
    message = std::move(*one);
  } else if (auto list = stats_errors_from(*doc)) {
    message = list->empty() ? std::string() : std::move(list->back());
  } else {
    why = std::move(list.error());
  }
  if (!message) return ProviderError::invalid_response("could not read the Clicky response: " + why);
  const std::string lower = records::lower_for_search(*message);
  // A message containing any of these words, in any case, is treated as a credential refusal; for
  // example, "Invalid sitekey" becomes unauthorized.
  for (std::string_view word : {"invalid", "sitekey", "site key", "password", "access"}) {
    if (lower.find(word) != std::string::npos) return ProviderError::unauthorized();
  }
  return ProviderError::invalid_response(std::move(*message));
}

std::expected<std::vector<StatsBlock>, ProviderError> clicky_check_response(std::string_view body) {
  // Checks the reply with no item cap.
  return clicky_check_response(body, SIZE_MAX);
}

std::expected<std::vector<StatsBlock>, ProviderError> clicky_check_response(std::string_view body,
                                                                            std::size_t max_items) {
  auto blocks = stats_blocks_capped(body, max_items);
  // Any failure to read the body as blocks sends the body through clicky_map_error, so the caller
  // gets either unauthorized or invalid_response.
  if (!blocks) return std::unexpected(clicky_map_error(body));
  return std::move(*blocks);
}

std::expected<std::vector<Json>, ProviderError> clicky_select_block(std::string_view body, std::string_view type) {
  // Selects with no item cap.
  return clicky_select_block(body, type, SIZE_MAX);
}

std::expected<std::vector<Json>, ProviderError> clicky_select_block(std::string_view body, std::string_view type,
                                                                    std::size_t max_items) {
  auto raw = read_raw_blocks(body, max_items);
  if (!raw) return std::unexpected(clicky_map_error(body));
  auto& blocks = raw->blocks;
  std::vector<RawBlock*> kept;
  for (auto& b : blocks) {
    // Every block of the requested type is kept, in reply order. If none match and the reply holds
    // exactly one block, that block is used with a warning; with several non-matching blocks the
    // result is empty.
    if (b.type == type) kept.push_back(&b);
  }
  if (kept.empty() && blocks.size() == 1) {
    warn_other_block(blocks.front().type, type);
    kept.push_back(&blocks.front());
  }
  std::vector<Json> items;
  for (auto* b : kept) {
    for (auto& d : b->dates) {
      // While nothing has been gathered, a date's whole list is moved in rather than copied item
      // by item.
      if (items.empty()) {
        items = std::move(d.items);
      } else {
        for (auto& item : d.items) {
          if (items.size() >= max_items) break;
          items.push_back(std::move(item));
        }
      }
      // Items from all dates of all kept blocks are concatenated up to `max_items`. For example,
      // with a cap of 100, dates of 80 and 60 items yield 80 + 20 items, and the function returns
      // early.
      if (items.size() >= max_items) {
        items.resize(max_items);
        return items;
      }
    }
  }
  return items;
}

std::vector<RankedRow> clicky_ranked_rows(const std::vector<StatsBlock>& blocks, std::string_view type) {
  // Only the first matching block and its first date are used, with the same single-block fallback
  // as clicky_select_block. Items without a title or a non-negative value are dropped.
  const StatsBlock* block = clicky_first_block(blocks, type);
  if (block == nullptr && blocks.size() == 1) {
    warn_other_block(blocks.front().type, type);
    block = &blocks.front();
  }
  std::vector<RankedRow> rows;
  if (block == nullptr || block->dates.empty()) return rows;
  for (const auto& item : block->dates.front().items) {
    if (auto row = clicky_item_to_ranked_row(item)) rows.push_back(std::move(*row));
  }
  return rows;
}

// JSON numbers are read as doubles. Text is trimmed of Unicode whitespace and stripped of every
// comma before parse_decimal reads it, so " 1,234.5 " gives 1234.5. Any other kind gives nothing.
std::optional<double> clicky_number(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  if (!value->is_string()) return std::nullopt;
  std::string cleaned;
  for (char c : trim_unicode_ws(value->get_ref<const std::string&>())) {
    if (c != ',') cleaned += c;
  }
  return parse_decimal(cleaned);
}

std::optional<std::string> clicky_text(const Json* value) {
  while (value != nullptr && value->is_array() && !value->empty()) value = &value->front();
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) {
    auto t = trim_unicode_ws(value->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  if (value->is_number_unsigned()) return std::to_string(value->get<std::uint64_t>());
  if (value->is_number_integer()) return std::to_string(value->get<std::int64_t>());
  // Integers print exactly, floats go through format_json_double and booleans print as words. Null
  // and objects yield no text.
  if (value->is_number_float()) return format_json_double(value->get<double>());
  if (value->is_boolean()) return value->get<bool>() ? "true" : "false";
  return std::nullopt;
}

std::optional<RankedItem> clicky_item_to_ranked_item(const StatsItem& item) {
  // A blank title or an unreadable value drops the item. A negative value is kept as a count of 0
  // by clicky_count, and the percent may be absent.
  if (!item.title) return std::nullopt;
  auto title = trim_unicode_ws(*item.title);
  if (title.empty()) return std::nullopt;
  auto n = clicky_number(item.value);
  if (!n) return std::nullopt;
  return RankedItem{std::string(title), clicky_count(n), clicky_number(item.value_percent)};
}

std::optional<RankedRow> clicky_item_to_ranked_row(const StatsItem& item) {
  if (!item.title) return std::nullopt;
  auto title = trim_unicode_ws(*item.title);
  if (title.empty()) return std::nullopt;
  auto n = clicky_number(item.value);
  // Unlike a ranked item, a negative or NaN value drops the row. A blank url becomes absent.
  if (!n || !(*n >= 0)) return std::nullopt;
  std::optional<std::string> url;
  if (item.url) {
    auto u = trim_unicode_ws(*item.url);
    if (!u.empty()) url = std::string(u);
  }
  return RankedRow{std::string(title), clicky_count(n), clicky_number(item.value_percent), std::move(url)};
}

// Each item yields one row, even when it is not an object, in which case every field is absent.
// Each field is read on its own, so one bad cell leaves the others intact.
std::vector<VisitorRow> clicky_visitor_rows(const std::vector<Json>& items) {
  std::vector<VisitorRow> rows;
  rows.reserve(items.size());
  for (const auto& it : items) {
    VisitorRow r;
    r.time = time_cell(it);
    r.timePretty = text_cell(it, "time_pretty");
    r.timeTotal = count_cell(it, "time_total");
    r.actions = count_cell(it, "actions");
    r.totalVisits = count_cell(it, "total_visits");
    r.landingPage = text_cell(it, "landing_page");
    r.webBrowser = text_cell(it, "web_browser");
    r.operatingSystem = text_cell(it, "operating_system");
    r.screenResolution = text_cell(it, "screen_resolution");
    r.language = text_cell(it, "language");
    r.geolocation = text_cell(it, "geolocation");
    r.organization = text_cell(it, "organization");
    r.hostname = text_cell(it, "hostname");
    r.referrerUrl = text_cell(it, "referrer_url");
    r.referrerDomain = text_cell(it, "referrer_domain");
    r.ipAddress = text_cell(it, "ip_address");
    r.sessionId = text_cell(it, "session_id");
    r.statsUrl = text_cell(it, "stats_url");
    rows.push_back(std::move(r));
  }
  return rows;
}

// Builds one row per item, in the same way as the visitor rows but with the action fields.
std::vector<ActionRow> clicky_action_rows(const std::vector<Json>& items) {
  std::vector<ActionRow> rows;
  rows.reserve(items.size());
  for (const auto& it : items) {
    ActionRow r;
    r.time = time_cell(it);
    r.timePretty = text_cell(it, "time_pretty");
    r.actionType = text_cell(it, "action_type");
    r.actionTitle = text_cell(it, "action_title");
    r.actionUrl = text_cell(it, "action_url");
    r.referrerUrl = text_cell(it, "referrer_url");
    r.ipAddress = text_cell(it, "ip_address");
    r.sessionId = text_cell(it, "session_id");
    r.statsUrl = text_cell(it, "stats_url");
    rows.push_back(std::move(r));
  }
  return rows;
}

// Returns the first block of the type in reply order, or null when no block has that type.
const StatsBlock* clicky_first_block(const std::vector<StatsBlock>& blocks, std::string_view type) {
  for (const auto& b : blocks) {
    if (b.type == type) return &b;
  }
  return nullptr;
}

// The figure is the value of the first item of the first date; a missing block, date or item gives
// nothing.
std::optional<double> clicky_block_figure(const StatsBlock* block) {
  if (block == nullptr || block->dates.empty() || block->dates.front().items.empty()) return std::nullopt;
  return clicky_number(block->dates.front().items.front().value);
}

// Merges visitor and page-view counts by date text. A date present in only one block keeps 0 for
// the other, and a date whose figure is missing or unreadable also counts 0. If a date repeats
// within a block, its later entry overwrites the earlier one.
std::vector<TimeseriesPoint> clicky_daily_series(const std::vector<StatsBlock>& blocks) {
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> table;
  std::vector<std::string> first_seen;
  auto fill = [&](std::string_view type, bool visitors) {
    const StatsBlock* block = clicky_first_block(blocks, type);
    if (block == nullptr) return;
    for (const auto& d : block->dates) {
      std::optional<double> figure;
      if (!d.items.empty()) figure = clicky_number(d.items.front().value);
      auto [it, inserted] = table.try_emplace(d.date, 0, 0);
      if (inserted) first_seen.push_back(d.date);
      (visitors ? it->second.first : it->second.second) = clicky_count(figure);
    }
  };
  fill("visitors", true);
  fill("actions-pageviews", false);
  std::vector<TimeseriesPoint> points;
  points.reserve(first_seen.size());
  for (const auto& date : first_seen) {
    const auto& [v, p] = table[date];
    points.push_back(TimeseriesPoint{date, v, p});
  }
  // The points end up ordered by their date text compared as strings.
  std::stable_sort(points.begin(), points.end(),
                   [](const TimeseriesPoint& a, const TimeseriesPoint& b) { return a.date < b.date; });
  return points;
}

// Missing, NaN and negative figures count 0. The upper literal rounds to 2^64 as a double, so any
// figure at or above that clamps to the maximum. Other figures truncate, so 12.9 gives 12.
std::uint64_t clicky_count(std::optional<double> figure) {
  if (!figure || std::isnan(*figure) || *figure < 0) return 0;
  if (*figure >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::trunc(*figure));
}

// A missing figure stays unknown, while NaN and non-positive figures read as 0. Figures at or
// above 4294967295 clamp to the maximum, and others truncate, so 3.7 gives 3.
std::optional<std::uint32_t> clicky_online_count(std::optional<double> figure) {
  if (!figure) return std::nullopt;
  if (std::isnan(*figure) || *figure <= 0) return 0;
  if (*figure >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::trunc(*figure));
}

}  // namespace qm
