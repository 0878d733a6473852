/*
 * Takes one song file over HTTP in two stages. Before the body is read, the request is signed in,
 * matched to a library, checked against the limits, and given a quota reservation and a temporary
 * file; these travel together in one prepared object. A receiver then writes the pieces to that
 * file and, at the end, either answers with a refusal or places, counts and indexes the song.
 * Whichever way it ends, the prepared object is destroyed and its reservation given back. Failures
 * along the way become an UploadRefusal, which sets both the JSON body and the HTTP status.
 */
#include "server/subsonic/upload.h"

#include "base/log.h"
#include "base/numbers.h"
#include "config/queries.h"
#include "library/db/libraries.h"
#include "library/scan/scan.h"
#include "server/routes.h"
#include "server/subsonic/auth.h"
#include "server/subsonic/envelope.h"
#include "server/subsonic/objects.h"
#include "server/subsonic/params.h"
#include "server/upload_reservations.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

namespace tavro::server::subsonic::upload {
namespace {

namespace log = tavro_core::log;
namespace config = tavro_core::config;
namespace library = tavro_core::library;
namespace core = tavro_core::upload;

constexpr std::string_view kTarget = "tavro::server::subsonic::upload";

UploadRefusal refusal(unsigned status, std::string message, std::uint32_t code = 0) {
  return UploadRefusal{std::move(message), code, status};
}

UploadRefusal no_library() { return refusal(403, "this user has no library to upload into"); }

// What the preparation hands on: the open temporary file, the bytes held
// for it and the library it goes into.
struct PreparedUpload {
  core::IncomingUpload upload;
  registry::UploadReservation reservation;
  library::Library library;
};

// Sign-in, upload library, limits, reservation and temporary file, in that
// order; nothing of the body has been read.
std::expected<PreparedUpload, UploadRefusal> prepare_upload(const ServerState& state, const Request& request,
                                                            std::uint64_t size) {
  // Parameters come from the query string alone, since the body is the song itself.
  const Params params = request.query ? collect_params(*request.query) : Params{};
  // One configuration snapshot serves all the checks, so the limits cannot change between them. It
  // also keeps `wanted` below valid, which points into it.
  const auto cfg = state.config->current();
  std::optional<library::Library> target;
  std::string user_name;
  library::UserId user_id;
  {
    // The database lock covers only this block. User and library are copied out of it, so the
    // folder work that follows does not hold up other database users.
    std::unique_lock<std::mutex> lock;
    PooledDb& db = state.db->acquire(lock);
    auto user = auth::authenticate(params, *cfg, db, lock, *state.logins, *state.sign_ins, request.peer);
    if (!user) return std::unexpected(refusal(sign_in_status(user.error().code), user.error().message, user.error().code));
    user_name = user->name;
    user_id = user->user_id;
    const config::LibraryConfig* wanted = config::upload_library_of(*cfg, user_name);
    if (wanted == nullptr) return std::unexpected(no_library());
    auto libraries = library::server_libraries(db.db, *cfg);
    if (!libraries) return std::unexpected(refusal(500, database_error(libraries.error()).message));
    // The configured library id is matched against the name of the stored library; one that is
    // configured but not found in the database is refused like having none.
    const auto found = std::find_if(libraries->begin(), libraries->end(),
                                    [&](const library::ServerLibrary& l) { return l.name == wanted->id; });
    if (found == libraries->end()) return std::unexpected(no_library());
    target = library::Library{found->id, found->root, found->owner, found->shared};
  }

  const auto path = params.get("path");
  if (!path) {
    const ApiError missing = missing_parameter("path");
    return std::unexpected(refusal(400, missing.message, missing.code));
  }
  if (auto checked = core::check_upload_path(*path); !checked) return std::unexpected(error_refusal(checked.error()));

  // The cheap limits first: an upload that can never fit is refused before
  // the folder is walked for its use.
  const std::uint64_t quota = config::quota_of(*cfg, user_name);
  const std::uint64_t max_single = cfg->quota.max_single_upload_bytes;
  // The single-file limit is tested first, so a size above both limits is answered with 413, not
  // 507. With a limit of 500 and a quota of 400, a size of 600 gives 413 and a size of 450 gives
  // 507.
  if (size > max_single) return std::unexpected(quota_refusal({core::QuotaErrorKind::TooLarge, size, max_single}));
  if (size > quota) return std::unexpected(quota_refusal({core::QuotaErrorKind::OverQuota, size, quota}));

  auto folder = core::resolve_folder(target->root, cfg->quota.upload_dir);
  if (!folder) return std::unexpected(error_refusal(folder.error()));
  // The announced size is reserved before the temporary file exists, so parallel uploads of the
  // same user already see it as taken. If creating the file fails, leaving this function destroys
  // the reservation and returns the bytes.
  auto reservation = state.uploads->reserve(user_id, quota, max_single, size, folder->path);
  if (!reservation) return std::unexpected(quota_refusal(reservation.error()));
  auto incoming = core::create_temp_file(*folder, *path);
  if (!incoming) return std::unexpected(error_refusal(incoming.error()));
  return PreparedUpload{std::move(*incoming), std::move(*reservation), std::move(*target)};
}

// Places the received file, counts it, indexes it and gives the answer.
Response finish_upload(const ServerState& state, PreparedUpload prepared) {
  // Read before finish(), which consumes the upload object.
  const std::uint64_t written = prepared.upload.written();
  auto placed = std::move(prepared.upload).finish();
  if (!placed) return refusal_response(error_refusal(placed.error()));
  // A file that was already there adds nothing to the user's use, so 0 is counted. The commit also
  // ends the reservation in either case.
  registry::commit_upload(std::move(prepared.reservation), placed->existed ? 0 : written);
  if (placed->existed) {
    log::info(kTarget, "upload: already there: {}", placed->path);
  } else {
    log::info(kTarget, "upload: added {} ({} bytes)", placed->path, written);
  }

  // The lock is taken only now, after the file is in place, and given back before the answer is
  // built.
  std::unique_lock<std::mutex> lock;
  PooledDb& db = state.db->acquire(lock);
  auto indexed = library::scan::index_file(db.db, prepared.library, placed->path);
  lock.unlock();
  // The file stays placed and counted; only the answer tells of the failure.
  if (!indexed) return refusal_response(refusal(500, database_error(indexed.error()).message));
  // The id is null when indexing succeeded without giving one; a present id is sent as a string.
  nlohmann::json answer = {
      {"existed", placed->existed},
      {"id", *indexed ? nlohmann::json(std::to_string(**indexed)) : nlohmann::json(nullptr)},
      {"path", placed->path},
      {"status", "ok"},
  };
  return json_response(answer);
}

// One upload's body on its way to the disk. The listener calls it on the
// file pool, one call at a time.
class Receiver final : public BodyReceiver {
 public:
  Receiver(ServerState state, PreparedUpload prepared, std::uint64_t length)
      : state_(std::move(state)), prepared_(std::move(prepared)), length_(length) {}

  bool write(std::span<const char> piece) override {
    // The count is raised before the piece is written, so nothing past the announced length
    // reaches the disk: with length 10 and 8 received, a piece of 4 makes 12 and is refused whole.
    // Saturating addition keeps a huge sum from wrapping to below the length.
    received_ = tavro_core::base::sat_add<std::uint64_t>(received_, piece.size());
    if (received_ > length_) {
      too_long_ = true;
      return false;
    }
    auto wrote = prepared_->upload.write_chunk(piece);
    if (!wrote) {
      // The error is kept for finish() to answer with, while the temporary file is given up at
      // once.
      failed_ = std::move(wrote.error());
      prepared_->upload.discard();
      return false;
    }
    return true;
  }

  Response finish(BodyEnd end) override {
    // Whatever the answer, the temporary file and the reservation go with it.
    PreparedUpload prepared = std::move(*prepared_);
    prepared_.reset();
    // The reasons recorded by write() come before `end`, which cannot tell a disk error from a
    // body that was too long.
    if (failed_) return refusal_response(error_refusal(*failed_));
    if (too_long_) return refusal_response(refusal(400, "the body is longer than its Content-Length"));
    switch (end) {
      case BodyEnd::Stalled:
        return refusal_response(refusal(408, "the upload stalled"));
      case BodyEnd::Interrupted:
        return refusal_response(refusal(400, "the upload was interrupted"));
      case BodyEnd::Refused:
        // Only a write that threw stops the body without saying why.
        return refusal_response(refusal(500, "server error"));
      case BodyEnd::Complete:
        break;
    }
    // A body reported as complete must also have put exactly the announced number of bytes into
    // the file; fewer means it was cut short, and nothing is placed.
    if (prepared.upload.written() != length_) return refusal_response(short_body_refusal());
    // An exception while placing or indexing becomes a 500 answer here instead of leaving the
    // receiver.
    try {
      return finish_upload(state_, std::move(prepared));
    } catch (const std::exception& e) {
      return refusal_response(refusal(500, task_failed_error(e.what()).message));
    }
  }

 private:
  ServerState state_;
  std::optional<PreparedUpload> prepared_;  // until finish takes it
  std::uint64_t length_;
  std::uint64_t received_ = 0;
  bool too_long_ = false;
  std::optional<core::UploadError> failed_;
};

}  // namespace

UploadRefusal quota_refusal(const core::QuotaError& error) {
  switch (error.kind) {
    case core::QuotaErrorKind::TooLarge:
      return refusal(413, core::to_string(error));
    case core::QuotaErrorKind::OverQuota:
      return refusal(507, core::to_string(error));
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new kind is not handled.
  return refusal(500, "server error");
}

UploadRefusal error_refusal(const core::UploadError& error) {
  switch (error.kind) {
    case core::UploadErrorKind::BadName:
      return refusal(400, core::to_string(error));
    case core::UploadErrorKind::NotPlayable:
      return refusal(415, core::to_string(error));
    case core::UploadErrorKind::TooMany:
      return refusal(409, core::to_string(error));
    // These two are the server's own troubles: the cause goes to the log and the client gets a
    // general text.
    case core::UploadErrorKind::BadFolder:
    case core::UploadErrorKind::Io:
      break;
  }
  log::error(kTarget, "upload: {}", core::to_string(error));
  // A full disk is no fault of the server's code, and the device can do
  // something about it: say so, without the server's paths.
  if (core::out_of_space(error)) return refusal(507, "the server has no room left for this upload");
  return refusal(500, "server error");
}

UploadRefusal short_body_refusal() { return refusal(400, "the upload ended before its Content-Length"); }

Response refusal_response(const UploadRefusal& refused) {
  Response response = json_response(nlohmann::json{
      {"error", {{"code", refused.code}, {"message", refused.message}}},
      {"status", "failed"},
  });
  response.status = refused.status;
  return response;
}

std::optional<std::uint64_t> content_length(std::optional<std::string_view> header) {
  // An empty header counts as a missing one, and the route answers both with 411.
  if (!header || header->empty()) return std::nullopt;
  const bool visible =
      std::all_of(header->begin(), header->end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
  if (!visible) return std::nullopt;
  return tavro_core::base::parse_u64(*header);
}

unsigned sign_in_status(std::uint32_t code) {
  // The cases are the API's error codes, not HTTP statuses; a code not listed falls to 500.
  switch (code) {
    case 10:
    case 41:
    case 43:
      return 400;
    case 40:
    case 44:
      return 401;
    default:
      return 500;
  }
}

void mount_upload(Router& router, const ServerState& state, std::chrono::milliseconds stall) {
  StreamedHandler handler;
  handler.stall_timeout = stall;
  // The handler keeps its own copy of the state, and each receiver gets another, so neither
  // depends on the caller's object staying alive.
  handler.begin = [state](const Request& request) -> std::expected<std::unique_ptr<BodyReceiver>, Response> {
    // Before the sign-in: without a length there is nothing to check the quota with.
    const auto length = content_length(request.header("Content-Length"));
    if (!length) return std::unexpected(refusal_response(refusal(411, "Content-Length is required")));
    try {
      auto prepared = prepare_upload(state, request, *length);
      if (!prepared) return std::unexpected(refusal_response(prepared.error()));
      // The length checked against the quota is the same one the receiver enforces, so a body
      // cannot outgrow its reservation.
      return std::make_unique<Receiver>(state, std::move(*prepared), *length);
    } catch (const std::exception& e) {
      return std::unexpected(refusal_response(refusal(500, task_failed_error(e.what()).message)));
    }
  };
  router.add({.path = "/tavro/upload", .methods = {"PUT", "POST"}, .runs = Runs::Api, .streamed = std::move(handler)});
}

}  // namespace tavro::server::subsonic::upload
