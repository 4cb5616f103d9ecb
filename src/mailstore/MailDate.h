#pragma once

// The Date header of a mail, read as the mail RFCs write it (RFC 5322 with
// its obsolete forms). Plain C++: no GLib here.

#include <cstdint>
#include <optional>
#include <string_view>

#include "model/Model.h"

namespace trevasse::mailstore {

// Seconds since 1970-01-01 00:00:00 UTC of a date-time such as
// "Tue, 14 Nov 2023 22:13:20 +0000". Comments and blanks may stand between
// any two parts ("09(comment):   55  :  06 -0600"); the day of the week and
// the seconds may be left out; a year of two digits is 1950 to 2049, one of
// three digits counts from 1900, and a longer one stands as it is; the zone
// is a number (+hhmm, -hhmm), one of the names UT, GMT, EST, EDT, CST, CDT,
// MST, MDT, PST and PDT in any letter case, a military letter or missing (all
// three taken as UTC). Nothing when the text is no such date.
std::optional<std::int64_t> mailDateSeconds(std::string_view text);

// A time from seconds since 1970, held to what model::TimePoint can hold
// (about the years 1678 to 2261): a date beyond is held at that end rather
// than wrapped round into another century.
model::TimePoint clampedTimePoint(std::int64_t secondsSince1970);

}  // namespace trevasse::mailstore
