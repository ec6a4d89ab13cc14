/*
 * Turns report rows into CSV text and writes files by replacing them whole. csv_head picks the
 * header row by the rows' kind, csv_lines visits the row variant and adds one escaped line per
 * row, and write_report_csv joins the two. ReplacingFile writes into a fresh temporary file beside
 * the target and renames it over the target only in commit; if it is discarded or destroyed before
 * then, the temporary is closed and removed. File names are built from slugs of the site, report
 * and range.
 */
#include "reports/csv_export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <optional>
#include <random>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace qm {
namespace fs = std::filesystem;

namespace {

// Written at the head of every CSV, before the header row.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string system_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

using Field = std::optional<std::string>;

// An absent count leaves the cell empty instead of writing 0.
Field count(const std::optional<std::uint64_t>& v) {
  return v ? Field(std::to_string(*v)) : std::nullopt;
}

// Absent fields still get their comma, so the columns stay aligned with the header: {a, nullopt,
// c} gives "a,,c".
void add_line(std::string& out, std::initializer_list<Field> fields) {
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out.push_back(',');
    first = false;
    if (f) out += escape_csv_field(*f);
  }
  out.push_back('\n');
}

void add_line(std::string& out, const RankedRow& r) {
  Field percent;
  // One decimal followed by %, so 12.345 gives 12.3%. A NaN or infinite percentage leaves the cell
  // empty.
  if (r.percentage && std::isfinite(*r.percentage)) percent = fmt::format("{:.1f}%", *r.percentage);
  add_line(out, {r.title, std::to_string(r.value), percent, r.url});
}

void add_line(std::string& out, const VisitorRow& r) {
  // Time spent appears twice, as text and as raw seconds, to match the two time-spent columns of
  // the visitors header.
  add_line(out, {r.timePretty, r.timeTotal ? Field(format_time_spent(*r.timeTotal)) : std::nullopt, count(r.timeTotal),
                 count(r.actions), count(r.totalVisits), r.landingPage, r.webBrowser, r.operatingSystem,
                 r.screenResolution, r.language, r.geolocation, r.organization, r.hostname, r.referrerUrl,
                 r.ipAddress});
}

void add_line(std::string& out, const ActionRow& r) {
  add_line(out, {r.timePretty, r.actionType, r.actionTitle, r.actionUrl, r.referrerUrl});
}

}  // namespace

std::string slugify(std::string_view text) {
  // Bytes rather than characters: every byte of a character outside ASCII is a separator, and
  // separators collapse, so the result is the same.
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else if (out.empty() || out.back() != '-') {
      out.push_back('-');
    }
  }
  // Leading and trailing separators are trimmed: "  My Site!" gives "my-site". Text with no
  // letters or digits gives an empty slug.
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

std::string export_file_name(std::string_view site_name, std::string_view report_id, std::string_view range_text) {
  std::string site = slugify(site_name);
  // Only the site slug has a fallback. An empty report or range slug leaves two dashes side by
  // side in the name.
  if (site.empty()) site = "site";
  return fmt::format("{}-{}-{}.csv", site, slugify(report_id), slugify(range_text));
}

std::string escape_csv_field(std::string_view field) {
  std::string text;
  if (!field.empty()) {
    const char c = field.front();
    // A leading +, -, =, @, tab or carriage return gets an apostrophe in front, so that
    // spreadsheet programs show the cell as text instead of evaluating it.
    if (c == '\t' || c == '\r' || c == '+' || c == '-' || c == '=' || c == '@') text.push_back('\'');
  }
  text.append(field);
  // Quotes the field only when it holds a comma, a quote or a line break, and doubles each inner
  // quote: say "hi" becomes "say ""hi""".
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

std::string format_time_spent(std::uint64_t s) {
  // Above an hour the seconds are dropped and minutes are floored: 3725 gives 1h 2m, and 125 gives
  // 2m 5s.
  if (s >= 3600) return fmt::format("{}h {}m", s / 3600, (s % 3600) / 60);
  if (s >= 60) return fmt::format("{}m {}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

std::string csv_head(ReportKind kind) {
  std::string out(kByteOrderMark);
  switch (kind) {
    case ReportKind::Visitors:
      out += "Time,Time spent,Time spent (seconds),Actions,Total visits,Landing page,Web browser,Operating system,"
             "Screen resolution,Language,Geolocation,Organization,Hostname,Referrer,IP address";
      break;
    case ReportKind::Actions:
      out += "Time,Type,Title,URL,Referrer";
      break;
    case ReportKind::Ranked:
      out += "Title,Value,Percent,URL";
      break;
  }
  out.push_back('\n');
  return out;
}

std::string csv_lines(const ReportRows& rows) {
  std::string out;
  std::visit([&](const auto& list) {
    for (const auto& row : list) add_line(out, row);
  }, rows);
  return out;
}

std::string write_report_csv(const ReportRows& rows) { return csv_head(report_rows_kind(rows)) + csv_lines(rows); }

// ---------------------------------------------------------------------------------------

ReplacingFile::ReplacingFile(int fd, fs::path temp, fs::path target)
    : fd_(fd), temp_(std::move(temp)), target_(std::move(target)) {}

// The moved-from object is left with fd -1 and an empty temp path, so its destructor neither
// closes nor unlinks what this object now owns.
ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), temp_(std::move(other.temp_)), target_(std::move(other.target_)) {
  other.temp_.clear();
}

ReplacingFile::~ReplacingFile() { discard(); }

// Can run more than once, because each step is skipped once fd_ is -1 and temp_ is empty. Because
// commit clears temp_ after the rename, the destructor never unlinks the new target.
void ReplacingFile::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

std::expected<ReplacingFile, std::string> ReplacingFile::create(const fs::path& target) {
  // A name of our own beside the target, so that the rename stays within one file system; the
  // system's umask gives it the usual permissions.
  std::random_device random;
  int error = EEXIST;
  // Up to 16 random names are tried, and only a name that already exists leads to another try.
  // O_EXCL and O_NOFOLLOW make open fail rather than reuse or follow an existing entry, and any
  // other error ends the loop.
  for (int attempt = 0; attempt < 16 && error == EEXIST; ++attempt) {
    const fs::path temp =
        target.parent_path() / fmt::format(".quillmetric-export-{:08x}{:08x}.part", random(), random());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return ReplacingFile(fd, temp, target);
    error = errno;
  }
  return std::unexpected(system_error_text(error));
}

std::expected<void, std::string> ReplacingFile::append(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(system_error_text(EBADF));
  while (!bytes.empty()) {
    // write may accept only part of the bytes, so the loop moves past what was written; an EINTR
    // is retried.
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> ReplacingFile::commit() {
  if (fd_ < 0) return std::unexpected(system_error_text(EBADF));
  // A file that cannot take the name is removed at once.
  auto failed = [this](int error) {
    discard();
    return std::unexpected(system_error_text(error));
  };
  // The data reaches the disk before the rename, so the target is either the old file or the
  // complete new one.
  if (::fsync(fd_) != 0) return failed(errno);
  const int fd = std::exchange(fd_, -1);
  // fd_ is cleared before close so that no later path closes it again. An EINTR from close is
  // taken as closed.
  if (::close(fd) != 0 && errno != EINTR) return failed(errno);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return failed(errno);
  temp_.clear();
  // The new name itself lasts once the folder is flushed too; a folder that cannot be flushed
  // still holds the file.
  if (const int dir = ::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace qm
