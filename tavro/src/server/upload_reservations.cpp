/*
 * Keeps, per user, the measured size of the upload folder and the bytes promised to uploads still
 * running, so that parallel uploads cannot share the same free room. reserve() hands out a
 * move-only claim; committing it adds the stored bytes and releases it, and destroying it just
 * releases it. One mutex guards the table.
 */
#include "server/upload_reservations.h"

#include "base/numbers.h"

#include <utility>

namespace tavro::server::registry {

namespace upload = tavro_core::upload;
using tavro_core::base::sat_add;
using tavro_core::base::sat_sub;

// Moving empties other's owner_, and a reservation without an owner releases nothing, so the bytes
// are returned once.
UploadReservation::UploadReservation(UploadReservation&& other) noexcept
    : owner_(std::move(other.owner_)), user_(other.user_), bytes_(other.bytes_) {}

UploadReservation& UploadReservation::operator=(UploadReservation&& other) noexcept {
  if (this != &other) {
    release_upload_bytes(*this);
    owner_ = std::move(other.owner_);
    user_ = other.user_;
    bytes_ = other.bytes_;
  }
  return *this;
}

UploadReservation::~UploadReservation() { release_upload_bytes(*this); }

std::shared_ptr<UploadReservations> new_upload_reservations() { return std::make_shared<UploadReservations>(); }

std::expected<UploadReservation, upload::QuotaError> UploadReservations::reserve(
    tavro_core::library::UserId user, std::uint64_t quota, std::uint64_t max_single, std::uint64_t size,
    const std::filesystem::path& folder, UploadClock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = users_.find(user);
  // A measurement is kept while reservations are open, when `now` lies before it, or while it is
  // younger than kRemeasureAge; otherwise the folder is measured again.
  const bool fresh = it != users_.end() && (it->second.usage.reserved != 0 || now < it->second.measured_at ||
                                            now - it->second.measured_at < kRemeasureAge);
  if (!fresh) {
    const std::uint64_t reserved = it == users_.end() ? 0 : it->second.usage.reserved;
    it = users_.insert_or_assign(user, Entry{{upload::folder_size(folder), reserved}, now}).first;
  }
  if (size > max_single) return std::unexpected(upload::QuotaError{upload::QuotaErrorKind::TooLarge, size, max_single});
  UploadUsage& usage = it->second.usage;
  // With quota 100, 70 used and 20 reserved, 10 remain, so a size of 15 is refused and the error
  // names 10. Use above the quota gives 0 instead of wrapping.
  const std::uint64_t remaining = sat_sub(quota, sat_add(usage.used, usage.reserved));
  if (remaining < size) return std::unexpected(upload::QuotaError{upload::QuotaErrorKind::OverQuota, size, remaining});
  usage.reserved += size;
  // shared_from_this needs the table to be held by a shared_ptr, as new_upload_reservations makes
  // it; the claim then keeps the table alive.
  return UploadReservation(shared_from_this(), user, size);
}

std::optional<UploadUsage> UploadReservations::usage(tavro_core::library::UserId user) const {
  std::lock_guard lock(mutex_);
  const auto it = users_.find(user);
  if (it == users_.end()) return std::nullopt;
  return it->second.usage;
}

void commit_upload(UploadReservation reservation, std::uint64_t added) {
  if (!reservation.owner_) return;
  {
    std::lock_guard lock(reservation.owner_->mutex_);
    const auto it = reservation.owner_->users_.find(reservation.user_);
    if (it != reservation.owner_->users_.end()) it->second.usage.used = sat_add(it->second.usage.used, added);
  }
  release_upload_bytes(reservation);
}

void release_upload_bytes(UploadReservation& reservation) {
  // Taking the owner out makes a second release do nothing, as when the destructor follows a
  // commit. The local copy also keeps the mutex alive until the lock is gone.
  const auto owner = std::move(reservation.owner_);
  if (!owner) return;
  std::lock_guard lock(owner->mutex_);
  const auto it = owner->users_.find(reservation.user_);
  if (it != owner->users_.end()) it->second.usage.reserved = sat_sub(it->second.usage.reserved, reservation.bytes_);
}

}  // namespace tavro::server::registry
