/*
 * Keeps one server TLS context in memory in step with a certificate and key on disk. refresh()
 * first tries the files as they are, runs the tool only when they are missing, unusable or near
 * expiry, and then reads them again. load() builds a complete context without touching shared
 * state, and use() swaps it in under mutex_, so readers get either the old context or the new one.
 * keepFresh() repeats this on a queue of its own.
 */
#include "Network/TailnetCertificate.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <ctime>
#include <stdexcept>
#include <system_error>

#include "TDCore/Log.h"

namespace td {

// A candidate read from disk, with the file times by which use() tells whether it differs from the
// one in use.
struct TailnetCertificate::Loaded {
  std::shared_ptr<SSL_CTX> context;
  SystemClock::time_point notAfter;
  std::filesystem::file_time_type certWritten;
  std::filesystem::file_time_type keyWritten;
};

namespace {

std::string day(TailnetCertificate::SystemClock::time_point when) {
  std::time_t t = TailnetCertificate::SystemClock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &tm);
  return text;
}

}  // namespace

const Tailscale::Client& TailnetCertificate::toolClient() {
  // A single static instance outlives the certificates that keep a reference to it as client_.
  static const Tailscale::Client client(Tailscale::defaultLookupPaths(),
                                        Tailscale::Limits{std::chrono::minutes(2), std::size_t(1) << 20, 1});
  return client;
}

TailnetCertificate::TailnetCertificate(std::string domain, std::filesystem::path folder,
                                       const Tailscale::Client& client)
    : domain_(std::move(domain)), folder_(std::move(folder)), client_(client) {}

TailnetCertificate::~TailnetCertificate() {
  // The timer's task uses this object, so the timer and its queue go before the other members are
  // destroyed.
  if (queue_) queue_->cancelTimer(timer_);
  queue_.reset();
}

std::optional<TailnetCertificate::Loaded> TailnetCertificate::load() const {
  std::error_code ec;
  // The times are taken before the contents. If a file is replaced in between, the recorded time
  // is the older one, so a later refresh() sees a difference and swaps the context in.
  auto certWritten = std::filesystem::last_write_time(certFile(), ec);
  if (ec) return std::nullopt;
  auto keyWritten = std::filesystem::last_write_time(keyFile(), ec);
  if (ec) return std::nullopt;

  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!context) return std::nullopt;
  SSL_CTX* raw = context.get();
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  // Writes go out in pieces and are retried from a queue that may move.
  SSL_CTX_set_mode(raw, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A peer that goes away without the closing alert simply ends the stream (messages and HTTP
  // bodies here carry their own lengths).
  SSL_CTX_set_options(raw, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // The order matters: the key check compares the private key with the certificate loaded before
  // it, so files that do not belong together are rejected.
  const bool usable = SSL_CTX_use_certificate_chain_file(raw, certFile().c_str()) == 1 &&
                      SSL_CTX_use_PrivateKey_file(raw, keyFile().c_str(), SSL_FILETYPE_PEM) == 1 &&
                      SSL_CTX_check_private_key(raw) == 1;
  X509* leaf = usable ? SSL_CTX_get0_certificate(raw) : nullptr;
  std::tm end{};
  if (!leaf || ASN1_TIME_to_tm(X509_get0_notAfter(leaf), &end) != 1) {
    // OpenSSL keeps errors in a per-thread queue; leftovers could be mistaken for the failure of a
    // later TLS call on this thread.
    ERR_clear_error();
    return std::nullopt;
  }
  // The certificate's time is in UTC, hence timegm() and not mktime(), which would apply the local
  // zone.
  return Loaded{std::move(context), SystemClock::from_time_t(timegm(&end)), certWritten, keyWritten};
}

void TailnetCertificate::use(Loaded loaded) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Unchanged files cause neither a swap nor a log line at each periodic check; without a context
  // the candidate goes in regardless.
  if (context_ && loaded.certWritten == certWritten_ && loaded.keyWritten == keyWritten_) return;
  context_ = std::move(loaded.context);
  notAfter_ = loaded.notAfter;
  certWritten_ = loaded.certWritten;
  keyWritten_ = loaded.keyWritten;
  log("TLS certificate for " + domain_ + " loaded; valid until " + day(loaded.notAfter));
}

void TailnetCertificate::refresh() {
  const auto now = SystemClock::now();
  // renewBefore is 336 hours: a certificate with 15 days left is fresh, one with exactly 14 days
  // is not.
  const auto fresh = [&](const Loaded& l) { return l.notAfter - now > renewBefore; };

  // The files as they are: another run of the tool may have renewed them meanwhile.
  auto current = load();
  if (current && fresh(*current)) {
    use(std::move(*current));
    return;
  }

  std::string failure;
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  std::filesystem::permissions(folder_, std::filesystem::perms::owner_all, ec);
  try {
    client_.cert(domain_, certFile().string(), keyFile().string());
  } catch (const std::exception& e) {
    // The error is only remembered, because the files on disk may still hold a certificate that
    // has not expired.
    failure = e.what();
  }
  auto issued = load();
  // The bar is lower here than for fresh(): a certificate with 5 days left is still served, and
  // the log tells that renewal failed or that expiry is near.
  if (issued && issued->notAfter > now) {
    const bool stillOld = !fresh(*issued);
    const auto until = issued->notAfter;
    use(std::move(*issued));
    if (!failure.empty()) log("could not renew the TLS certificate for " + domain_ + ": " + failure);
    else if (stillOld) log("the TLS certificate for " + domain_ + " expires soon (" + day(until) + ")");
    return;
  }
  // The tool may have left files that no longer load, but the context read before it ran is
  // complete in memory and can still serve.
  if (current && current->notAfter > now) {
    use(std::move(*current));
    log("could not renew the TLS certificate for " + domain_ + ": " +
        (failure.empty() ? "the tool wrote no usable certificate" : failure));
    return;
  }
  // use() has not been called on this path, so a context loaded earlier remains in place.
  throw std::runtime_error(failure.empty() ? "tailscale cert wrote no usable certificate for " + domain_ : failure);
}

void TailnetCertificate::keepFresh(std::chrono::nanoseconds every) {
  // A second call changes nothing, not even the interval.
  if (queue_) return;
  queue_ = std::make_unique<SerialQueue>("tdhost.certificate");
  timer_ = queue_->repeating(every, [this] {
    // Catching here keeps the exception from leaving the timer's task.
    try {
      refresh();
    } catch (const std::exception& e) {
      log("no TLS certificate for " + domain_ + ": " + e.what());
    }
  });
}

std::shared_ptr<SSL_CTX> TailnetCertificate::context() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The caller gets a share of its own, so a later swap does not free a context still in use.
  return context_;
}

std::optional<TailnetCertificate::SystemClock::time_point> TailnetCertificate::notAfter() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return notAfter_;
}

}  // namespace td
