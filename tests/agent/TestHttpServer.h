#pragma once
// A tiny HTTP/1.0 server on 127.0.0.1 for tests: serves fixed bodies by path (optionally repeated
// many times over, with or without a Content-Length), 404 for the rest, and remembers the headers
// of the last request and how many body bytes the last answer got out before the client left.
// One accept thread; stops when destroyed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

class TestHttpServer {
 public:
  TestHttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }

  ~TestHttpServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  void serve(const std::string& path, std::string body, int status = 200) {
    std::lock_guard<std::mutex> lock(m_);
    routes_[path] = {status, std::move(body), 1, true};
  }
  // The body is `chunk` sent `times` times over; without announceLength the answer has no
  // Content-Length and ends when the connection closes.
  void serveRepeated(const std::string& path, std::string chunk, size_t times, bool announceLength) {
    std::lock_guard<std::mutex> lock(m_);
    routes_[path] = {200, std::move(chunk), times, announceLength};
  }

  std::string lastRequest() {
    std::lock_guard<std::mutex> lock(m_);
    return lastRequest_;
  }
  // Body bytes of the last answer that the client took before the answer ended or it hung up.
  // Waits (up to 10 s) for an answer still being sent.
  size_t lastBodyBytesSent() {
    std::unique_lock<std::mutex> lock(m_);
    answered_.wait_for(lock, std::chrono::seconds(10), [this] { return !answering_; });
    return lastBodyBytesSent_;
  }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(m_);
        answering_ = true;
      }
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, size_t(n));
      }
      std::string path;
      size_t sp1 = request.find(' '), sp2 = request.find(' ', sp1 + 1);
      if (sp1 != std::string::npos && sp2 != std::string::npos) path = request.substr(sp1 + 1, sp2 - sp1 - 1);
      Route route{404, "not found", 1, true};
      {
        std::lock_guard<std::mutex> lock(m_);
        lastRequest_ = request;
        auto it = routes_.find(path);
        if (it != routes_.end()) route = it->second;
      }
      std::string head = "HTTP/1.0 " + std::to_string(route.status) + " X\r\n";
      if (route.announceLength) head += "Content-Length: " + std::to_string(route.body.size() * route.times) + "\r\n";
      head += "Connection: close\r\n\r\n";
      size_t bodySent = 0;
      bool open = sendAll(c, head);
      for (size_t i = 0; open && i < route.times; ++i) {
        open = sendAll(c, route.body);
        if (open) bodySent += route.body.size();
      }
      ::close(c);
      {
        std::lock_guard<std::mutex> lock(m_);
        lastBodyBytesSent_ = bodySent;
        answering_ = false;
      }
      answered_.notify_all();
    }
  }

  // Sends all of data; false when the client has gone.
  static bool sendAll(int c, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(c, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += size_t(n);
    }
    return true;
  }

  struct Route {
    int status;
    std::string body;
    size_t times;
    bool announceLength;
  };

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::map<std::string, Route> routes_;
  std::string lastRequest_;
  size_t lastBodyBytesSent_ = 0;
  bool answering_ = false;
  std::condition_variable answered_;
  std::thread thread_;
};
