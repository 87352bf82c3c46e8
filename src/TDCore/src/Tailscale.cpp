/*
 * Runs the tailscale command-line tool and turns its output into machines, owners, addresses and
 * network paths. A lookup goes through Client::run, which finds the tool, waits for a free place,
 * spawns the child, drains its pipes under one deadline and turns a bad ending into a Failure.
 * Separate readers then parse the text, so they need no running tool. The client's slotMutex_
 * guards both the count of running children and the set of their process ids, which lets
 * killRunning end them from another thread.
 */
#include "TDCore/Tailscale.h"

#include "PlatformWords.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <system_error>

extern char** environ;

namespace td::Tailscale {

using Json = nlohmann::ordered_json;  // keeps the tool's own key order (peers are walked in it)

// ---------------------------------------------------------------------------------------------
// Errors

Failure Failure::notInstalled() {
  const char* text = "the tailscale CLI was not found (install Tailscale, or enable its CLI)";
  return Failure(Kind::notInstalled, text, text);
}

Failure Failure::command(const std::string& message) { return Failure(Kind::command, message, message); }

// The first text carries the tool's own complaint; the second leaves it out.
Failure Failure::commandFailed(const std::string& summary, const std::string& complaint) {
  return Failure(Kind::command, summary + ": " + complaint, summary);
}

namespace {

// ---------------------------------------------------------------------------------------------
// Text helpers

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is malformed.
size_t decodeUtf8(std::string_view s, size_t i, char32_t& cp) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  // The smallest code point that needs this many bytes. It exposes overlong forms: C0 80 decodes
  // to 0, which is below 0x80, and is refused at the end.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Besides overlong forms, this refuses values past the Unicode range and the surrogates, which
  // UTF-8 may not carry.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// The text split into code points with their byte offsets; nullopt when it is not valid UTF-8.
struct CodePoint {
  char32_t cp;
  // Byte positions in the source text, so that callers can cut the original bytes without encoding
  // again.
  size_t offset, length;
};
std::optional<std::vector<CodePoint>> codePoints(std::string_view s) {
  std::vector<CodePoint> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decodeUtf8(s, i, cp);
    if (n == 0) return std::nullopt;
    out.push_back({cp, i, n});
    i += n;
  }
  return out;
}

bool isLineEnd(char32_t c) {
  // CR and LF count separately, so CR LF gives an empty line between them, which readIPv4 passes
  // over.
  return c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isWhiteSpaceOrLineEnd(char32_t c) {
  return c == U' ' || c == U'\t' || isLineEnd(c) || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// UTF-8 text trimmed of white space and line ends at both ends; "" when not valid UTF-8.
std::string trimmedUtf8(std::string_view s) {
  auto cps = codePoints(s);
  if (!cps || cps->empty()) return {};
  size_t first = 0, last = cps->size();
  while (first < last && isWhiteSpaceOrLineEnd((*cps)[first].cp)) ++first;
  while (last > first && isWhiteSpaceOrLineEnd((*cps)[last - 1].cp)) --last;
  if (first == last) return {};
  size_t begin = (*cps)[first].offset;
  size_t end = (*cps)[last - 1].offset + (*cps)[last - 1].length;
  return std::string(s.substr(begin, end - begin));
}

std::string trimmedDots(std::string s) {
  // Drops the root dot of a full DNS name: "box.example." becomes "box.example". Inner dots stay,
  // and a text of dots alone gives "".
  size_t b = s.find_first_not_of('.');
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of('.');
  return s.substr(b, e - b + 1);
}

// ---------------------------------------------------------------------------------------------
// JSON helpers: a missing key or a value of another type counts as absent.

const Json* member(const Json& object, const char* key) {
  // The pointer leads into the given object and is valid only while that object lives unchanged. A
  // key holding null is still found; the typed helpers below then turn it away.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const Json* objectAt(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v && v->is_object() ? v : nullptr;
}

std::string textAt(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<std::string> optionalTextAt(const Json& object, const char* key) {
  // Unlike textAt, this tells an empty text from an absent one, so a fallback applies only to the
  // latter.
  const Json* v = member(object, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// "TailscaleIPs": an array of texts, or absent when it is anything else.
std::optional<std::vector<std::string>> addressesAt(const Json& node) {
  const Json* v = member(node, "TailscaleIPs");
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *v) {
    // One item of another type discards the whole list, and machineFrom then leaves the node out.
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The node's "UserID" as the key of the root's "User" object: numbers as decimal text,
// texts unchanged, absent as "".
std::string userKey(const Json& node) {
  const Json* v = member(node, "UserID");
  if (!v || v->is_null()) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_integer() || v->is_number_unsigned()) return v->dump();
  if (v->is_number_float()) {
    double d = v->get<double>();
    // A whole float such as 12345.0 becomes "12345", matching an integer key. The bound lies below
    // 2^53, up to which a double holds whole numbers exactly, and keeps the cast in range.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15) return std::to_string(int64_t(d));
    return v->dump();
  }
  if (v->is_boolean()) return v->get<bool>() ? "1" : "0";
  return v->dump();
}

std::string loginOf(const Json& root, const Json& node) {
  // Two steps: a node with UserID 42 leads to the entry "42" under "User", whose LoginName is the
  // answer. A gap on the way gives "".
  const Json* users = objectAt(root, "User");
  if (!users) return {};
  const Json* profile = objectAt(*users, userKey(node).c_str());
  return profile ? textAt(*profile, "LoginName") : std::string();
}

// The computer's own name, for a status without a host name.
std::string computerName() {
  // Zero-filled and offered one byte short, so the name ends in a zero even if it was cut.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0') return buf;
  return std::string(PlatformWords::machineFallbackName());
}

bool isExecutableFile(const std::string& path) {
  struct stat st{};
  // The regular-file test matters because directories usually carry the execute bit too.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// ---------------------------------------------------------------------------------------------
// Child process

// A file descriptor, closed with the object.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    // Setting -1 afterwards makes a second reset, or the destructor after an early one, do
    // nothing.
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  Fd read, write;
  Pipe() {
    int fds[2];
    // Close-on-exec keeps these ends out of children spawned by other threads at the same time. A
    // stray copy of a write end would hold back the end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    read.fd = fds[0];
    write.fd = fds[1];
  }
};

// Why collecting ended. Only exited means the child finished by itself; the other three lead to a
// kill of its group.
enum class Ending { exited, timedOut, tooMuchOutput, stopped };

struct Output {
  std::string out, err;
  // The raw waitpid status, to be taken apart with WIFEXITED and WEXITSTATUS.
  int status = 0;
  Ending ending = Ending::exited;
};

// The children of one client that are not reaped yet, so that they can be killed from outside.
struct Registry {
  // Both refer to members of the client, which must outlive the child.
  std::mutex& mutex;
  std::set<int>& pids;
};

// A started child in a process group of its own, listed in the registry until it is reaped. Until
// then kill() ends the whole group (the tool and anything it started); the destructor kills and
// reaps a child still running.
class Child {
 public:
  Child(pid_t pid, Registry registry) : pid_(pid), registry_(registry) {
    std::lock_guard<std::mutex> lock(registry_.mutex);
    registry_.pids.insert(pid);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      kill();
      reap();
    }
  }
  void kill() {
    // The negative id addresses the process group. That works because the child was spawned as
    // leader of its own group, whose id equals its pid.
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
  }
  // Waits for the child to exit and gives its status.
  int reap() {
    {
      // Off the list first: once reaped, its id may belong to another process.
      std::lock_guard<std::mutex> lock(registry_.mutex);
      registry_.pids.erase(pid_);
    }
    int status = 0;
    // A signal handler can interrupt the wait, which is then simply repeated.
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) {
        status = 0;
        break;
      }
    }
    // Marks the child as reaped, so neither kill() nor the destructor signals an id that may have
    // been reused.
    pid_ = -1;
    return status;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
  Registry registry_;
};

// Runs the program with both output pipes drained together (so that a child that fills one pipe
// while the other is still open can always finish), within the deadline and the output limit,
// and until stop is requested: whichever comes first kills the child's process group.
Output spawnAndCollect(const std::string& path, const std::vector<std::string>& args,
                       std::chrono::steady_clock::time_point deadline, size_t maxOutput, std::stop_token stop,
                       Registry registry) {
  Pipe out, err;
  // Lets a stop request interrupt poll(). Non-blocking, so the write in the stop callback cannot
  // hang the requesting thread.
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With empty input the tool cannot sit waiting for someone to type.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies at 1 and 2 lose the close-on-exec flag and survive into the tool, while the
  // original pipe ends close there.
  posix_spawn_file_actions_adddup2(&actions, out.write.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write.fd, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 asks for a new group named after the child's own pid, which Child::kill relies on.
  posix_spawnattr_setpgroup(&attributes, 0);

  std::vector<std::string> argvText;
  argvText.reserve(args.size() + 1);
  argvText.push_back(path);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argvText is complete, since adding strings later could move them.
  // posix_spawn needs the closing null.
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns its error code instead of setting errno.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), path);
  // Owned from here on, so an exception further down still kills and reaps the child.
  Child child(pid, registry);
  // The parent's write ends must go, or the pipes would stay open after the child's exit and the
  // reads would never meet the end of file.
  out.write.reset();
  err.write.reset();
  Fd exited(int(::syscall(SYS_pidfd_open, pid, 0)));  // readable once the child has exited

  // Runs on the thread that requests the stop, or right here if that already happened. Declared
  // after wake, it is destroyed first, so the descriptor is still open whenever it runs.
  std::stop_callback onStop(stop, [fd = wake.fd] {
    uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
  });

  Output result;
  std::array<pollfd, 4> fds{pollfd{out.read.fd, POLLIN, 0}, pollfd{err.read.fd, POLLIN, 0},
                            pollfd{wake.fd, POLLIN, 0}, pollfd{exited.fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  char buf[65536];
  int open = 2;
  bool childDone = exited.fd < 0;  // without a pidfd, the pipes' end stands for the child's
  // Needs both pipes ended and the child gone. A tool that closes its output early is still waited
  // for under the deadline instead of in an unbounded waitpid.
  while (open > 0 || !childDone) {
    if (stop.stop_requested()) {
      result.ending = Ending::stopped;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.ending = Ending::timedOut;
      break;
    }
    // The cast above rounds down, so 1 ms is added to avoid waking early: 2.7 ms left gives 2 and
    // waits 3. The cap of a minute keeps the value within int; a longer wait just goes round the
    // loop again.
    int n = ::poll(fds.data(), fds.size(), int(std::min<int64_t>(left.count() + 1, 60'000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (fds[3].fd >= 0 && fds[3].revents) {
      childDone = true;
      // poll() skips negative descriptors. Left in place, the pidfd would stay readable and the
      // loop would spin until the pipes end.
      fds[3].fd = -1;
    }
    for (size_t i = 0; i < 2; ++i) {
      // Any event leads to a read, as a hang-up may come without POLLIN and only the read shows
      // the end of file.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // One byte past the limit is enough to prove an overflow. With a limit of 10 and 8 bytes
      // held, up to 3 are read, and a total of 11 ends the loop below. Both streams share the
      // limit.
      size_t room = maxOutput + 1 - (result.out.size() + result.err.size());
      ssize_t got = ::read(fds[i].fd, buf, std::min(sizeof buf, room));
      if (got > 0) {
        sinks[i]->append(buf, size_t(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;  // end of file (or a broken pipe): stop watching it
        --open;
      }
    }
    if (result.out.size() + result.err.size() > maxOutput) {
      result.ending = Ending::tooMuchOutput;
      break;
    }
  }
  // The kill must come before reap(), which would otherwise block until the unfinished tool ends
  // by itself.
  if (result.ending != Ending::exited) child.kill();
  result.status = child.reap();
  return result;
}

// The tool's JSON output of `tailscale ARGS`, which must be an object.
Json parsedObject(std::string_view output, const std::vector<std::string>& args) {
  // Malformed text leaves as the JSON library's own parse exception, while valid JSON that is not
  // an object becomes a Failure.
  Json root = Json::parse(output);
  if (!root.is_object()) throw Failure::command("tailscale " + joined(args) + " returned unexpected JSON");
  return root;
}

const std::vector<std::string> kStatusArgs{"status", "--json"};

std::optional<Machine> machineFrom(const Json& root, const Json& node, bool isSelf) {
  auto ips = addressesAt(node);
  // A node without an address is left out of the list, as the first address serves as its ip.
  if (!ips || ips->empty()) return std::nullopt;
  Machine m;
  m.ip = ips->front();
  m.owner = loginOf(root, node);
  // The address stands in when HostName is absent or not a text; an empty HostName is kept.
  m.name = optionalTextAt(node, "HostName").value_or(m.ip);
  m.dnsName = trimmedDots(textAt(node, "DNSName"));
  m.os = textAt(node, "OS");
  if (isSelf) {
    // This computer counts as online whatever its "Online" field says.
    m.online = true;
  } else {
    const Json* online = member(node, "Online");
    m.online = online && online->is_boolean() && online->get<bool>();
  }
  m.isSelf = isSelf;
  return m;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Client

const std::vector<std::string>& defaultLookupPaths() {
  // The order is a preference: cliPath() takes the first executable it meets.
  static const std::vector<std::string> paths{
      "/usr/local/bin/tailscale",
      "/opt/homebrew/bin/tailscale",
      "/Applications/Tailscale.app/Contents/MacOS/Tailscale",
      "/usr/bin/tailscale",  // where Linux packages put it
  };
  return paths;
}

Client::Client(std::vector<std::string> lookupPaths, Limits limits)
    : lookupPaths_(std::move(lookupPaths)), limits_(limits) {}

// One of the client's maxRunning places for a running child, held for the life of the object.
class Client::Slot {
 public:
  Slot(const Client& client, std::chrono::steady_clock::time_point deadline, std::stop_token stop,
       const std::vector<std::string>& args)
      : client_(client) {
    std::unique_lock<std::mutex> lock(client.slotMutex_);
    // Waits under the caller's deadline, so time spent queueing comes off the time left for the
    // tool. A false result means that the deadline passed or a stop was requested while no place
    // was free.
    bool free = client.slotFree_.wait_until(lock, stop, deadline,
                                            [&] { return client.running_ < client.limits_.maxRunning; });
    if (!free) {
      if (stop.stop_requested()) throw Failure::command("tailscale " + joined(args) + " was stopped");
      throw Failure::command("tailscale " + joined(args) + " did not start: too many tailscale lookups at once");
    }
    ++client.running_;
  }
  ~Slot() {
    {
      std::lock_guard<std::mutex> lock(client_.slotMutex_);
      --client_.running_;
    }
    // One place became free, so one waiter is enough. Notifying after the unlock lets it take the
    // mutex at once.
    client_.slotFree_.notify_one();
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  const Client& client_;
};

Client& Client::shared() {
  static Client client;
  return client;
}

std::optional<std::string> Client::cliPath() const {
  // The search happens once per client and its result is kept, even when nothing was found. A tool
  // installed later is seen only by a new client.
  std::call_once(found_, [this] {
    for (const auto& p : lookupPaths_) {
      if (isExecutableFile(p)) {
        cliPath_ = p;
        return;
      }
    }
  });
  return cliPath_;
}

namespace {
std::string inWords(std::chrono::milliseconds time) {
  // 1000 ms reads "1 second", 5000 ms "5 seconds" and 1500 ms "1500 ms".
  if (time.count() % 1000 == 0) {
    auto seconds = time.count() / 1000;
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
  }
  return std::to_string(time.count()) + " ms";
}

std::string bytesInWords(size_t bytes) {
  // Whole multiples of 1048576 are named in MB, so 2097152 reads "2 MB"; other sizes stay in
  // bytes.
  if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MB";
  return std::to_string(bytes) + " bytes";
}
}  // namespace

std::string Client::run(const std::vector<std::string>& args, std::stop_token stop) const {
  auto path = cliPath();
  if (!path) throw Failure::notInstalled();
  // One deadline covers both the wait for a place and the tool's run.
  const auto deadline = std::chrono::steady_clock::now() + limits_.timeout;
  // Held until run() returns or throws, by which time the child is reaped, so running_ does not
  // fall below the number of live children.
  Slot slot(*this, deadline, stop, args);
  // Sharing slotMutex_ cannot deadlock: Slot's constructor has released it by now, and it is not
  // held while the child runs.
  Output o = spawnAndCollect(*path, args, deadline, limits_.maxOutput, stop, Registry{slotMutex_, children_});
  const std::string command = "tailscale " + joined(args);
  switch (o.ending) {
    case Ending::timedOut: throw Failure::command(command + " did not answer within " + inWords(limits_.timeout));
    case Ending::tooMuchOutput: throw Failure::command(command + " printed more than " + bytesInWords(limits_.maxOutput));
    case Ending::stopped: throw Failure::command(command + " was stopped");
    case Ending::exited: break;
  }
  // Death by a signal counts as failure too, which is how a call ended by killRunning() reports
  // itself.
  if (!WIFEXITED(o.status) || WEXITSTATUS(o.status) != 0)
    throw Failure::commandFailed(command + " failed", trimmedUtf8(o.err));
  // A member of a local is not moved by a plain return, so the move saves copying the output.
  return std::move(o.out);
}

void Client::killRunning() const {
  // A child leaves this set under the same lock before it is reaped, so the ids signalled here
  // still belong to our children. Calls still waiting for a place are not affected.
  std::lock_guard<std::mutex> lock(slotMutex_);
  for (int pid : children_) ::kill(-pid, SIGKILL);
}

void Client::cert(const std::string& domain, const std::string& certFile, const std::string& keyFile) const {
  // The tool writes the two files itself; its output is dropped and failure arrives as an
  // exception.
  run({"cert", "--cert-file", certFile, "--key-file", keyFile, domain});
}

std::string Client::ipv4() const {
  if (auto ip = readIPv4(run({"ip", "-4"}))) return *ip;
  throw Failure::command("tailscale has no IPv4 address; is it connected?");
}

SelfInfo Client::selfInfo() const { return readSelfInfo(run(kStatusArgs)); }

WhoIs Client::whois(const std::string& ip) const { return readWhoIs(run({"whois", "--json", ip}), ip); }

std::optional<Path> Client::pathTo(const std::string& ip, std::stop_token stop) const {
  // An empty result covers a failed or stopped command, unreadable JSON and a status without
  // peers, so callers need not handle exceptions.
  try {
    return readPath(run(kStatusArgs, stop), ip);
  } catch (...) {
    return std::nullopt;
  }
}

std::vector<Machine> Client::machines(std::string* magicDNSSuffix) const {
  return readMachines(run(kStatusArgs), magicDNSSuffix);
}

// ---------------------------------------------------------------------------------------------
// Readers of the tool's output

std::optional<std::string> readIPv4(std::string_view out) {
  auto cps = codePoints(out);
  if (!cps) return std::nullopt;
  // The first non-empty line, as printed.
  size_t start = 0;
  for (const auto& c : *cps) {
    if (isLineEnd(c.cp)) {
      if (c.offset > start) return std::string(out.substr(start, c.offset - start));
      start = c.offset + c.length;
    }
  }
  // The last line may lack a line end.
  if (out.size() > start) return std::string(out.substr(start));
  return std::nullopt;
}

SelfInfo readSelfInfo(std::string_view statusJson) {
  Json root = parsedObject(statusJson, kStatusArgs);
  const Json* self = objectAt(root, "Self");
  if (!self) throw Failure::command("tailscale status has no Self");
  SelfInfo info;
  // Without this test, an absent UserID would be looked up under an empty key.
  if (member(*self, "UserID")) info.ownerLogin = loginOf(root, *self);
  info.dnsName = trimmedDots(textAt(*self, "DNSName"));
  info.hostName = optionalTextAt(*self, "HostName").value_or(computerName());
  return info;
}

WhoIs readWhoIs(std::string_view whoisJson, const std::string& ip) {
  Json root = parsedObject(whoisJson, {"whois", "--json", ip});
  WhoIs w;
  if (const Json* profile = objectAt(root, "UserProfile")) {
    w.login = textAt(*profile, "LoginName");
    w.displayName = textAt(*profile, "DisplayName");
  }
  const Json* node = objectAt(root, "Node");
  std::optional<std::string> name;
  if (node) {
    // ComputedName is preferred, then Name, and the queried address stands in when neither is a
    // text.
    name = optionalTextAt(*node, "ComputedName");
    if (!name) name = optionalTextAt(*node, "Name");
  }
  w.node = name.value_or(ip);
  return w;
}

std::optional<Path> readPath(std::string_view statusJson, const std::string& ip) {
  Json root = parsedObject(statusJson, kStatusArgs);
  const Json* peers = objectAt(root, "Peer");
  // No peer list means the path is unknown, unlike the end of the function, where the list exists
  // but no peer owns the address.
  if (!peers) return std::nullopt;
  for (const auto& [key, peer] : peers->items()) {
    if (!peer.is_object()) continue;
    auto ips = addressesAt(peer);
    if (!ips) continue;
    bool owns = false;
    for (const auto& a : *ips) owns = owns || a == ip;
    if (!owns) continue;
    // The order decides: a current address means a direct path even if a relay is also named, then
    // a peer relay, then a DERP relay. A peer with none of them is reported as plainly relayed.
    if (auto cur = textAt(peer, "CurAddr"); !cur.empty()) return Path{true, "direct " + cur};
    if (auto relay = textAt(peer, "PeerRelay"); !relay.empty()) return Path{false, "peer relay " + relay};
    if (auto derp = textAt(peer, "Relay"); !derp.empty()) return Path{false, "DERP relay " + derp};
    return Path{false, "relayed"};
  }
  // An address that belongs to no listed peer is taken as this computer's own.
  return Path{true, "local"};
}

std::vector<Machine> readMachines(std::string_view statusJson, std::string* magicDNSSuffix) {
  Json root = parsedObject(statusJson, kStatusArgs);
  std::vector<Machine> list;
  // This computer comes first, then the peers in the order the tool printed them, which
  // ordered_json preserves.
  if (const Json* self = objectAt(root, "Self")) {
    if (auto m = machineFrom(root, *self, true)) list.push_back(std::move(*m));
  }
  if (const Json* peers = objectAt(root, "Peer")) {
    for (const auto& [key, peer] : peers->items()) {
      if (!peer.is_object()) continue;
      if (auto m = machineFrom(root, peer, false)) list.push_back(std::move(*m));
    }
  }
  // Set to "" when the status has no suffix; left untouched if parsing threw earlier.
  if (magicDNSSuffix) *magicDNSSuffix = trimmedDots(textAt(root, "MagicDNSSuffix"));
  return list;
}

// ---------------------------------------------------------------------------------------------
// Free functions on the process-wide client

std::string run(const std::vector<std::string>& args) { return Client::shared().run(args); }
std::string ipv4() { return Client::shared().ipv4(); }
SelfInfo selfInfo() { return Client::shared().selfInfo(); }
WhoIs whois(const std::string& ip) { return Client::shared().whois(ip); }
std::optional<Path> pathTo(const std::string& ip, std::stop_token stop) { return Client::shared().pathTo(ip, stop); }
std::vector<Machine> machines(std::string* magicDNSSuffix) { return Client::shared().machines(magicDNSSuffix); }
std::optional<std::string> cliPath() { return Client::shared().cliPath(); }

namespace {
// A whole decimal integer with an optional sign; nullopt for anything else (or on overflow).
std::optional<int64_t> wholeInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // The negative side reaches one further, to 2^63.
    const uint64_t limit = uint64_t(INT64_MAX) + (negative ? 1 : 0);
    const uint64_t digit = uint64_t(c - '0');
    // Tests v * 10 + digit against the limit without computing it, as that could overflow. At v =
    // 922337203685477580 a final 7 still fits a positive number, while 8 lowers the quotient to
    // ...579 and is refused.
    if (v > (limit - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  // Negated while unsigned, because the smallest int64_t has no positive counterpart to negate.
  return negative ? int64_t(0 - v) : int64_t(v);
}
}  // namespace

bool isTailnetAddress(std::string_view ip) {
  static constexpr std::string_view v6Prefix = "fd7a:115c:a1e0:";
  if (ip.size() >= v6Prefix.size()) {
    bool same = true;
    for (size_t i = 0; i < v6Prefix.size() && same; ++i) {
      char c = ip[i];
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      same = c == v6Prefix[i];
    }
    if (same) return true;
  }
  std::vector<int64_t> numbers;
  size_t start = 0;
  while (start <= ip.size()) {
    size_t dot = ip.find('.', start);
    if (dot == std::string_view::npos) dot = ip.size();
    std::string_view piece = ip.substr(start, dot - start);
    if (!piece.empty()) {
      if (auto n = wholeInteger(piece)) numbers.push_back(*n);
    }
    start = dot + 1;
  }
  return numbers.size() == 4 && numbers[0] == 100 && numbers[1] >= 64 && numbers[1] <= 127;
}

}  // namespace td::Tailscale
