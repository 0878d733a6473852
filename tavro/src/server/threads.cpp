/*
 * Starts and stops background threads through handles that own them, and opens the database for
 * such threads. One handle stops its thread by raising a shared flag, the other by sending a
 * message; both then join, so stop() waits until the body has returned. Assigning over a handle
 * stops the thread it held first.
 */
#include "server/threads.h"

#include <system_error>
#include <utility>

namespace tavro::server {

namespace library = tavro_core::library;

std::expected<StoppableThread, std::string> StoppableThread::start(std::string name,
                                                                   std::function<void(StopFlag)> body) {
  StoppableThread handle;
  // Handle and thread share the flag, so it stays valid for the thread even when the handle is
  // moved.
  handle.stop_ = std::make_shared<std::atomic<bool>>(false);
  auto thread = tavro_core::base::NamedThread::start(std::move(name), [flag = handle.stop_, body = std::move(body)] {
    body(flag);
  });
  if (!thread) return std::unexpected(thread.error());
  handle.thread_ = std::move(*thread);
  return handle;
}

StoppableThread& StoppableThread::operator=(StoppableThread&& other) noexcept {
  if (this != &other) {
    // The old thread must end before its flag is replaced, or nothing could tell it to stop any
    // more.
    stop();
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void StoppableThread::stop() {
  // A default or moved-from handle has no flag. Where there is one, it must be raised before the
  // join, which would otherwise wait for a body that was never told to end.
  if (stop_) stop_->store(true);
  thread_.join();
}

std::expected<BackupThread, std::string> BackupThread::start(
    std::function<void(tavro_core::base::Receiver<BackupStop>)> body) {
  auto [tx, rx] = tavro_core::base::channel<BackupStop>();
  // The receiver moves into the thread; std::function needs a copyable
  // callable, so it travels in a shared holder.
  auto holder = std::make_shared<tavro_core::base::Receiver<BackupStop>>(std::move(rx));
  auto thread = tavro_core::base::NamedThread::start("tavro-backup", [holder, body = std::move(body)] {
    body(std::move(*holder));
  });
  if (!thread) return std::unexpected(thread.error());
  BackupThread handle;
  handle.tx_ = std::move(tx);
  handle.thread_ = std::move(*thread);
  return handle;
}

BackupThread& BackupThread::operator=(BackupThread&& other) noexcept {
  if (this != &other) {
    stop();
    tx_ = std::move(other.tx_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void BackupThread::stop() {
  if (tx_) (void)tx_->send(BackupStop{});  // a thread that already ended has no receiver: nothing to stop
  thread_.join();
  // With the sender gone, a later stop(), such as the destructor's, sends nothing.
  tx_.reset();
}

std::expected<library::LibraryDb, library::DbError> open_existing_db(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // Covers a failed status call as well as one that reports "not found" without an error. A
  // missing path is thus turned away before the connection is opened.
  if (ec || !std::filesystem::exists(status)) {
    return std::unexpected(
        library::DbError::io(path, ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  auto conn = library::sql::Connection::open(path);
  if (!conn) return std::unexpected(conn.error());
  return library::setup_connection(std::move(*conn));
}

}  // namespace tavro::server
