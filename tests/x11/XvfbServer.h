#pragma once
// Starts a private Xvfb server for one test (a free display number chosen by Xvfb itself through
// -displayfd, or one given), points DISPLAY at it, and kills it by its process id when destroyed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace td::test {

class XvfbServer {
 public:
  explicit XvfbServer(int width = 640, int height = 480, std::vector<std::string> extraArgs = {})
      : XvfbServer(-1, width, height, std::move(extraArgs)) {}

  // On display :number (which must be free: see freeNumber), as a display that comes back under
  // the same name does. Throws when Xvfb cannot start there.
  static std::unique_ptr<XvfbServer> onNumber(int number, int width = 640, int height = 480) {
    return std::unique_ptr<XvfbServer>(new XvfbServer(number, width, height, {}));
  }

  // A display number in [from, to) with neither a server nor a lock file, tried from a place that
  // differs between processes (so that concurrent runs pick different ones); -1 if none is free.
  // Xvfb -displayfd picks the lowest free numbers, far below the ranges the tests give here.
  static int freeNumber(int from, int to) {
    const int span = to - from;
    for (int i = 0; i < span; ++i) {
      const int n = from + (int(getpid()) + i) % span;
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      if (access(lock.c_str(), F_OK) != 0 && access(socket.c_str(), F_OK) != 0) return n;
    }
    return -1;
  }

  ~XvfbServer() { stop(); }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  const std::string& name() const { return name_; }

  // Stops the server's process (SIGSTOP): it accepts nothing and answers nothing until it ends.
  void freeze() {
    if (pid_ > 0) kill(pid_, SIGSTOP);
  }

  // Ends the server at once, as a crash does: its clients' connections break, and its lock file
  // stays behind (a new server on the number takes it over).
  void crash() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  XvfbServer(int displayNumber, int width, int height, std::vector<std::string> extraArgs) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::string fd = std::to_string(fds[1]);
    pid_ = fork();
    if (pid_ == 0) {
      fcntl(fds[1], F_SETFD, 0);  // keep the write end open in Xvfb
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 1);
      dup2(devnull, 2);
      setpgid(0, 0);
      std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-noreset", "-br", "-nolisten", "tcp", "-screen", "0", screen};
      if (displayNumber >= 0) args.insert(args.begin() + 1, ":" + std::to_string(displayNumber));
      args.insert(args.end(), extraArgs.begin(), extraArgs.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("Xvfb", argv.data());
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 10000) > 0) {
      char c;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (number.empty()) {
      stop();
      throw std::runtime_error("Xvfb did not start");
    }
    name_ = ":" + number;
    setenv("DISPLAY", name_.c_str(), 1);
  }

 public:

  // Ends the server (as a crash or shutdown would, for the clients).
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      usleep(20000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace td::test
