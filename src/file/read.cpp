/*
 * Reads a file through POSIX open and read in 64 KiB chunks. It stops at end of file, on a read
 * error, or when the size limit would be passed, and closes the descriptor after the loop on every
 * path.
 */
#include "file/read.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace qvmh::file {

errors::Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return errors::Fail(errors::FromErrno("open", path, errno));
  }
  std::string data;
  char buf[64 * 1024];
  errors::Result<std::string> result;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // The read was interrupted by a signal, so it is retried.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      result = errors::Fail(errors::FromErrno("read", path, errno));
      break;
    }
    if (n == 0) {
      result = std::move(data);
      break;
    }
    // Subtracting instead of adding cannot overflow even with the SIZE_MAX default, since
    // data.size() never exceeds max_bytes. Example: with a limit of 100, 90 bytes held and 20 just
    // read, 20 > 10 fails.
    if (static_cast<size_t>(n) > max_bytes - data.size()) {
      result = errors::Fail(errors::Error::New("read " + path + ": file is larger than " +
                                               std::to_string(max_bytes) + " bytes"));
      break;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return result;
}

}  // namespace qvmh::file
