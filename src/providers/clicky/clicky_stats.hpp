#pragma once
// Clicky's stats client and the readers of its replies. Include only from .cpp files: it
// pulls in the full JSON library.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/json.hpp"
#include "models/report.hpp"
#include "models/snapshot.hpp"
#include "providers/error.hpp"
#include "providers/http.hpp"

namespace qm {

struct StatsItem {
  std::optional<std::string> title;
  std::optional<Json> value;
  std::optional<Json> value_percent;
  std::optional<std::string> url;
};

struct StatsDate {
  std::string date;
  std::vector<StatsItem> items;
};

struct StatsBlock {
  std::string type;
  std::vector<StatsDate> dates;
};

struct RawDate {
  std::vector<Json> items;
};

struct RawBlock {
  std::string type;
  std::vector<RawDate> dates;
};

// The most items of one date that a stats request reads when it sends no limit of its own:
// as many as the largest limit any request sends. Further items are checked but never built.
inline constexpr std::size_t kClickyItemsPerDateCap = 1000;

struct RawBlocks {
  std::vector<RawBlock> blocks;
  std::size_t skipped = 0;  // items past the cap, left out unread
};

// A stats reply read as blocks; the error describes why the body is not such a list.
std::expected<std::vector<StatsBlock>, std::string> read_stats_blocks(std::string_view body);
std::expected<std::vector<RawBlock>, std::string> read_raw_blocks(std::string_view body);
// As read_raw_blocks, keeping at most `max_items` items of each date; the others are checked
// but never built.
std::expected<RawBlocks, std::string> read_raw_blocks(std::string_view body, std::size_t max_items);

// GET <api_base>/api/stats/4 with site_id, sitekey, type, date, output=json and `extra`; each
// date of the reply keeps at most the "limit" of `extra` items, or kClickyItemsPerDateCap.
std::expected<std::vector<StatsBlock>, ProviderError> clicky_stats_request(const HttpClient& http,
                                                                           std::string_view api_base,
                                                                           std::string_view site_id,
                                                                           std::string_view site_key,
                                                                           std::string_view type,
                                                                           std::string_view date,
                                                                           const QueryPairs& extra = {});

// Clicky's error reply (object or list of objects) as a provider error.
ProviderError clicky_map_error(std::string_view body);
std::expected<std::vector<StatsBlock>, ProviderError> clicky_check_response(std::string_view body);
// As clicky_check_response, keeping at most `max_items` items of each date.
std::expected<std::vector<StatsBlock>, ProviderError> clicky_check_response(std::string_view body,
                                                                            std::size_t max_items);
// The items of every date of every block of `type` (or of the only block, with a warning).
std::expected<std::vector<Json>, ProviderError> clicky_select_block(std::string_view body, std::string_view type);
// As clicky_select_block, with at most `max_items` items in all; the items past it are left
// out without being built.
std::expected<std::vector<Json>, ProviderError> clicky_select_block(std::string_view body, std::string_view type,
                                                                    std::size_t max_items);
std::vector<RankedRow> clicky_ranked_rows(const std::vector<StatsBlock>& blocks, std::string_view type);

// Clicky's loosely typed numbers and texts; null pointer = absent.
std::optional<double> clicky_number(const Json* value);
std::optional<std::string> clicky_text(const Json* value);
inline std::optional<double> clicky_number(const std::optional<Json>& v) { return clicky_number(v ? &*v : nullptr); }
inline std::optional<std::string> clicky_text(const std::optional<Json>& v) { return clicky_text(v ? &*v : nullptr); }

std::optional<RankedItem> clicky_item_to_ranked_item(const StatsItem& item);
std::optional<RankedRow> clicky_item_to_ranked_row(const StatsItem& item);
std::vector<VisitorRow> clicky_visitor_rows(const std::vector<Json>& items);
std::vector<ActionRow> clicky_action_rows(const std::vector<Json>& items);

// The first block of `type`, or null.
const StatsBlock* clicky_first_block(const std::vector<StatsBlock>& blocks, std::string_view type);
// The "value" of the first item of the block's first date, read as a number.
std::optional<double> clicky_block_figure(const StatsBlock* block);
// The daily points of a "daily" reply, ordered by date.
std::vector<TimeseriesPoint> clicky_daily_series(const std::vector<StatsBlock>& blocks);

// Count of a figure: fraction cut off; nothing, negative or not-a-number gives 0; saturating.
std::uint64_t clicky_count(std::optional<double> figure);
// Online count: clamped to 0..4294967295, fraction cut off, not-a-number 0; nothing stays nothing.
std::optional<std::uint32_t> clicky_online_count(std::optional<double> figure);

}  // namespace qm
