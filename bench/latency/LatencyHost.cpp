// A development-mode host (test pattern, loopback, browser client) for the latency bench. It is
// wired like tdhost --test-pattern --no-auth --listen 127.0.0.1 --web-client and additionally
// prints, for every frame, its number and its render time on the wall clock:
//   frame N UNIX_MS
// on standard output, so that the browser side can match what it presents to when it was drawn.
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <string>

#include "Access/AllowAllPolicy.h"
#include "Capture/TestPatternSource.h"
#include "HostPaths.h"
#include "Network/HostServer.h"
#include "Session/Directory.h"
#include "Session/HostController.h"
#include "TDCore/Clock.h"
#include "TDCore/Log.h"
#include "TDCore/MainQueue.h"

int main(int argc, char** argv) {
  td::MainQueue::adoptCurrentThread();
  if (argc < 2) {
    std::fprintf(stderr, "usage: td_latency_host PORT\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  setvbuf(stdout, nullptr, _IOLBF, 0);

  auto pattern = td::TestPatternSource::create();
  auto host = std::make_shared<td::HostController>(pattern, pattern, "latency-bench", false, 20'000'000, 60);

  // The wall clock minus the monotonic clock, taken once: frame times are monotonic.
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  const int64_t offsetNs = int64_t(wall.tv_sec) * 1'000'000'000 + wall.tv_nsec - td::monotonicNs();
  auto forward = pattern->onFrame;
  pattern->onFrame = [forward, offsetNs, frame = int64_t(0)](const std::shared_ptr<td::rtc::PixelBuffer>& buffer,
                                                             int64_t timestampNs) mutable {
    ++frame;
    std::printf("frame %lld %.3f\n", static_cast<long long>(frame), double(timestampNs + offsetNs) / 1e6);
    forward(buffer, timestampNs);
  };

  auto bundle = td::resourceBundle();
  if (!bundle) td::fail("bundled web client is missing");
  auto directory = std::make_shared<td::Directory>("latency-bench");
  std::weak_ptr<td::HostController> weakHost = host;
  directory->sessionCount = [weakHost] {
    auto h = weakHost.lock();
    return h ? h->sessionCount() : 0;
  };
  std::shared_ptr<td::HostServer> server;
  try {
    server = td::HostServer::create(
        {"127.0.0.1"}, uint16_t(port), std::filesystem::weakly_canonical(*bundle / "client"),
        std::make_shared<td::AllowAllPolicy>(), true, [directory](const std::string& path) { return directory->handle(path); },
        [weakHost](std::shared_ptr<td::SignalingConnection> connection, td::PeerIdentity identity) {
          if (auto h = weakHost.lock()) h->accept(std::move(connection), std::move(identity));
        });
  } catch (const std::exception& error) {
    td::fail(std::string("could not listen: ") + error.what());
  }
  td::log("ready: latency-bench is accepting Tarn Desktop connections on 127.0.0.1:" + std::to_string(port));
  td::MainQueue::run();
}
