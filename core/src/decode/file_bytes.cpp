/*
 * Loops over pread until the buffer is full, since one call may return fewer bytes than asked.
 */
#include "decode/file_bytes.h"

#include <unistd.h>

#include <cerrno>

namespace tavro_core::decode {

int pread_exact(int fd, std::uint64_t pos, void* into, std::size_t n) {
  auto* bytes = static_cast<unsigned char*>(into);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, bytes + done, n - done, static_cast<off_t>(pos + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Bytes are still wanted here, so zero means the file has ended.
    if (got == 0) return -1;
    done += static_cast<std::size_t>(got);
  }
  return 0;
}

}  // namespace tavro_core::decode
