#pragma once
// The CSV form of report rows, the export file's name, and a file that replaces its final name
// only once it is completely written.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "models/report.hpp"

namespace qm {

// Lower-case ASCII letters and digits, every other run of characters one "-", no "-" at
// either end; may be empty.
std::string slugify(std::string_view text);
// "{site}-{report}-{range}.csv", each part slugified; an empty site part reads "site".
std::string export_file_name(std::string_view site_name, std::string_view report_id, std::string_view range_text);

// One field as written: a leading TAB, CR, "+", "-", "=" or "@" gets an apostrophe in front,
// and a field holding a comma, a double quote, an LF or a CR is quoted with its quotes doubled.
std::string escape_csv_field(std::string_view field);
// "1h 2m", "2m 5s" or "59s".
std::string format_time_spent(std::uint64_t seconds);

// The byte-order mark and the header line of that kind of rows, LF included.
std::string csv_head(ReportKind kind);
// One LF-terminated line per row, in order.
std::string csv_lines(const ReportRows& rows);
// The whole file: the head, then the lines.
std::string write_report_csv(const ReportRows& rows);

// A new file in the folder of `target` that takes the name `target` only on commit: until then
// an earlier file of that name stays as it was, and a file given up is removed. Whatever sits
// at `target` (a link included) is replaced, never written through. Errors are the system's
// own texts.
class ReplacingFile {
 public:
  static std::expected<ReplacingFile, std::string> create(const std::filesystem::path& target);
  ReplacingFile(ReplacingFile&& other) noexcept;
  ReplacingFile& operator=(ReplacingFile&&) = delete;
  ~ReplacingFile();

  // Writes every byte, resuming after interruptions.
  std::expected<void, std::string> append(std::string_view bytes);
  // Flushes the contents to the disk and renames the file over the target.
  std::expected<void, std::string> commit();

 private:
  ReplacingFile(int fd, std::filesystem::path temp, std::filesystem::path target);
  void discard();

  int fd_ = -1;
  std::filesystem::path temp_;
  std::filesystem::path target_;
};

}  // namespace qm
