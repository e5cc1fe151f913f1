// The current time as an HTTP date, which the service checks and the
// signature covers.
#ifndef KELVORA_SERVICE_HTTP_DATE_H
#define KELVORA_SERVICE_HTTP_DATE_H

#include <string>

namespace kelvora_vision_util {

// The current time as an IMF-fixdate, e.g. "Tue, 17 Dec 2024 09:28:00 GMT".
// Does not touch the process locale.
std::string getGmtTime();

}  // namespace kelvora_vision_util

#endif  // KELVORA_SERVICE_HTTP_DATE_H
