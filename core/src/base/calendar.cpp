/*
 * Turns day counts and Unix seconds into UTC dates by integer arithmetic alone, civil_from_unix
 * splitting off the day count that civil_from_days converts.
 */
#include "base/calendar.h"

namespace tavro_core::base {

CivilDate civil_from_days(std::int64_t days) {
  // Years run from 1 March, so the leap day falls last. Day 0 gives z 719468, era 4, yoe 369, doy
  // 306 and mp 10, hence 1 January 1970.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

CivilTime civil_from_unix(std::int64_t unix_secs) {
  constexpr std::int64_t kSecsPerDay = 86400;
  std::int64_t days = unix_secs / kSecsPerDay;
  std::int64_t secs = unix_secs % kSecsPerDay;
  // Division truncates toward zero: -1 gives day 0 and second -1, corrected here to day -1,
  // 23:59:59.
  if (secs < 0) {
    secs += kSecsPerDay;
    --days;
  }
  return {civil_from_days(days), static_cast<unsigned>(secs / 3600), static_cast<unsigned>(secs / 60 % 60),
          static_cast<unsigned>(secs % 60)};
}

}  // namespace tavro_core::base
