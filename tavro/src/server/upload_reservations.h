#pragma once
// Upload reservations: per user, the bytes their uploads occupy and the
// bytes their running uploads have announced, so that an upload that would
// not fit the quota is refused before its body arrives, and uploads running
// at once are counted together. Kept in memory only; empty at start.

#include "library/db/db.h"
#include "upload/upload.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace tavro::server::registry {

using UploadClock = std::chrono::steady_clock;

// A usage figure older than this is measured again once nothing runs.
inline constexpr std::chrono::seconds kRemeasureAge{600};

class UploadReservations;

// The bytes of one running upload, given back exactly once: by
// commit_upload, or when the guard is dropped.
class UploadReservation {
 public:
  UploadReservation(UploadReservation&& other) noexcept;
  UploadReservation& operator=(UploadReservation&& other) noexcept;
  UploadReservation(const UploadReservation&) = delete;
  UploadReservation& operator=(const UploadReservation&) = delete;
  ~UploadReservation();

  std::uint64_t bytes() const { return bytes_; }

 private:
  friend class UploadReservations;
  friend void commit_upload(UploadReservation reservation, std::uint64_t added);
  friend void release_upload_bytes(UploadReservation& reservation);
  UploadReservation(std::shared_ptr<UploadReservations> owner, tavro_core::library::UserId user, std::uint64_t bytes)
      : owner_(std::move(owner)), user_(user), bytes_(bytes) {}

  std::shared_ptr<UploadReservations> owner_;  // null once released
  tavro_core::library::UserId user_;
  std::uint64_t bytes_ = 0;
};

struct UploadUsage {
  std::uint64_t used = 0;      // the folder as last measured, plus what was committed since
  std::uint64_t reserved = 0;  // announced by the uploads running now
  friend bool operator==(const UploadUsage&, const UploadUsage&) = default;
};

// Thread model: shared by every upload. Each operation takes `mutex_` for
// its whole run; the folder walk of a (re)measurement runs under it, at
// most once per user per kRemeasureAge while none of their uploads runs.
class UploadReservations : public std::enable_shared_from_this<UploadReservations> {
 public:
  // Measures the folder when the user has no figure yet, or an old one and
  // nothing running; then refuses a size above `max_single` (too large) or
  // above what the quota leaves (over quota, with what remains), else
  // reserves the size. Made only by new_upload_reservations.
  std::expected<UploadReservation, tavro_core::upload::QuotaError> reserve(
      tavro_core::library::UserId user, std::uint64_t quota, std::uint64_t max_single, std::uint64_t size,
      const std::filesystem::path& folder, UploadClock::time_point now = UploadClock::now());

  std::optional<UploadUsage> usage(tavro_core::library::UserId user) const;

 private:
  friend void commit_upload(UploadReservation reservation, std::uint64_t added);
  friend void release_upload_bytes(UploadReservation& reservation);
  struct Entry {
    UploadUsage usage;
    UploadClock::time_point measured_at;
  };
  mutable std::mutex mutex_;  // protects users_
  std::map<tavro_core::library::UserId, Entry> users_;
};

std::shared_ptr<UploadReservations> new_upload_reservations();

// Adds the stored bytes (0 when the file was there already) to the user's
// use, then gives the reservation back.
void commit_upload(UploadReservation reservation, std::uint64_t added);

// Gives the reserved bytes back; done by the guard's destructor.
void release_upload_bytes(UploadReservation& reservation);

}  // namespace tavro::server::registry
