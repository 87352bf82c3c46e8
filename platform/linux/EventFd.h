#pragma once
// An eventfd(2) counter that one thread rings to wake another out of poll(2); closed with the
// object.
//
// Threading: ring() from any thread; drain() and fd() on the waiting thread.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace td::platform {

class EventFd {
 public:
  EventFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~EventFd() {
    if (fd_ >= 0) close(fd_);
  }
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void ring() {
    uint64_t one = 1;
    if (fd_ >= 0) [[maybe_unused]] auto written = write(fd_, &one, sizeof one);
  }
  void drain() {
    uint64_t count = 0;
    if (fd_ >= 0) [[maybe_unused]] auto got = read(fd_, &count, sizeof count);
  }

 private:
  int fd_;
};

}  // namespace td::platform
