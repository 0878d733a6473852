#pragma once
// The browsing methods: music folders, the artist index (folder-style and
// ID3-style), one artist, one album, one song and the two-level directory
// view. They only read, and list only what the user's libraries hold.

#include "server/subsonic/method.h"

namespace tavro::server::subsonic::browse {

// {"musicFolders": {"musicFolder": [{"id", "name"}, …]}}.
MethodResult get_music_folders(MethodContext& context);
// getIndexes ("indexes", with "lastModified" 0) and getArtists ("artists").
MethodResult get_indexes(MethodContext& context);
MethodResult get_artist(MethodContext& context);
MethodResult get_album(MethodContext& context);
MethodResult get_song(MethodContext& context);
// An artist id lists its albums; an album id lists its songs.
MethodResult get_music_directory(MethodContext& context);

}  // namespace tavro::server::subsonic::browse
