#pragma once
// Runs the test program inside a private network namespace: before main() the program re-executes
// itself under `unshare --net`, then brings up lo and a veth pair whose two ends (both inside the
// namespace) carry 100.100.0.1/24 and 100.100.0.2/24. ICE then sees only these addresses and no
// packet reaches the machine's real interfaces. Needs root (CI runs as root); without it the
// WebRTC tests skip.
namespace td::rtc::test {

// True when the process runs in the namespace it made and the veth pair is up.
bool inPrivateNetwork();

}  // namespace td::rtc::test
