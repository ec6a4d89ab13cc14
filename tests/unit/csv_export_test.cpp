// The CSV form of report rows, the export file's name, and the file that replaces its name only
// when complete.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "fake_app_handle.hpp"
#include "reports/csv_export.hpp"

namespace fs = std::filesystem;
using qm::ReportRows;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Reads the whole file in binary mode, so line endings come back byte for byte and the CSV
// comparisons see exactly what was written.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Lists the names directly inside dir, sorted so a comparison does not depend on the order the
// directory iterator yields them; used to prove that no other file remains beside the target.
std::vector<std::string> folder_entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// A field gains a leading apostrophe when it starts with -, +, @, =, tab or carriage return. It is
// wrapped in double quotes when it holds a comma, quote, carriage return or newline, with inner
// quotes doubled. Both can apply: "=SUM(A1,A2)" becomes '=SUM(A1,A2) inside quotes, with the
// apostrophe inside the quotes. A leading newline or blank gets no apostrophe, and a hyphen after
// the first character changes nothing.
TEST(CsvField, FormulaMarksAndSeparatorsAreEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"Zürich – 東京", "Zürich – 東京"},
      {"a-b", "a-b"},
      {"-5", "'-5"},
      {"+1 555", "'+1 555"},
      {"@home", "'@home"},
      {"=1+1", "'=1+1"},
      {"=SUM(A1,A2)", "\"'=SUM(A1,A2)\""},
      {"\tindented", "'\tindented"},
      {"\rback", "\"'\rback\""},
      {"\nfirst line empty", "\"\nfirst line empty\""},
      {" leading blank", " leading blank"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"\"", "\"\"\"\""},
  };
  for (const auto& [field, written] : cases) EXPECT_EQ(qm::escape_csv_field(field), written) << field;
}

// Under a minute shows seconds only, and under an hour shows minutes and seconds. From an hour up
// it shows hours and minutes and drops the seconds: 3725 is 1h 2m 5s and prints "1h 2m". Hours do
// not roll over into days, so 90061 prints "25h 1m".
TEST(CsvField, TimeSpentByMagnitude) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0s"},        {59, "59s"},       {60, "1m 0s"},     {125, "2m 5s"},
      {3599, "59m 59s"}, {3600, "1h 0m"}, {3725, "1h 2m"},   {25 * 3600 + 61, "25h 1m"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(qm::format_time_spent(seconds), text) << seconds;
}

// Slugs lowercase ASCII letters, keep digits, turn each run of anything else into one hyphen and
// trim hyphens at both ends. "  --Straße 42--  " gives "stra-e-42" because the non-ASCII letter
// acts as a separator, and text with no ASCII letters or digits gives an empty slug.
TEST(ExportFileName, SlugsKeepOnlyAsciiLettersDigitsAndSingleHyphens) {
  const std::pair<std::string, std::string> slugs[] = {
      {"My Blog!", "my-blog"},
      {"Café", "caf"},
      {"custom:2025-01-01:2025-01-31", "custom-2025-01-01-2025-01-31"},
      {"  --Straße 42--  ", "stra-e-42"},
      {"東京", ""},
      {"", ""},
      {"ABC", "abc"},
  };
  for (const auto& [text, slug] : slugs) EXPECT_EQ(qm::slugify(text), slug) << text;

  // The file name joins the site slug, the report name and the range slug with hyphens and adds
  // ".csv". A site whose slug is empty, such as "東京 ★" or "..", falls back to "site".
  const std::tuple<std::string, std::string, std::string, std::string> names[] = {
      {"My Blog!", "traffic-sources", "7d", "my-blog-traffic-sources-7d.csv"},
      {"東京 ★", "visitors", "today", "site-visitors-today.csv"},
      {"Shop", "pages", "custom:2025-01-01:2025-01-31", "shop-pages-custom-2025-01-01-2025-01-31.csv"},
      // Nothing in a site name can lead out of the export folder or make a hidden file.
      {"../../etc/passwd", "visitors", "today", "etc-passwd-visitors-today.csv"},
      {"..\\..\\boot.ini", "actions", "30d", "boot-ini-actions-30d.csv"},
      {"/abs/path:name.", "pages", "yesterday", "abs-path-name-pages-yesterday.csv"},
      {"..", "pages", "7d", "site-pages-7d.csv"},
  };
  for (const auto& [site, report, range, name] : names) {
    const std::string file = qm::export_file_name(site, report, range);
    EXPECT_EQ(file, name) << site;
    // Each name must have no directory part and no slash, whatever the site name held.
    EXPECT_EQ(fs::path(file).filename().string(), file);
    EXPECT_EQ(file.find('/'), std::string::npos);
  }
}

TEST(ReportCsv, RankedRowsWithOneDecimalPercent) {
  // Percent prints with one decimal and a percent sign (33.333 gives 33.3%, 5.0 gives 5.0%). A
  // missing percent or URL leaves its column empty, and the value prints in full up to the largest
  // 64-bit unsigned number. Every cell gets the same escaping as escape_csv_field, so the URL
  // holding a comma is quoted.
  std::vector<qm::RankedRow> rows = {
      {"Home", 120, 33.333, std::string("https://example.com/")},
      {"-5", 7, std::nullopt, std::nullopt},
      {"a,b", 0, 5.0, std::nullopt},
      {"say \"hi\"", 18446744073709551615ull, 12.3456, std::string("https://example.com/?a=1,2")},
  };
  // Every export starts with kBom, then a header line, and each line ends in a bare newline.
  const std::string expected = std::string(kBom) +
                               "Title,Value,Percent,URL\n"
                               "Home,120,33.3%,https://example.com/\n"
                               "'-5,7,,\n"
                               "\"a,b\",0,5.0%,\n"
                               "\"say \"\"hi\"\"\",18446744073709551615,12.3%,\"https://example.com/?a=1,2\"\n";
  EXPECT_EQ(qm::write_report_csv(ReportRows(rows)), expected);
}

// Visitor exports have fifteen columns. The Time column takes timePretty, not time, and time spent
// appears twice, once formatted and once as raw seconds.
TEST(ReportCsv, VisitorRowsWithDurationsAndEmptyFields) {
  qm::VisitorRow full;
  full.time = 1700000000;
  full.timePretty = "Mon Nov 14, 10:13pm";
  full.timeTotal = 3725;
  full.actions = 4;
  full.totalVisits = 12;
  full.landingPage = "/über-uns";
  full.webBrowser = "Firefox";
  full.operatingSystem = "Linux";
  full.screenResolution = "1920x1080";
  full.language = "German";
  full.geolocation = "Zürich, Switzerland";
  // The organization gets an apostrophe because it starts with =, and the referrer URL is quoted
  // because it holds a newline.
  full.organization = "=cmd|' /C calc'!A0";
  full.hostname = "host.example";
  full.referrerUrl = "https://search.example/?q=a\nb";
  full.referrerDomain = "search.example";  // not exported
  full.ipAddress = "192.0.2.1";
  full.sessionId = "s1";                    // not exported
  full.statsUrl = "https://clicky.example/s1";  // not exported
  // bare sets only time, yet every column comes out empty. quick sets timeTotal to zero, which
  // prints "0s" and "0" rather than empty cells, so an unset timeTotal and a zero one are told
  // apart.
  qm::VisitorRow bare;
  bare.time = 1;
  qm::VisitorRow quick;
  quick.timeTotal = 0;

  const std::string lines = std::string(kBom) +
      "Time,Time spent,Time spent (seconds),Actions,Total visits,Landing page,Web browser,Operating system,"
      "Screen resolution,Language,Geolocation,Organization,Hostname,Referrer,IP address\n"
      "\"Mon Nov 14, 10:13pm\",1h 2m,3725,4,12,/über-uns,Firefox,Linux,1920x1080,German,\"Zürich, Switzerland\","
      "'=cmd|' /C calc'!A0,host.example,\"https://search.example/?q=a\nb\",192.0.2.1\n"
      ",,,,,,,,,,,,,,\n"
      ",0s,0,,,,,,,,,,,,\n";
  EXPECT_EQ(qm::write_report_csv(ReportRows(std::vector<qm::VisitorRow>{full, bare, quick})), lines);
}

TEST(ReportCsv, ActionRowsAndEmptyReportsOfEveryKind) {
  // Action exports have five columns. A default row gives four empty cells, and the title "+ New
  // post" gains an apostrophe.
  qm::ActionRow a;
  a.timePretty = "10:00";
  a.actionType = "pageview";
  a.actionTitle = "+ New post";
  a.actionUrl = "https://example.com/new";
  a.ipAddress = "192.0.2.1";  // not exported
  EXPECT_EQ(qm::write_report_csv(ReportRows(std::vector<qm::ActionRow>{a, {}})),
            std::string(kBom) + "Time,Type,Title,URL,Referrer\n10:00,pageview,'+ New post,https://example.com/new,\n,,,,\n");

  // An empty report still writes the prefix and its header line. For visitors the header is
  // checked by its shape: fourteen commas, one newline and no carriage return.
  EXPECT_EQ(qm::write_report_csv(ReportRows(std::vector<qm::RankedRow>{})), std::string(kBom) + "Title,Value,Percent,URL\n");
  EXPECT_EQ(qm::write_report_csv(ReportRows(std::vector<qm::ActionRow>{})), std::string(kBom) + "Time,Type,Title,URL,Referrer\n");
  const std::string visitors = qm::write_report_csv(ReportRows(std::vector<qm::VisitorRow>{}));
  EXPECT_EQ(std::count(visitors.begin(), visitors.end(), ','), 14);
  EXPECT_EQ(std::count(visitors.begin(), visitors.end(), '\n'), 1);
  EXPECT_EQ(visitors.find('\r'), std::string::npos);
}

// create makes a writer whose appends reach the target name only at commit. Until then, reading
// the target still gives the earlier file.
TEST(ReplacingFile, TakesTheNameOnlyWhenCommitted) {
  qm::test::ScratchDir dir;
  const fs::path target = dir.path() / "report.csv";
  std::ofstream(target) << "earlier export";

  {
    auto file = qm::ReplacingFile::create(target);
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(file->append("half of a new"));
    // Given up before commit: the earlier file stays and the partial one goes.
  }
  // Destroying the writer without commit leaves the earlier content and no other entry in the
  // folder.
  EXPECT_EQ(read_file(target), "earlier export");
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"report.csv"});

  auto file = qm::ReplacingFile::create(target);
  ASSERT_TRUE(file) << file.error();
  ASSERT_TRUE(file->append("new "));
  ASSERT_TRUE(file->append("export"));
  EXPECT_EQ(read_file(target), "earlier export");
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(read_file(target), "new export");
  // After commit the folder again holds only report.csv, with nothing left beside it.
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"report.csv"});

  // Made with the usual permissions for new files, not private to the writer.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The umask is read by setting it to zero and putting it back. The committed file must have 0666
  // with the mask bits cleared, so a mask of 022 expects 0644.
  EXPECT_EQ(fs::status(target).permissions(), static_cast<fs::perms>(0666 & ~mask));
}

TEST(ReplacingFile, ReplacesALinkAtTheNameInsteadOfWritingThroughIt) {
  qm::test::ScratchDir dir;
  const fs::path elsewhere = dir.path() / "elsewhere.txt";
  std::ofstream(elsewhere) << "not yours";
  const fs::path target = dir.path() / "report.csv";
  // The target name is a symbolic link to another file. Commit must replace the link with a
  // regular file and leave the linked file's content untouched.
  fs::create_symlink(elsewhere, target);

  auto file = qm::ReplacingFile::create(target);
  ASSERT_TRUE(file) << file.error();
  ASSERT_TRUE(file->append("export"));
  ASSERT_TRUE(file->commit());
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(read_file(target), "export");
  EXPECT_EQ(read_file(elsewhere), "not yours");
}

TEST(ReplacingFile, FailuresCarryTheSystemsText) {
  qm::test::ScratchDir dir;
  // A missing parent folder fails already at create, and the error carries the system's text.
  auto missing = qm::ReplacingFile::create(dir.path() / "no-such-folder" / "report.csv");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");

  // A folder in the way of the name: nothing is left behind.
  fs::create_directory(dir.path() / "report.csv");
  // A directory at the target name does not stop create or append. The failure comes at commit
  // with the system's text, and the folder is left holding only that directory.
  auto file = qm::ReplacingFile::create(dir.path() / "report.csv");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->append("x"));
  auto done = file->commit();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Is a directory");
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"report.csv"});
}
