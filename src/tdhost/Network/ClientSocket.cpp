#include "Network/ClientSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

namespace td {

namespace {
constexpr std::size_t kChunk = 16384;
}

ClientSocket::ClientSocket(int fd, std::string ip) : fd_(fd), ip_(std::move(ip)) {}

bool ClientSocket::readChunk() {
  {
    std::lock_guard<std::mutex> lock(fdLock_);
    if (closeRequested_) return false;
    ++readersInCall_;
  }
  std::size_t old = buffer_.size();
  buffer_.resize(old + kChunk);
  ssize_t n = ::recv(fd_, buffer_.data() + old, kChunk, 0);
  buffer_.resize(old + (n > 0 ? std::size_t(n) : 0));
  {
    std::lock_guard<std::mutex> lock(fdLock_);
    --readersInCall_;
    releaseDescriptorIfIdle();
  }
  return n > 0;
}

std::optional<std::string> ClientSocket::read(std::size_t exactly) {
  while (buffer_.size() < exactly) {
    if (!readChunk()) return std::nullopt;
  }
  std::string out = buffer_.substr(0, exactly);
  buffer_.erase(0, exactly);
  scanned_ = 0;
  return out;
}

std::optional<std::string> ClientSocket::read(std::string_view until, std::size_t max) {
  scanned_ = 0;
  for (;;) {
    // Resume the search where the last one stopped (minus a partial delimiter).
    std::size_t from = scanned_ >= until.size() ? scanned_ - until.size() + 1 : 0;
    std::size_t at = until.empty() ? 0 : buffer_.find(until, from);
    if (at != std::string::npos) {
      std::string out = buffer_.substr(0, at);
      buffer_.erase(0, at + until.size());
      scanned_ = 0;
      return out;
    }
    scanned_ = buffer_.size();
    if (buffer_.size() > max) return std::nullopt;
    if (!readChunk()) return std::nullopt;
  }
}

bool ClientSocket::write(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(writeLock_);
  if (isClosed_) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      // A stalled or broken stream cannot carry further messages: end the connection so that
      // its reader sees the end too, instead of leaving half a message on the wire.
      if (done > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) ::shutdown(fd_, SHUT_RDWR);
      return false;
    }
    done += std::size_t(n);
  }
  return true;
}

void ClientSocket::close() {
  std::lock_guard<std::mutex> lock(writeLock_);
  if (isClosed_) return;
  isClosed_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  std::lock_guard<std::mutex> fdLock(fdLock_);
  closeRequested_ = true;
  releaseDescriptorIfIdle();
}

void ClientSocket::releaseDescriptorIfIdle() {
  if (closeRequested_ && readersInCall_ == 0 && !descriptorReleased_) {
    descriptorReleased_ = true;
    ::close(fd_);
  }
}

std::string ClientSocket::ipString(const sockaddr_storage& address) {
  char text[46] = {0};
  if (address.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
  }
  std::string s(text);
  if (s.rfind("::ffff:", 0) == 0) s.erase(0, 7);
  return s;
}

}  // namespace td
