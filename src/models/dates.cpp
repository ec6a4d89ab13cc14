/*
 * Converts between calendar dates, date-range tokens and RFC 3339 timestamps. read_ymd is the
 * strict YYYY-MM-DD reader shared by parse_ymd_date and parse_timestamp. date_range_parse and
 * date_range_display map range tokens to DateRange values and back, and the validation helpers
 * check date order and reject dates after a given or local today. format_timestamp and
 * parse_timestamp convert nanosecond UTC times to text and back, handling counts below zero and
 * overflow.
 */
#include "models/dates.hpp"

#include <ctime>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/logging.hpp"

namespace qm {

namespace chr = std::chrono;

// The year is padded to four digits, so year 2024, month 3, day 5 becomes "2024-03-05".
std::string format_ymd(CalendarDate d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

namespace {

// An empty piece is not digits, so a missing field refuses the date.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Callers check the digits first; at most four digits are passed, so the int cannot overflow.
int to_int(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

std::optional<CalendarDate> read_ymd(std::string_view text) {
  // The layout is fixed: "2024-3-05" has length 9 and is refused.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto y = text.substr(0, 4), m = text.substr(5, 2), d = text.substr(8, 2);
  if (!all_digits(y) || !all_digits(m) || !all_digits(d)) return std::nullopt;
  CalendarDate date{chr::year{to_int(y)}, chr::month{static_cast<unsigned>(to_int(m))},
                    chr::day{static_cast<unsigned>(to_int(d))}};
  // ok() rejects dates that do not exist, such as "2023-02-29" or month 13.
  if (!date.ok()) return std::nullopt;
  return date;
}

}  // namespace

std::expected<CalendarDate, AppError> parse_ymd_date(std::string_view text) {
  if (auto d = read_ymd(text)) return *d;
  // The raw text goes only to the log; the user sees a generic sentence.
  log("quillmetric_lib::models")->warn("'{}' is not a YYYY-MM-DD date", text);
  return std::unexpected(AppError::invalid_input("That date could not be read. Choose the dates again."));
}

CalendarDate local_date_of(chr::system_clock::time_point t) {
  const std::time_t tt = chr::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r converts in the local zone; tm_year counts from 1900 and tm_mon from 0.
  localtime_r(&tt, &tm);
  return CalendarDate{chr::year{tm.tm_year + 1900}, chr::month{static_cast<unsigned>(tm.tm_mon + 1)},
                      chr::day{static_cast<unsigned>(tm.tm_mday)}};
}

CalendarDate local_today() { return local_date_of(chr::system_clock::now()); }

std::expected<DateRange, AppError> date_range_parse(std::string_view text) {
  if (text == "today") return DateRange::today();
  if (text == "yesterday") return DateRange::yesterday();
  if (text == "7d") return DateRange::last7();
  if (text == "30d") return DateRange::last30();
  constexpr std::string_view kCustom = "custom:";
  if (text.starts_with(kCustom)) {
    // The text after "custom:" is split at its first colon, e.g. "custom:2024-01-01:2024-01-31".
    const auto rest = text.substr(kCustom.size());
    const auto colon = rest.find(':');
    // "custom:2024-01-01" has no second date and gets the format message.
    if (colon == std::string_view::npos) {
      return std::unexpected(AppError::invalid_input(fmt::format(
          "Custom date range '{}' must be in the format 'custom:YYYY-MM-DD:YYYY-MM-DD'.", text)));
    }
    auto start = parse_ymd_date(rest.substr(0, colon));
    if (!start) return std::unexpected(start.error());
    auto end = parse_ymd_date(rest.substr(colon + 1));
    if (!end) return std::unexpected(end.error());
    // Only the order is checked here; future dates are refused later by
    // validate_custom_range_today.
    auto ordered = check_date_order(*start, *end);
    if (!ordered) return std::unexpected(ordered.error());
    return DateRange::custom(*start, *end);
  }
  return std::unexpected(AppError::invalid_input(fmt::format("Unknown date range '{}'.", text)));
}

std::string date_range_display(const DateRange& r) {
  switch (r.tag) {
    case DateRange::Tag::Today: return "today";
    case DateRange::Tag::Yesterday: return "yesterday";
    case DateRange::Tag::Last7Days: return "7d";
    case DateRange::Tag::Last30Days: return "30d";
    // Produces the exact token date_range_parse reads, so parsing and display round-trip.
    case DateRange::Tag::Custom: return fmt::format("custom:{}:{}", format_ymd(r.start), format_ymd(r.end));
  }
  // Reached only if the tag holds a value outside the enumerators.
  return "today";
}

std::expected<std::pair<CalendarDate, CalendarDate>, AppError> check_date_order(CalendarDate start, CalendarDate end) {
  // Equal dates pass, giving a one-day range.
  if (start > end) {
    return std::unexpected(AppError::invalid_input(fmt::format("The start date {} cannot be after the end date {}.",
                                                               format_ymd(start), format_ymd(end))));
  }
  return std::pair{start, end};
}

std::expected<std::pair<CalendarDate, CalendarDate>, AppError> validate_date_range(CalendarDate start,
                                                                                  CalendarDate end,
                                                                                  CalendarDate today) {
  // The end is checked before the start, so when both lie in the future the end date is the one
  // reported.
  if (end > today) {
    return std::unexpected(AppError::invalid_input(fmt::format(
        "The end date {} is in the future. Pick a date on or before {}.", format_ymd(end), format_ymd(today))));
  }
  if (start > today) {
    return std::unexpected(AppError::invalid_input(fmt::format(
        "The start date {} is in the future. Pick a date on or before {}.", format_ymd(start), format_ymd(today))));
  }
  return check_date_order(start, end);
}

std::expected<void, AppError> validate_custom_range_today(const DateRange& r) {
  // Preset ranges are always valid here.
  if (!r.is_custom()) return {};
  auto checked = validate_date_range(r.start, r.end, local_today());
  if (!checked) return std::unexpected(checked.error());
  return {};
}

std::string format_timestamp(chr::sys_time<chr::nanoseconds> t) {
  // Split into whole seconds and nanoseconds first: the start of the first day the clock holds
  // lies before its lowest count.
  long long secs = t.time_since_epoch().count() / 1'000'000'000;
  long long ns = t.time_since_epoch().count() % 1'000'000'000;
  if (ns < 0) {
    ns += 1'000'000'000;
    --secs;
  }
  const chr::sys_seconds whole{chr::seconds{secs}};
  // floor rounds toward earlier days, so negative seconds still land in the right day.
  const auto day = chr::floor<chr::days>(whole);
  const CalendarDate ymd{day};
  const chr::hh_mm_ss<chr::seconds> hms{whole - day};
  std::string frac;
  // The fewest digit groups that keep the value: 500000000 ns prints ".500", 2000 ns prints
  // ".000002", 1500 ns prints ".000001500".
  if (ns == 0) {
    frac = "";
  } else if (ns % 1'000'000 == 0) {
    frac = fmt::format(".{:03}", ns / 1'000'000);
  } else if (ns % 1'000 == 0) {
    frac = fmt::format(".{:06}", ns / 1'000);
  } else {
    frac = fmt::format(".{:09}", ns);
  }
  return fmt::format("{}T{:02}:{:02}:{:02}{}+00:00", format_ymd(ymd), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count(), frac);
}

std::string now_timestamp() {
  return format_timestamp(chr::time_point_cast<chr::nanoseconds>(chr::system_clock::now()));
}

std::optional<chr::sys_time<chr::nanoseconds>> parse_timestamp(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+hh:mm|-hh:mm)
  if (s.size() < 20) return std::nullopt;
  auto date = read_ymd(s.substr(0, 10));
  if (!date) return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (s[13] != ':' || s[16] != ':') return std::nullopt;
  const auto hh = s.substr(11, 2), mm = s.substr(14, 2), ss = s.substr(17, 2);
  if (!all_digits(hh) || !all_digits(mm) || !all_digits(ss)) return std::nullopt;
  const int h = to_int(hh), m = to_int(mm), sec = to_int(ss);
  // A second of 60 is accepted and, after the durations are added, lands on the next minute's 0.
  if (h > 23 || m > 59 || sec > 60) return std::nullopt;
  std::size_t i = 19;
  long long ns = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read but dropped, truncating to nanoseconds.
      if (digits < 9) {
        ns = ns * 10 + (s[i] - '0');
      }
      ++digits;
      ++i;
    }
    if (digits == 0) return std::nullopt;
    // Short fractions are scaled up: ".5" becomes 500000000 ns.
    for (std::size_t k = digits; k < 9; ++k) ns *= 10;
  }
  // A zone is required; a time without one is unreadable.
  if (i >= s.size()) return std::nullopt;
  int offset_min = 0;
  const auto zone = s.substr(i);
  if (zone == "Z" || zone == "z") {
    offset_min = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' &&
             all_digits(zone.substr(1, 2)) && all_digits(zone.substr(4, 2))) {
    // "+05:30" gives 330 minutes, subtracted below to reach UTC.
    offset_min = to_int(zone.substr(1, 2)) * 60 + to_int(zone.substr(4, 2));
    if (zone[0] == '-') offset_min = -offset_min;
  } else {
    return std::nullopt;
  }
  // Whole seconds cannot overflow for four-digit years; the nanosecond count (about 1677 to
  // 2262) can, so a time outside it is unreadable.
  const long long secs = (chr::sys_days{*date} + chr::hours{h} + chr::minutes{m} + chr::seconds{sec} -
                          chr::minutes{offset_min}).time_since_epoch().count();
  long long total = 0;
  // With secs -1 and ns 500000000, total is 0 * 1e9 - 500000000 = -500000000 ns.
  if (secs < 0 && ns > 0) {
    // Reach the lowest counts without passing below them: (secs + 1) s - (1 s - ns).
    if (__builtin_mul_overflow(secs + 1, 1'000'000'000LL, &total) ||
        __builtin_sub_overflow(total, 1'000'000'000LL - ns, &total)) {
      return std::nullopt;
    }
  } else if (__builtin_mul_overflow(secs, 1'000'000'000LL, &total) || __builtin_add_overflow(total, ns, &total)) {
    return std::nullopt;
  }
  return chr::sys_time<chr::nanoseconds>{chr::nanoseconds{total}};
}

}  // namespace qm
