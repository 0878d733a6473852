#pragma once
// Calendar dates of day counts, for the UTC dates and times the program
// writes (backup names, API time stamps).

#include <cstdint>

namespace tavro_core::base {

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1 to 12
  unsigned day = 1;    // 1 to 31
};

// Proleptic Gregorian date of a day count from 1970-01-01 (H. Hinnant's
// civil_from_days); negative counts are days before it.
CivilDate civil_from_days(std::int64_t days);

struct CivilTime {
  CivilDate date;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
};

// UTC date and time of Unix seconds, also before 1970.
CivilTime civil_from_unix(std::int64_t unix_secs);

}  // namespace tavro_core::base
