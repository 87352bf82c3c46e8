/*
 * Counts connections in total, per address and per pool, and decides whether one more fits. open()
 * picks a pool that the caller must keep and hand back to admit() and close(), because the address
 * may have become known in the meantime and the counters would no longer match. The caller passes
 * the time in, so the class reads no clock.
 */
#include "Network/ConnectionBudget.h"

#include "Network/PeerUser.h"

namespace td {

namespace {
// Past this many remembered addresses, the forgotten ones are dropped on the next admission.
constexpr std::size_t kPruneAbove = 64;
}  // namespace

ConnectionBudget::ConnectionBudget(Rules rules) : rules_(rules) {}

std::string_view ConnectionBudget::describe(Verdict verdict) {
  switch (verdict) {
    case Verdict::opened: return "opened";
    case Verdict::total: return "all places taken";
    case Verdict::address: return "all places of its address taken";
    case Verdict::pending: return "all places for connections not yet let in taken";
    case Verdict::pendingAddress: return "all places of its address for connections not yet let in taken";
    case Verdict::loopbackReserve: return "the remaining places are kept for this computer";
  }
  return "refused";
}

// With 60 s to remember, an address whose last admitted connection closed at 300 s is known until
// just before 360 s.
bool ConnectionBudget::known(const std::string& ip, Clock::time_point now) const {
  auto open = byAddress_.find(ip);
  if (open != byAddress_.end() && open->second.admitted > 0) return true;
  auto last = lastAdmitted_.find(ip);
  return last != lastAdmitted_.end() && now - last->second < rules_.rememberAdmitted;
}

void ConnectionBudget::remember(const std::string& ip, Clock::time_point now) {
  lastAdmitted_[ip] = now;
  if (lastAdmitted_.size() <= kPruneAbove) return;
  // Drops exactly the entries that known() would no longer accept. The map can stay above the
  // threshold while its entries are recent.
  for (auto it = lastAdmitted_.begin(); it != lastAdmitted_.end();)
    it = now - it->second >= rules_.rememberAdmitted ? lastAdmitted_.erase(it) : std::next(it);
}

// All caps are tested before any counter changes, so a refusal leaves no trace, not even an empty
// entry in byAddress_.
ConnectionBudget::Verdict ConnectionBudget::open(const std::string& ip, Clock::time_point now, Pool* pool) {
  const Pool mine = PeerUser::isLoopback(ip) ? Pool::loopback : known(ip, now) ? Pool::known : Pool::stranger;
  auto found = byAddress_.find(ip);
  const Counts counts = found == byAddress_.end() ? Counts{} : found->second;
  // With 128 places and 16 reserved, remote peers get 112. A reserve as large as the total gives 0
  // instead of wrapping around.
  const std::size_t remoteRoom = rules_.total > rules_.loopbackReserve ? rules_.total - rules_.loopbackReserve : 0;
  if (open_ >= rules_.total) return Verdict::total;
  if (counts.open >= rules_.perAddress) return Verdict::address;
  if (mine == Pool::stranger) {
    if (pendingStrangers_ >= rules_.pending) return Verdict::pending;
    if (counts.pendingStranger >= rules_.pendingPerAddress) return Verdict::pendingAddress;
  }
  if (mine != Pool::loopback && remote_ >= remoteRoom) return Verdict::loopbackReserve;
  Counts& entry = byAddress_[ip];
  ++entry.open;
  ++open_;
  if (mine != Pool::loopback) ++remote_;
  if (mine == Pool::stranger) {
    ++entry.pendingStranger;
    ++pendingStrangers_;
  }
  if (pool) *pool = mine;
  return Verdict::opened;
}

void ConnectionBudget::admit(const std::string& ip, Pool pool, Clock::time_point now) {
  auto it = byAddress_.find(ip);
  if (it == byAddress_.end()) return;
  ++it->second.admitted;
  // Only strangers were counted as pending, so for the other pools there is nothing to take back.
  if (pool == Pool::stranger && it->second.pendingStranger > 0) {
    --it->second.pendingStranger;
    --pendingStrangers_;
  }
  if (pool != Pool::loopback) remember(ip, now);
}

void ConnectionBudget::close(const std::string& ip, Pool pool, bool admitted, Clock::time_point now) {
  auto it = byAddress_.find(ip);
  if (it == byAddress_.end() || it->second.open == 0) return;
  Counts& counts = it->second;
  --counts.open;
  --open_;
  if (pool != Pool::loopback) --remote_;
  // An admitted stranger already left the pending count in admit(); only one that never passed its
  // check is taken off it here.
  if (admitted && counts.admitted > 0) {
    --counts.admitted;
    // The address stays known for a while after its last admitted connection.
    if (pool != Pool::loopback) remember(ip, now);
  } else if (pool == Pool::stranger && counts.pendingStranger > 0) {
    --counts.pendingStranger;
    --pendingStrangers_;
  }
  if (counts.open == 0) byAddress_.erase(it);
}

}  // namespace td
