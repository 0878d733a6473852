#pragma once
// Which libraries a user may see. Every browsing statement joins tracks to
// libraries aliased l, binds the user as ?1 and adds VISIBLE_TO_USER; lookups
// of one file by path and lists of usable libraries add USABLE_BY_USER,
// which ignores the connection's scope.

#include <string_view>

namespace tavro_core::library {

#define TAVRO_USABLE_BY_USER \
  "(l.owner_id = ?1 OR (l.shared = 1 AND l.id IN (SELECT library_id FROM user_library_access WHERE user_id = ?1)))"

#define TAVRO_VISIBLE_TO_USER                                                                        \
  "(" TAVRO_USABLE_BY_USER                                                                           \
  " AND (NOT EXISTS (SELECT 1 FROM temp.lib_scope) OR l.id IN (SELECT library_id FROM temp.lib_scope)))"

inline constexpr std::string_view USABLE_BY_USER = TAVRO_USABLE_BY_USER;
inline constexpr std::string_view VISIBLE_TO_USER = TAVRO_VISIBLE_TO_USER;

}  // namespace tavro_core::library
