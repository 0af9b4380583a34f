/*
 * Supplies the build metadata compiled in through the BRIVANE_* macros and renders the build time
 * for display. formatBuildTime takes the raw text and a clock: "unknown" yields that clock's
 * current time in UTC, a strict stamp is checked by parseBuildTime (digits, then calendar limits
 * via daysIn and isLeap) and reformatted by display, and anything else passes through unchanged.
 * FormatBuildTime binds it to the compiled build time and the system clock.
 */
#include "ui/build_info.h"

#include "ui/build_info_values.h"
#include "util/format.h"

#include <ctime>

namespace brivane {
namespace {

constexpr std::string_view kUnknown = "unknown";

struct Timestamp {
  int year, month, day, hour, minute, second;
};

// Gregorian rule: a year divisible by 100 is leap only when it is also divisible by 400.
bool isLeap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must already be 1 to 12, or kDays is indexed out of range; parseBuildTime's range test
  // runs first through short-circuit &&.
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// Reads n digits at text[pos]; false when any is not a digit.
bool digits(std::string_view text, std::size_t pos, std::size_t n, int& out) {
  out = 0;
  for (std::size_t i = pos; i < pos + n; i++) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// "YYYY-MM-DDTHH:MM:SSZ" exactly: UTC, no fraction, no offset, a real date.
bool parseBuildTime(std::string_view text, Timestamp& t) {
  // The length test comes first so that every fixed-offset read below stays inside text.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return false;
  }
  if (!digits(text, 0, 4, t.year) || !digits(text, 5, 2, t.month) || !digits(text, 8, 2, t.day) ||
      !digits(text, 11, 2, t.hour) || !digits(text, 14, 2, t.minute) ||
      !digits(text, 17, 2, t.second)) {
    return false;
  }
  // Second 60 is rejected, and day 29 of month 2 only passes in a leap year.
  return t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= daysIn(t.year, t.month) &&
         t.hour < 24 && t.minute < 60 && t.second < 60;
}

std::string display(const Timestamp& t) {
  return Sprintf("%04d-%02d-%02d %02d:%02d:%02d UTC", t.year, t.month, t.day, t.hour, t.minute,
                 t.second);
}

} // namespace

BuildInfo GetBuildInfo() {
  return BuildInfo{BRIVANE_VERSION, BRIVANE_GIT_COMMIT, BRIVANE_BUILD_TIME, BRIVANE_TOOLCHAIN,
                   BRIVANE_PLATFORM};
}

std::string formatBuildTime(std::string_view buildTime, std::chrono::system_clock::time_point now) {
  if (buildTime == kUnknown) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets below.
    gmtime_r(&secs, &tm);
    return display(
        Timestamp{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec});
  }
  Timestamp t{};
  if (parseBuildTime(buildTime, t)) return display(t);
  // A stamp that fails the format or calendar check is shown as given rather than dropped.
  return std::string(buildTime);
}

std::string FormatBuildTime() {
  return formatBuildTime(BRIVANE_BUILD_TIME, std::chrono::system_clock::now());
}

} // namespace brivane
