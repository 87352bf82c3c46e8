#pragma once
// Runs the real build/bin/tdhost as a child process for integration tests: collects its standard
// error, waits for a line, and stops it (SIGTERM, then SIGKILL) by its process id.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nettest {

class HostProcess {
 public:
  explicit HostProcess(const std::vector<std::string>& args) {
    const char* bin = std::getenv("TDHOST");
    std::string path = bin ? bin : "build/bin/tdhost";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("TD_EXIT_WITH_PARENT=", 0) != 0) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    argv.push_back(path.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(err[1], 2);  // the copy on 2 survives exec
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(err[1]);
    reader_ = std::thread([this, fd = err[0]] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(m_);
        output_.append(buf, std::size_t(n));
        cv_.notify_all();
      }
      ::close(fd);
      std::lock_guard<std::mutex> lock(m_);
      eof_ = true;
      cv_.notify_all();
    });
  }

  ~HostProcess() {
    stop();
    if (reader_.joinable()) reader_.join();
  }

  pid_t pid() const { return pid_; }

  // True once standard error contains text (within the limit).
  bool waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, limit, [&] { return output_.find(text) != std::string::npos || eof_; }) &&
           output_.find(text) != std::string::npos;
  }

  std::string output() {
    std::lock_guard<std::mutex> lock(m_);
    return output_;
  }

  // The exit status once the process has ended on its own (within the limit).
  std::optional<int> exitStatus(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!exited_ && std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        status_ = status;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!exited_ || !WIFEXITED(status_)) return std::nullopt;
    // What it printed last may still be in the pipe: let the reader take it in.
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_for(lock, std::chrono::seconds(2), [&] { return eof_; });
    return WEXITSTATUS(status_);
  }

  void stop() {
    if (pid_ <= 0 || exited_) return;
    ::kill(pid_, SIGTERM);
    if (!exitStatus(std::chrono::seconds(5)) && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      exited_ = true;
    }
  }

  // Open descriptors and threads of the running process.
  std::size_t descriptorCount() const { return countEntries("/proc/" + std::to_string(pid_) + "/fd"); }
  std::size_t threadCount() const { return countEntries("/proc/" + std::to_string(pid_) + "/task"); }

 private:
  static std::size_t countEntries(const std::string& dir) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
      ++n;
    return n;
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string output_;
  bool eof_ = false;
};

}  // namespace nettest
