/*
 * Provides sinks over file descriptors: the standard streams are wrapped without ownership, while
 * any other name is opened for appending and closed when its last shared owner goes. Write loops
 * until the whole record is written, since write may accept fewer bytes than asked.
 */
#include "log/sink.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace qvmh::log {
namespace {

class FdSink final : public Sink {
 public:
  FdSink(int fd, bool owned, std::string name) : fd_(fd), owned_(owned), name_(std::move(name)) {}
  ~FdSink() override {
    if (owned_) {
      ::close(fd_);
    }
  }
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;

  // Retries after EINTR and continues short writes from where they stopped; any other error is
  // returned with the sink's name.
  errors::Status Write(std::string_view record) override {
    while (!record.empty()) {
      ssize_t n = ::write(fd_, record.data(), record.size());
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return errors::Fail(errors::FromErrno("write", name_, errno));
      }
      record.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
  bool owned_;
  std::string name_;
};

}  // namespace

errors::Result<std::shared_ptr<Sink>> OpenSink(const std::string& name) {
  if (name == "stdout") {
    return std::make_shared<FdSink>(STDOUT_FILENO, false, "/dev/stdout");
  }
  if (name == "stderr") {
    return std::make_shared<FdSink>(STDERR_FILENO, false, "/dev/stderr");
  }
  // O_APPEND puts every write at the file's end even with other appenders; O_CLOEXEC keeps the
  // descriptor out of exec'd children.
  int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return errors::Fail(errors::FromErrno("open", name, errno));
  }
  return std::make_shared<FdSink>(fd, true, name);
}

}  // namespace qvmh::log
