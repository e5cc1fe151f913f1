// The current time as an HTTP date, which the service checks and the
// signature covers.
#ifndef KELVORA_SERVICE_HTTP_DATE_H
#define KELVORA_SERVICE_HTTP_DATE_H

#include <ctime>
#include <string>

namespace kelvora_vision_util {

// The current time as an IMF-fixdate, e.g. "Tue, 17 Dec 2024 09:28:00 GMT".
// Does not touch the process locale. Empty only if the clock cannot be read.
std::string getGmtTime();

// `instant` as an IMF-fixdate, always in UTC whatever the process time zone
// and locale. Empty for an instant that cannot be broken down (a year that
// does not fit the calendar functions).
std::string formatHttpDate(std::time_t instant);

}  // namespace kelvora_vision_util

#endif  // KELVORA_SERVICE_HTTP_DATE_H
