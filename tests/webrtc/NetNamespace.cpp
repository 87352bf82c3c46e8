/*
 * A static initializer replaces the process with the same program run under `unshare --net`; that
 * second run finds an environment marker, creates the links and stores whether this worked. The
 * query for tests returns the stored result, and both go through one function-local static, so the
 * work happens once per process. Without root, or when the exec fails, the program carries on in
 * its original network and the result stays false.
 */
#include "NetNamespace.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace td::rtc::test {

namespace {

// Tells the second run that it is already inside; without it the program would re-execute itself
// forever.
constexpr const char* kMarker = "TD_RTC_TEST_NETNS";

bool setUpLinks() {
  std::string pid = std::to_string(getpid());
  // Linux allows 15 characters in an interface name: 6 plus a pid of up to 7 digits makes 13.
  std::string a = "tdrtcA" + pid, b = "tdrtcB" + pid;
  std::string cmd = "ip link set lo up && ip link add " + a + " type veth peer name " + b + " && ip addr add 100.100.0.1/24 dev " +
                    a + " && ip addr add 100.100.0.2/24 dev " + b + " && ip link set " + a + " up && ip link set " + b + " up";
  return std::system(cmd.c_str()) == 0;
}

struct Reexec {
  bool ready = false;
  Reexec() {
    if (const char* marker = std::getenv(kMarker)) {
      // The namespace is private to this process and vanishes with it, links included.
      ready = std::string(marker) == "1" && setUpLinks();
      if (!ready) std::fprintf(stderr, "could not set up the private network\n");
      return;
    }
    if (geteuid() != 0) {
      std::fprintf(stderr, "not root: WebRTC tests need a private network namespace and will skip\n");
      return;
    }
    // Arguments are separated by NUL here, so ones that are empty or contain spaces survive the
    // split.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (size_t start = 0; start < all.size();) {
      size_t end = all.find('\0', start);
      if (end == std::string::npos) end = all.size();
      args.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return;
    self[n] = 0;
    std::vector<char*> argv{const_cast<char*>("unshare"), const_cast<char*>("--net"), const_cast<char*>("--"), self};
    for (size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
    argv.push_back(nullptr);
    setenv(kMarker, "1", 1);
    execvp("unshare", argv.data());
    // Reached only when execvp failed.
    unsetenv(kMarker);
    std::perror("unshare");
  }
};

Reexec& reexec() {
  static Reexec r;
  return r;
}

// Runs before main(), so that gtest starts only inside the namespace.
[[maybe_unused]] const bool kStarted = reexec().ready;

}  // namespace

bool inPrivateNetwork() { return reexec().ready; }

}  // namespace td::rtc::test
