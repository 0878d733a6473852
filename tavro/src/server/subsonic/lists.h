#pragma once
// The list screens of a client: album lists of ten kinds, random songs,
// genres, search, the user's starred items, the account and the scan
// status. They only read; pairs of API names share a handler and differ
// only in the answer's element name.

#include "server/subsonic/method.h"

namespace tavro::server::subsonic::browse {

// getAlbumList ("albumList") and getAlbumList2 ("albumList2").
MethodResult get_album_list(MethodContext& context);
MethodResult get_random_songs(MethodContext& context);
MethodResult get_genres(MethodContext& context);
// search2 ("searchResult2") and search3 ("searchResult3").
MethodResult search(MethodContext& context);
// getStarred ("starred") and getStarred2 ("starred2").
MethodResult get_starred(MethodContext& context);
MethodResult get_user(MethodContext& context);
MethodResult get_scan_status(MethodContext& context);

// The search text as clients send it: trimmed, double quotes at either end
// dropped, trimmed again.
std::string search_text(std::string_view query);

}  // namespace tavro::server::subsonic::browse
