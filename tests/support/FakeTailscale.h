#pragma once
// A private data directory for the fake `tailscale` tool of tests/fixtures/tailscale: the tool is
// linked into the directory as "tailscale" and answers from the files written here. Removed with
// the object.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace td::test {

class FakeTailscale {
 public:
  FakeTailscale() {
    std::string pattern = (std::filesystem::temp_directory_path() / "td-fake-tailscale-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    std::filesystem::create_symlink(fixtureDir() / "tailscale", dir_ / "tailscale");
  }
  ~FakeTailscale() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakeTailscale(const FakeTailscale&) = delete;
  FakeTailscale& operator=(const FakeTailscale&) = delete;

  static std::filesystem::path fixtureDir() {
    const char* root = std::getenv("TD_SOURCE_DIR");
    return std::filesystem::path(root ? root : ".") / "tests" / "fixtures" / "tailscale";
  }
  static std::string fixture(const std::string& name) {
    std::ifstream in(fixtureDir() / name, std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture " + name);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  const std::filesystem::path& dir() const { return dir_; }
  std::string tool() const { return (dir_ / "tailscale").string(); }

  // What `tailscale ARGS` (ARGS joined with spaces) prints and how it exits.
  void answer(const std::string& args, const std::string& out, int exitStatus = 0, const std::string& err = "") {
    std::string name = key(args);
    write(name + ".out", out);
    write(name + ".exit", std::to_string(exitStatus));
    if (!err.empty()) write(name + ".err", err);
    else std::filesystem::remove(dir_ / (name + ".err"));
    std::filesystem::remove(dir_ / (name + ".repeat"));
  }
  // `tailscale ARGS` prints `err` on standard error only and exits with `exitStatus`.
  void refuse(const std::string& args, int exitStatus, const std::string& err) {
    std::string name = key(args);
    std::filesystem::remove(dir_ / (name + ".out"));
    write(name + ".exit", std::to_string(exitStatus));
    write(name + ".err", err);
  }
  // `tailscale ARGS` waits this many seconds before it answers (0: answers at once).
  void delay(const std::string& args, double seconds) {
    if (seconds > 0) write(key(args) + ".sleep", std::to_string(seconds));
    else std::filesystem::remove(dir_ / (key(args) + ".sleep"));
  }
  // `tailscale ARGS` prints `chunk` `times` times over and exits with 0.
  void answerRepeated(const std::string& args, const std::string& chunk, int times) {
    answer(args, chunk);
    write(key(args) + ".repeat", std::to_string(times));
  }

  // The canned outputs of a connected machine: status, ip -4, and whois for the two peers.
  void answerLikeTailnet() {
    answer("status --json", fixture("status.json"));
    answer("ip -4", fixture("ip-4.txt"));
    answer("whois --json 100.100.0.2", fixture("whois-ada-laptop.json"));
    answer("whois --json 100.100.0.3", fixture("whois-bob-desktop.json"));
  }

  // Every call so far, one argument list (joined with spaces) per entry.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "calls.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  int callCount(const std::string& args) const {
    int n = 0;
    for (const auto& c : calls()) n += c == args;
    return n;
  }

 private:
  static std::string key(std::string args) {
    for (char& c : args)
      if (c == ' ') c = '_';
    return args;
  }
  void write(const std::string& name, const std::string& data) {
    std::ofstream out(dir_ / name, std::ios::binary | std::ios::trunc);
    out << data;
  }
  std::filesystem::path dir_;
};

}  // namespace td::test
