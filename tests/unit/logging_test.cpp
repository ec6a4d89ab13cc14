/*
 * Exercises the app's log file, which records reach through per-target qm::log loggers and which
 * LogFileCapture or a scratch folder reads back. The tests check the line shape, that stamps are
 * in UTC and that debug and trace records are dropped. They also check that each target has its
 * own logger and that records made before initialisation are lost. The parameterised suite and the
 * bulk test check how kLogFileCap decides between appending and starting the file afresh, and the
 * last test checks owner-only rights. init_logging and reset_logging bracket each use of the file.
 */
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "app/logging.hpp"
#include "fake_app_handle.hpp"

namespace fs = std::filesystem;
using qm::kLogFileCap;

namespace {

// Formats the current time in UTC in the sink's own digits. Every field is zero-padded and fixed
// width, so string order matches time order and stamps from the file compare to it as plain
// strings. gmtime_r ignores TZ, so this stays UTC whatever zone the test sets.
std::string utc_now_text() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The fixed-width line the sink writes for one record.
std::size_t line_length(std::string_view target, std::string_view level, std::string_view message) {
  // Counts the date-and-time frame, the target, the "][" after it, the level, the "] " after it,
  // the message and the newline. For target quillmetric_lib::cap, level INFO and message "first
  // record" the length is 23 + 20 + 2 + 4 + 2 + 12 + 1 = 64.
  return std::string_view("[YYYY-MM-DD][HH:MM:SS][").size() + target.size() + 2 + level.size() + 2 +
         message.size() + 1;
}

}  // namespace

TEST(LogFile, WritesOneLinePerRecordInUtcWithTargetAndLevel) {
  // A zone far from UTC makes a local-time stamp show.
  setenv("TZ", "Pacific/Kiritimati", 1);
  // tzset makes the C library pick up the new TZ before any stamp is written.
  tzset();
  qm::test::LogFileCapture capture;
  // Taken before the first record and after the last, the two stamps bound every record's time to
  // the second.
  const std::string before = utc_now_text();
  qm::log("quillmetric_lib::scheduler")->info("background refresh scheduler started");
  qm::log("quillmetric_lib::state")->warn("the local cache lock was {}", "poisoned");
  qm::log("quillmetric_lib::state")->error("boom");
  // Debug and trace are below the file's level, which is why five calls must leave three lines.
  qm::log("quillmetric_lib::scheduler")->debug("woke up");
  qm::log("quillmetric_lib::scheduler")->trace("tick");
  const std::string after = utc_now_text();

  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u) << capture.text();
  // Groups are date, time, target (anything but a closing bracket), one of the three kept level
  // names, and the message after a single space.
  const std::regex shape(R"(^\[(\d{4}-\d{2}-\d{2})\]\[(\d{2}:\d{2}:\d{2})\]\[([^\]]+)\]\[(ERROR|WARN|INFO)\] (.*)$)");
  const std::array<std::array<std::string, 3>, 3> want = {{
      {"quillmetric_lib::scheduler", "INFO", "background refresh scheduler started"},
      {"quillmetric_lib::state", "WARN", "the local cache lock was poisoned"},
      {"quillmetric_lib::state", "ERROR", "boom"},
  }};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, shape)) << lines[i];
    // Joined with a space, the stamp has the same layout as utc_now_text, so string comparison
    // checks that it lies between before and after. A local-time stamp would fall outside that
    // window.
    const std::string stamp = m[1].str() + " " + m[2].str();
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(m[3], want[i][0]);
    EXPECT_EQ(m[4], want[i][1]);
    EXPECT_EQ(m[5], want[i][2]);
  }
  // The last record ends with a newline too, so no partial line is left.
  EXPECT_EQ(capture.text().back(), '\n');
  // Restoring TZ keeps the changed zone from leaking into later tests in the same process.
  unsetenv("TZ");
  tzset();
}

TEST(LogFile, OneLoggerPerTargetAndNothingBeforeInit) {
  // Tears down any logging left by earlier tests, so the next record is made before
  // initialisation.
  qm::reset_logging();
  qm::log("quillmetric_lib::models")->warn("dropped before the file exists");
  // The same target yields the same logger pointer, and a different target yields a different one.
  EXPECT_EQ(qm::log("quillmetric_lib::models"), qm::log("quillmetric_lib::models"));
  EXPECT_NE(qm::log("quillmetric_lib::models"), qm::log("quillmetric_lib::cache"));

  qm::test::LogFileCapture capture;
  qm::log("quillmetric_lib::models")->warn("kept");
  // The default spdlog logger also writes into the file, under the target quillmetric_lib, as the
  // last count checks.
  spdlog::info("through the default logger");
  // Two lines, not three: the record made before the capture existed is gone.
  ASSERT_EQ(capture.lines().size(), 2u) << capture.text();
  EXPECT_EQ(capture.count("quillmetric_lib::models", "WARN", "kept"), 1u);
  EXPECT_EQ(capture.count("quillmetric_lib", "INFO", "through the default logger"), 1u);
}

// How an existing file of a given size is treated at start and by the first record after it.
struct CapCase {
  const char* name;
  bool has_file;
  // The existing file's size, given the cap and the length of the record about to be written.
  long long (*size)(long long cap, long long record);
  // Whether init_logging leaves the existing file in place at its given size.
  bool kept_at_start;
  bool appended;  // the record lands after the old content (else the file is begun afresh)
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const CapCase& c, std::ostream* os) { *os << c.name; }

class LogFileCap : public ::testing::TestWithParam<CapCase> {};

TEST_P(LogFileCap, DeletesAndBeginsAfreshOnlyPastTheCap) {
  const CapCase& c = GetParam();
  const std::string target = "quillmetric_lib::cap";
  const std::string message = "first record";
  // The exact number of bytes this one record adds to the file.
  const auto len = static_cast<long long>(line_length(target, "INFO", message));

  qm::test::ScratchDir dir;
  const fs::path file = dir.path() / "quillmetric.log";
  std::uintmax_t size = 0;
  if (c.has_file) {
    // Each case's size is built from the cap and the record length, so it sits at a chosen
    // distance from the cap.
    size = static_cast<std::uintmax_t>(c.size(static_cast<long long>(kLogFileCap), len));
    std::ofstream(file, std::ios::binary) << "old\n";
    // A short real line is written first, then resize_file stretches the file with zero bytes or
    // cuts it to the wanted size.
    fs::resize_file(file, size);
  }

  ASSERT_TRUE(qm::init_logging(dir.path()));
  if (c.has_file) {
    // This is true exactly when the old file survived init unchanged.
    EXPECT_EQ(fs::exists(file) && fs::file_size(file) == size, c.kept_at_start);
  }
  qm::log(target)->info(message);
  // The sizes are read only after logging has been torn down.
  qm::reset_logging();

  ASSERT_TRUE(fs::exists(file));
  if (c.appended) {
    EXPECT_EQ(fs::file_size(file), size + static_cast<std::uintmax_t>(len));
  } else {
    // Begun afresh, the file holds only the new record.
    EXPECT_EQ(fs::file_size(file), static_cast<std::uintmax_t>(len));
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    EXPECT_TRUE(line.ends_with("[quillmetric_lib::cap][INFO] first record")) << line;
  }
}

// With cap C and record length L, a file of C - L still takes the record, reaching exactly C, and
// is appended to. A file of C - L + 1 is kept at start, but the record would pass C, so the file
// begins afresh. A file of C bytes or more is removed already at init. With L = 64, a file of C -
// 64 bytes grows to C, while one of C - 63 bytes becomes a 64-byte file.
INSTANTIATE_TEST_SUITE_P(
    Sizes, LogFileCap,
    ::testing::Values(
        CapCase{"no_file", false, nullptr, false, false},
        CapCase{"small_file", true, [](long long, long long) { return 4LL; }, true, true},
        CapCase{"record_fills_to_the_cap", true, [](long long cap, long long rec) { return cap - rec; }, true, true},
        CapCase{"record_one_byte_past", true, [](long long cap, long long rec) { return cap - rec + 1; }, true, false},
        CapCase{"one_below_cap", true, [](long long cap, long long) { return cap - 1; }, true, false},
        CapCase{"at_cap", true, [](long long cap, long long) { return cap; }, false, false},
        CapCase{"above_cap", true, [](long long cap, long long) { return cap + 100; }, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogFile, BeginsAfreshWhileRecordsKeepComing) {
  qm::test::LogFileCapture capture;
  const std::string big(1000, 'x');
  // Every record is identical, so every line has this same length.
  const std::size_t per_line = line_length("quillmetric_lib::bulk", "INFO", big);
  // fit is the number of whole lines that stay within the cap; one more record would pass it.
  const std::size_t fit = kLogFileCap / per_line;
  for (std::size_t i = 0; i < fit + 10; ++i) qm::log("quillmetric_lib::bulk")->info(big);
  // `fit` records filled the first file; the next one began a new file with the last ten.
  EXPECT_EQ(capture.lines().size(), 10u);
  // The size shows that the new file holds only these ten lines, with none of the old content.
  EXPECT_EQ(fs::file_size(capture.file()), 10 * per_line);
}

// The log names sites and accounts: only the user may read it, also when it was left by an
// older build with wider rights.
TEST(LogFile, FolderAndFileAreTheUsersAlone) {
  qm::test::ScratchDir scratch;
  // The parents of this path do not exist yet, so init_logging has to create them.
  const fs::path fresh = scratch.path() / "state" / "logs";
  const fs::path older = scratch.path() / "older";
  fs::create_directories(older);
  // The older folder is readable and listable by group and others (0755), and its file is readable
  // by them (0644).
  fs::permissions(older, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  std::ofstream(older / qm::kLogFileName) << "an old line\n";
  fs::permissions(older / qm::kLogFileName, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                fs::perms::others_read);
  // Both folders go through the same steps: init, one record so the file exists, then the rights
  // checks.
  for (const auto& dir : {fresh, older}) {
    SCOPED_TRACE(dir.string());
    ASSERT_TRUE(qm::init_logging(dir));
    qm::log("quillmetric_lib")->info("started");
    // Masking with perms::all leaves only the rwx bits: 0700 is expected for the folder and 0600
    // for the file.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(dir / qm::kLogFileName).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Logging is reset before the next folder so that init_logging starts from nothing.
    qm::reset_logging();
  }
}
