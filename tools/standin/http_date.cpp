// A strict IMF-fixdate parser with its own calendar arithmetic.
#include "http_date.h"

#include <array>
#include <cstdint>

namespace kelvora_standin {

namespace {

// Turns a 29-character IMF-fixdate into a system_clock time point, or nullopt. parseImfFixdate
// checks the punctuation first, then names and digits at fixed offsets, then ranges, and last
// compares the stated weekday with one computed from the day count. The order of the tables
// matters, since a name's index becomes its number.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    // January and February count as the end of the previous year, so a leap day falls last.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of a year that starts on 1 March: 17 December gives (153 * 9 + 2) / 5 + 16 = 291.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m)
{
    static constexpr int kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : kLengths[m - 1];
}

// Does not check bounds: the caller must have checked the length first.
bool digits(const std::string& s, std::size_t pos, std::size_t count, int& value)
{
    value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

int nameIndex(const std::string& s, std::size_t pos, const char* const* names, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (s.compare(pos, 3, names[i]) == 0) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parseImfFixdate(const std::string& text)
{
    // "Tue, 17 Dec 2024 09:28:00 GMT"
    //  0123456789012345678901234567 8
    if (text.size() != 29) return std::nullopt;
    if (text.compare(3, 2, ", ") != 0 || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
        text[19] != ':' || text[22] != ':' || text.compare(25, 4, " GMT") != 0) {
        return std::nullopt;
    }
    const int weekday = nameIndex(text, 0, kDays.data(), kDays.size());
    // An unknown name gives -1, so month becomes 0 and is refused before daysInMonth could index
    // with it.
    const int month = nameIndex(text, 8, kMonths.data(), kMonths.size()) + 1;
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (weekday < 0 || month < 1 || !digits(text, 5, 2, day) || !digits(text, 12, 4, year) ||
        !digits(text, 17, 2, hour) || !digits(text, 20, 2, minute) || !digits(text, 23, 2, second)) {
        return std::nullopt;
    }
    // Second 60 is accepted for leap seconds; 23:59:60 gives the same time point as the following
    // midnight.
    if (day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    const std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // 1970-01-01 was a Thursday.
    const std::int64_t expectedWeekday = ((days % 7) + 7 + 4) % 7;
    // The + 7 keeps days before 1970 non-negative. 17 December 2024 is day 20074: 20074 % 7 = 5,
    // and (5 + 7 + 4) % 7 = 2, Tuesday.
    if (expectedWeekday != weekday) return std::nullopt;
    const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

}  // namespace kelvora_standin
