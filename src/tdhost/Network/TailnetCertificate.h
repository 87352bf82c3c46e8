#pragma once
// The TLS certificate of this machine's MagicDNS name, as `tailscale cert` issues it, for serving
// the tailnet address over HTTPS. The certificate and its key are kept in a folder of the user's
// state folder; a certificate that expires within renewBefore is asked for again, and a new one
// (or one that changed on disk) is swapped in for new connections without a restart. Connections
// already open keep the context they started with.
//
// Threads: refresh() runs on the caller's thread (start-up, tests) and on the queue
// "tdhost.certificate" of keepFresh(); context() and notAfter() are called on connection threads.
// mutex_ guards the loaded state; the tool runs without it held.
#include <openssl/ssl.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "TDCore/SerialQueue.h"
#include "TDCore/Tailscale.h"

namespace td {

class TailnetCertificate {
 public:
  using SystemClock = std::chrono::system_clock;
  static constexpr std::chrono::hours renewBefore{24 * 14};
  static constexpr std::chrono::hours checkEvery{12};

  // domain: the MagicDNS name; folder: where the two files live (made, private to the user, when missing).
  TailnetCertificate(std::string domain, std::filesystem::path folder, const Tailscale::Client& client = toolClient());

  // The tool as certificates need it: a first certificate can take Tailscale a minute to obtain.
  static const Tailscale::Client& toolClient();
  ~TailnetCertificate();
  TailnetCertificate(const TailnetCertificate&) = delete;
  TailnetCertificate& operator=(const TailnetCertificate&) = delete;

  // Makes sure a usable certificate is loaded: reloads the files when they changed, asks the tool
  // for a new certificate when there is none or it expires within renewBefore, and swaps in the
  // result. Throws std::runtime_error with a sentence when no certificate can be had; a loaded one
  // then stays in use.
  void refresh();

  // Runs refresh() every `every` on a queue of its own until destruction; failures are logged.
  void keepFresh(std::chrono::nanoseconds every = checkEvery);

  // The server context of the current certificate; null before the first successful refresh().
  std::shared_ptr<SSL_CTX> context() const;
  // When the current certificate expires.
  std::optional<SystemClock::time_point> notAfter() const;

  std::filesystem::path certFile() const { return folder_ / (domain_ + ".crt"); }
  std::filesystem::path keyFile() const { return folder_ / (domain_ + ".key"); }

 private:
  struct Loaded;
  std::optional<Loaded> load() const;  // the files as they are now, when both read and match
  void use(Loaded loaded);

  const std::string domain_;
  const std::filesystem::path folder_;
  const Tailscale::Client& client_;

  mutable std::mutex mutex_;
  std::shared_ptr<SSL_CTX> context_;
  std::optional<SystemClock::time_point> notAfter_;
  std::filesystem::file_time_type certWritten_{};  // the loaded file's modification time
  std::filesystem::file_time_type keyWritten_{};

  std::unique_ptr<SerialQueue> queue_;  // keepFresh()'s queue, last so that it stops first
  SerialQueue::TimerId timer_ = 0;
};

}  // namespace td
