#include "Network/ConnectionLimits.h"

#include <memory>

namespace td {

ConnectionLimits::ConnectionLimits(std::size_t total, std::size_t perAddress) : total_(total), perAddress_(perAddress) {}

std::function<void()> ConnectionLimits::open(const std::string& ip) {
  std::lock_guard<std::mutex> guard(lock_);
  std::size_t& mine = byAddress_[ip];
  if (open_ >= total_ || mine >= perAddress_) {
    if (mine == 0) byAddress_.erase(ip);
    return {};
  }
  ++open_;
  ++mine;
  return [self = shared_from_this(), ip] {
    std::lock_guard<std::mutex> guard(self->lock_);
    --self->open_;
    auto it = self->byAddress_.find(ip);
    if (it != self->byAddress_.end() && --it->second == 0) self->byAddress_.erase(it);
  };
}

std::size_t ConnectionLimits::openCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return open_;
}

}  // namespace td
