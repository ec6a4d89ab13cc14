#pragma once
#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "app/app_error.hpp"

namespace qm {

using CalendarDate = std::chrono::year_month_day;

// "YYYY-MM-DD".
std::string format_ymd(CalendarDate d);
// Reads one "%Y-%m-%d" date that exists; logs and refuses anything else.
std::expected<CalendarDate, AppError> parse_ymd_date(std::string_view text);
// Today's date in the computer's local time zone.
CalendarDate local_today();
// The local calendar date of a moment.
CalendarDate local_date_of(std::chrono::system_clock::time_point t);

// The period a figure covers.
struct DateRange {
  enum class Tag { Today, Yesterday, Last7Days, Last30Days, Custom };
  Tag tag = Tag::Today;
  CalendarDate start{};  // Custom only
  CalendarDate end{};    // Custom only

  static DateRange today() { return {Tag::Today, {}, {}}; }
  static DateRange yesterday() { return {Tag::Yesterday, {}, {}}; }
  static DateRange last7() { return {Tag::Last7Days, {}, {}}; }
  static DateRange last30() { return {Tag::Last30Days, {}, {}}; }
  static DateRange custom(CalendarDate s, CalendarDate e) { return {Tag::Custom, s, e}; }

  bool is_custom() const { return tag == Tag::Custom; }
  bool operator==(const DateRange&) const = default;
};

std::expected<DateRange, AppError> date_range_parse(std::string_view text);
std::string date_range_display(const DateRange& r);
std::expected<std::pair<CalendarDate, CalendarDate>, AppError> check_date_order(CalendarDate start,
                                                                               CalendarDate end);
std::expected<std::pair<CalendarDate, CalendarDate>, AppError> validate_date_range(CalendarDate start,
                                                                                  CalendarDate end,
                                                                                  CalendarDate today);
// Applies validate_date_range to a custom range against the local today; other ranges pass.
std::expected<void, AppError> validate_custom_range_today(const DateRange& r);

// The shared timestamp form: UTC RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits,
// the fewest that hold the time exactly. The store compares these as text.
std::string format_timestamp(std::chrono::sys_time<std::chrono::nanoseconds> t);
std::string now_timestamp();
// Reads an RFC 3339 time with any offset ("Z" or "+hh:mm"); nullopt when unreadable.
std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> parse_timestamp(std::string_view text);

}  // namespace qm
