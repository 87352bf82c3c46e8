// The readers of the `tailscale` tool's output (status, whois, ip -4), fed what a broken or
// hostile tool could print. They may refuse it with Tailscale::Failure or with the JSON parser's
// error (both are what their callers catch); anything else escaping is a finding.
#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "TDCore/Tailscale.h"

using namespace td;
using fuzz::require;

namespace {
template <typename Read>
void refusedOrRead(Read read) {
  try {
    read();
  } catch (const Tailscale::Failure& failure) {
    require(!failure.description().empty(), "a failure says why");
  } catch (const nlohmann::json::exception&) {
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view output = fuzz::text(data, size);
  const std::string ip = "100.100.0.2";

  refusedOrRead([&] {
    auto self = Tailscale::readSelfInfo(output);
    require(self.dnsName.empty() || (self.dnsName.front() != '.' && self.dnsName.back() != '.'),
            "a MagicDNS name has no leading or trailing dot");
  });
  refusedOrRead([&] {
    auto who = Tailscale::readWhoIs(output, ip);
    require(!who.node.empty(), "a peer always has a node name");
  });
  refusedOrRead([&] {
    if (auto path = Tailscale::readPath(output, ip)) require(!path->via.empty(), "a path says how");
  });
  refusedOrRead([&] {
    std::string suffix;
    auto machines = Tailscale::readMachines(output, &suffix);
    for (size_t i = 0; i < machines.size(); ++i) {
      require(!machines[i].ip.empty(), "every machine has an address");
      require(machines[i].isSelf == (i == 0 && machines[i].isSelf), "only the first machine may be this one");
    }
  });
  if (auto address = Tailscale::readIPv4(output)) {
    require(!address->empty() && address->find('\n') == std::string::npos, "the address is one line");
  }
  (void)Tailscale::isTailnetAddress(output);
  return 0;
}
