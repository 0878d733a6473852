#pragma once
// "/tavro/upload": one song file per PUT or POST, signed in as the API is,
// checked against the user's upload library and quota before any of its
// body is read, streamed into a temporary file, placed, indexed, and
// answered with a small JSON object and a status of its own.

#include "server/http.h"
#include "server/state.h"
#include "upload/upload.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::server::subsonic::upload {

// The upload protocol versions this server speaks, as the extension list names them.
inline constexpr std::array<int, 1> kVersions = {1};

// Every refused upload: {"error":{"code":…,"message":…},"status":"failed"}.
struct UploadRefusal {
  std::string message;
  std::uint32_t code = 0;  // the API's code for sign-in and missing-parameter refusals, else 0
  unsigned status = 500;
  friend bool operator==(const UploadRefusal&, const UploadRefusal&) = default;
};

// 413 for too large, 507 for over quota, with the error's text.
UploadRefusal quota_refusal(const tavro_core::upload::QuotaError& error);

// 400 bad name, 415 not playable, 409 too many; 507 when the disk is full;
// other file failures are 500 "server error" and logged with their cause.
UploadRefusal error_refusal(const tavro_core::upload::UploadError& error);

// 400 "the upload ended before its Content-Length".
UploadRefusal short_body_refusal();

// The refusal's answer.
Response refusal_response(const UploadRefusal& refusal);

// A Content-Length as the endpoint takes it: visible ASCII, an optional
// "+" and decimal digits that fit 64 bits.
std::optional<std::uint64_t> content_length(std::optional<std::string_view> header);

// The HTTP status of a refused sign-in: 400 for codes 10, 41 and 43, 401
// for 40 and 44, 500 for the rest.
unsigned sign_in_status(std::uint32_t code);

// Adds the route for PUT and POST. `stall` is the longest wait for the next
// piece of a body.
void mount_upload(Router& router, const ServerState& state,
                  std::chrono::milliseconds stall = std::chrono::seconds(60));

}  // namespace tavro::server::subsonic::upload
