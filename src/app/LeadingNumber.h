#pragma once

#include <optional>
#include <string_view>

namespace trevasse::app {

// The number a text begins with, as a person reads it off a settings line or a
// field: blanks are skipped, a sign and a decimal point with a fraction are
// allowed, reading stops at the first character that cannot continue the
// number, and a text that does not begin with a number is 0. The decimal
// point is always ".", whatever the locale.
double leadingNumber(std::string_view text);

// The polling interval a stored "Interval" value gives: the leading number
// rounded to the nearest millisecond (a half to the even neighbour), when it is
// greater than 0 and less than 65536. A value that lies in that range but
// rounds to 0 or 65536 is brought to the nearest interval the timer can run,
// 1 or 65535. Anything else gives nothing, and the interval stays as it was.
std::optional<int> storedInterval(std::string_view text);

}  // namespace trevasse::app
