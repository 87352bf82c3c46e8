// tdhost entry point: start-up in one straight sequence on the main thread, then the main loop.
//
// Each step is one function below, called from main() in order. Every fatal problem ends the
// process through td::fail: exit status 2, or 1 when the screen cannot be captured. The globals live until the process exits.
#include <glib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Access/AllowAllPolicy.h"
#include "Access/LocalOwnerPolicy.h"
#include "Access/TailscaleAccessPolicy.h"
#include "Capture/ScreenCapturer.h"
#include "Capture/TestPatternSource.h"
#include "HostPaths.h"
#include "Input/InputInjector.h"
#include "Network/HostServer.h"
#include "Network/TailnetCertificate.h"
#include "Options.h"
#include "PlatformWords.h"
#include "ProcessLifetime.h"
#include "Session/Directory.h"
#include "Session/HostController.h"
#include "TDCore/AccessDenied.h"
#include "TDCore/AccessPolicy.h"
#include "TDCore/FrameSource.h"
#include "TDCore/InputSink.h"
#include "TDCore/Log.h"
#include "TDCore/MainQueue.h"
#include "TDCore/Tailscale.h"
#include "platform/Clipboard.h"
#include "platform/DisplayWatch.h"

namespace {

td::Options opts;                               // the parsed command line
std::string hostName;                           // shown to viewers and in /api/info
std::string listenIP;                           // the primary listen address
std::vector<std::string> listenIPs;             // every address to listen on, in order
std::string browseHost;                         // the host part of the ready line
std::vector<std::string> dnsNames;              // this machine's MagicDNS names (tailnet mode)
std::shared_ptr<td::AccessPolicy> access;       // who may connect
bool tailnetOnly = false;                       // tailnet mode (true) or development mode (false)
std::shared_ptr<td::FrameSource> frames;        // where video frames come from
std::shared_ptr<td::InputSink> input;           // where viewer input goes (may be absent)
std::filesystem::path clientDir = "/var/empty"; // the browser client's files
int64_t maxBitrate = 0;                         // bits per second, from --bitrate
std::shared_ptr<td::HostController> host;       // the viewer sessions and what they share
std::shared_ptr<td::Directory> directory;       // the info API
std::shared_ptr<td::HostServer> server;         // the HTTP front and its listeners
std::string magicDnsName;                       // this machine's MagicDNS name (tailnet mode)
std::shared_ptr<td::TailnetCertificate> certificate;  // with --https: the tailnet address's TLS certificate
std::unique_ptr<td::platform::DisplayWatch> displayWatch;  // notices the display server going and coming back

// Step 1: the command line. May print the usage and exit 0, or fail.
void readOptions(int argc, char** argv) {
  opts = td::parseOptions(std::vector<std::string>(argv, argv + argc));
  // The bitrate is used in bits per second; a value whose product with 1,000,000 does not fit a
  // 64-bit integer is refused here rather than wrapping around later.
  auto bps = td::maxBitrateBps(opts);
  if (!bps) td::fail("--bitrate " + std::to_string(opts.bitrateMbps) + " is too large (at most 9223372036854 Mbps)");
  maxBitrate = *bps;
}

// Step 2: the machine's own name; tailnet mode replaces it with the Tailscale host name.
void chooseHostName() {
  const char* name = g_get_host_name();
  hostName = (name && *name) ? name : std::string(td::PlatformWords::machineFallbackName());
  listenIPs.clear();
}

// Step 3: development mode (--no-auth): one loopback listener, everybody admitted.
void enterDevelopmentMode() {
  if (!opts.listen || (*opts.listen != "127.0.0.1" && *opts.listen != "::1"))
    td::fail("--no-auth is only allowed together with --listen 127.0.0.1");
  listenIP = *opts.listen;
  listenIPs = {listenIP};
  browseHost = listenIP;
  access = std::make_shared<td::AllowAllPolicy>();
  tailnetOnly = false;
  td::log("DEV MODE: no access check, loopback only");
}

// The logins of the access policy in ascending order, the view-only ones marked with their role.
std::string allowedUsersLine(const std::set<std::string>& control, const std::set<std::string>& viewOnly) {
  std::set<std::string> all = control;
  all.insert(viewOnly.begin(), viewOnly.end());
  std::string users;
  for (const auto& login : all) {
    if (!users.empty()) users += ", ";
    users += login;
    if (!control.count(login)) users += " (view only)";
  }
  return users;
}

// Step 4: tailnet mode: the Tailscale address (plus 127.0.0.1 unless --no-local), allowed logins.
void enterTailnetMode() {
  td::Tailscale::SelfInfo self;
  try {
    self = td::Tailscale::selfInfo();  // asked even when --listen is given
    listenIP = opts.listen ? *opts.listen : td::Tailscale::ipv4();
  } catch (const std::exception& e) {
    td::fail(std::string("Tailscale is required: ") + e.what());
  }
  if (!td::Tailscale::isTailnetAddress(listenIP))
    td::fail("--listen must be a Tailscale address (or use --no-auth on 127.0.0.1)");
  hostName = self.hostName;
  magicDnsName = self.dnsName;
  browseHost = self.dnsName.empty() ? listenIP : self.dnsName;
  // A browser may reach this machine by its full MagicDNS name or by the first label of it.
  if (!self.dnsName.empty()) {
    dnsNames = {self.dnsName, self.dnsName.substr(0, self.dnsName.find('.'))};
  }

  // The owner plus every --allow, as given (the policy compares without regard to case), with full
  // control; every --allow-view that is not one of those, for viewing only.
  std::set<std::string> allowed;
  if (!self.ownerLogin.empty()) allowed.insert(self.ownerLogin);
  for (const auto& login : opts.allow)
    if (!login.empty()) allowed.insert(login);
  auto lowered = [](std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::set<std::string> controlling;
  for (const auto& login : allowed) controlling.insert(lowered(login));
  std::set<std::string> viewOnly;
  for (const auto& login : opts.allowView)
    if (!login.empty() && !controlling.count(lowered(login))) viewOnly.insert(login);
  if (allowed.empty() && viewOnly.empty())
    td::fail("could not determine this machine's Tailscale owner; pass --allow LOGIN");

  auto tailscale = std::make_shared<td::TailscaleAccessPolicy>(allowed, viewOnly);
  listenIPs = {listenIP};
  if (opts.noLocal) {
    access = tailscale;
  } else {
    access = std::make_shared<td::LocalOwnerPolicy>(tailscale, self.ownerLogin);
    listenIPs.push_back("127.0.0.1");
  }
  tailnetOnly = true;
  td::log("tailnet mode; allowed users: " + allowedUsersLine(allowed, viewOnly));
}

// Step 4b: with --https, the certificate that `tailscale cert` issues for this machine's MagicDNS
// name, kept under the user's state folder and renewed in the background.
void getCertificate() {
  if (!opts.https) return;
  if (!tailnetOnly) td::fail("--https needs tailnet mode (the certificate is for this machine's MagicDNS name)");
  if (magicDnsName.empty()) td::fail("--https needs MagicDNS: Tailscale reports no DNS name for this machine");
  certificate = std::make_shared<td::TailnetCertificate>(magicDnsName, td::stateFolder() / "tdhost" / "certificates");
  try {
    certificate->refresh();
  } catch (const std::exception& e) {
    td::fail("--https needs this machine's certificate: " + std::string(e.what()));
  }
  certificate->keepFresh();
}

// Step 5: the frame source and the input sink.
void createFrameSourceAndInput() {
  if (opts.testPattern) {
    // The synthetic picture serves as both and needs no permission.
    auto pattern = td::TestPatternSource::create();
    frames = pattern;
    input = pattern;
    return;
  }
  // Otherwise the X display named by DISPLAY: the capturer and the injector over the capturer's
  // current display bounds. The cursor is not drawn into the picture: every viewer, the browser
  // client included, draws it from the "cursor" channel (its shape and where the host's pointer
  // is) at its own pointer while it controls the pointer, so only one shows, and where the host's
  // pointer is otherwise.
  auto toInt = [](int64_t v) { return int(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  auto capturer = std::make_shared<td::ScreenCapturer>(toInt(opts.display), toInt(opts.maxWidth), toInt(opts.fps),
                                                       /*showsCursor=*/false);
  // A host that cannot capture says so now, once, and ends (the agent's restarts try again later)
  // instead of announcing itself ready and failing every viewer.
  if (auto problem = capturer->probe()) {
    td::fail(problem->displayServerUnreachable ? problem->description + "; " + std::string(td::PlatformWords::noDisplayRemedy())
                                               : problem->description,
             1);
  }
  std::weak_ptr<td::ScreenCapturer> weakCapturer = capturer;
  auto injector = std::make_shared<td::InputInjector>([weakCapturer] {
    auto c = weakCapturer.lock();
    return c ? c->displayBounds() : td::Rect{};
  });
  frames = capturer;
  input = injector;
  // Posting input needs the platform's permission or extension; without it viewing still works.
  if (!injector->canPostEvents()) {
    td::log(std::string(td::PlatformWords::inputUnavailable()));
    td::log(std::string(td::PlatformWords::inputRemedy()));
  }
}

// Step 6: the browser client's directory (only with --web-client).
void findWebClient() {
  if (!opts.webClient) {
    clientDir = "/var/empty";
    return;
  }
  auto bundle = td::resourceBundle();
  std::error_code ec;
  if (!bundle || !std::filesystem::is_directory(*bundle / "client", ec)) td::fail("bundled web client is missing");
  clientDir = *bundle / "client";
}

// Step 7: the host controller: WebRTC, the one screen track, the cursor watcher, the sessions;
// and, when the real screen is shared, this computer's clipboard.
void createHostController() {
  host = std::make_shared<td::HostController>(frames, input, hostName, tailnetOnly, maxBitrate, opts.fps);
  host->shareClipboardWithViewers = opts.shareClipboardWithViewers;
  if (!opts.testPattern) host->useClipboard(td::platform::makeClipboard(td::kClipboardLimit));
}

// Step 7b: when the real screen is shared, the display watch. The host outlives its display
// server (a logout, a display-manager restart, a crash): sessions end with the reason, and once
// the display can be reached again new viewers get the picture (capture, cursor and input connect
// anew by themselves) and the clipboard is shared again.
void watchDisplay() {
  if (opts.testPattern) return;
  displayWatch = td::platform::makeDisplayWatch();
  displayWatch->onGone = [](const std::string& display) {
    td::log("X display " + display + " is gone; waiting for it to come back");
  };
  displayWatch->onBack = [](const std::string& display, bool wasGone) {
    if (wasGone) td::log("X display " + display + " is back");
    td::MainQueue::post([] {
      if (host && host->clipboardLost()) host->useClipboard(td::platform::makeClipboard(td::kClipboardLimit));
    });
  };
  displayWatch->start();
}

// Step 8: the parent watch, when the tray agent asks for it. From here on the process may exit on
// its own because its parent is gone; running `tailscale` lookups end with it.
void watchParent() {
  td::ProcessLifetime::beforeExit([] { td::Tailscale::Client::shared().killRunning(); });
  // Keys bound for typing characters are given back, unless the input queue is stuck (the X
  // server gone quiet): the exit does not wait for longer than this.
  td::ProcessLifetime::beforeExit([] {
    if (auto injector = std::dynamic_pointer_cast<td::InputInjector>(input))
      injector->undoTemporaryChanges(std::chrono::seconds(1));
  });
  td::ProcessLifetime::installParentWatch();
}

// Step 9: the info directory, counting the host controller's sessions.
void createDirectory() {
  directory = std::make_shared<td::Directory>(hostName);
  directory->sessionCount = [] { return host->sessionCount(); };
}

// Step 10: the HTTP front, one listener per address of listenIPs; every accepted WebSocket goes
// to the host controller.
void startServer() {
  auto api = [](const std::string& path) { return directory->handle(path); };
  auto onSession = [](std::shared_ptr<td::SignalingConnection> connection, td::PeerIdentity identity) {
    host->accept(std::move(connection), std::move(identity));
  };
  try {
    // With --https the tailnet address speaks TLS; the loopback one stays plain for this computer.
    td::HostServer::Tls tls;
    if (certificate) {
      tls.hosts = {listenIP};
      tls.context = [] { return certificate->context(); };
      tls.name = magicDnsName;
    }
    server = td::HostServer::create(listenIPs, opts.port, clientDir.lexically_normal(), access, opts.webClient, api,
                                    onSession, dnsNames,
                                    td::HostServer::Limits::forViewers(std::size_t(opts.maxViewers)), tls);
  } catch (const td::AccessDenied& e) {
    std::string addresses;
    for (const auto& ip : listenIPs) addresses += (addresses.empty() ? "" : ", ") + ip;
    td::fail("could not listen on " + addresses + " port " + std::to_string(opts.port) + ": " + e.description());
  }
}

// Step 11: SIGINT and SIGTERM end the process with "bye".
void installInterruptHandler() { td::ProcessLifetime::installInterruptHandler(); }

// Steps 12 and 13: the ready line, and with --web-client the address of the browser client. The
// port is the one the listeners are bound to (the system's choice with --port 0).
void announceReady() {
  std::string port = std::to_string(server->port());
  td::log("ready: " + hostName + " is accepting Tarn Desktop connections on " + browseHost + ":" + port);
  if (opts.webClient) {
    std::string line = std::string("debug web client: ") + (certificate ? "https://" : "http://") + browseHost + ":" + port;
    bool servesLoopback = std::find(listenIPs.begin(), listenIPs.end(), "127.0.0.1") != listenIPs.end();
    if (servesLoopback && tailnetOnly)
      line += " (on " + std::string(td::PlatformWords::thisMachine()) + ": http://localhost:" + port + ")";
    td::log(line);
  }
}

}  // namespace

int main(int argc, char** argv) {
  td::MainQueue::adoptCurrentThread();
  readOptions(argc, argv);
  chooseHostName();
  if (opts.noAuth)
    enterDevelopmentMode();
  else
    enterTailnetMode();
  getCertificate();
  createFrameSourceAndInput();
  findWebClient();
  createHostController();
  watchDisplay();
  watchParent();
  createDirectory();
  startServer();
  installInterruptHandler();
  announceReady();
  td::MainQueue::run();  // step 14: never returns
}
