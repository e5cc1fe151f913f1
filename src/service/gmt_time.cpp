// Instants, and the current time, as HTTP dates: written without strftime so
// that the locale cannot change them, and always in UTC.
#include "service/http_date.h"

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <exception>

namespace kelvora_vision_util {

std::string formatHttpDate(std::time_t instant)
{
    // Fixed English names instead of strftime: the service wants the IMF-fixdate
    // whatever locale the host runs in, and setlocale would change the whole
    // process (and race with the host's threads).
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    try {
        std::tm utc{};
        if (gmtime_r(&instant, &utc) == nullptr || utc.tm_wday < 0 || utc.tm_wday > 6 || utc.tm_mon < 0 ||
            utc.tm_mon > 11) {
            return {};
        }
        char text[64];
        const int length = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                         kDays[utc.tm_wday], utc.tm_mday, kMonths[utc.tm_mon],
                                         utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text) {
            return {};
        }
        return std::string(text, static_cast<std::size_t>(length));
    } catch (const std::exception&) {
        // Only allocation can fail here; callers have no error path.
        return {};
    }
}

std::string getGmtTime()
{
    const std::time_t now = std::time(nullptr);
    if (now == static_cast<std::time_t>(-1)) {
        return {};
    }
    return formatHttpDate(now);
}

}  // namespace kelvora_vision_util
