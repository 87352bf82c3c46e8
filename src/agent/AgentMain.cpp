/*
 * Brings the agent up in a fixed order: the main queue and the log path come first so that a
 * display failure can already be logged, and gtk_main() then blocks until the loop is quit.
 */
#include "AgentMain.h"

#include "AgentDelegate.h"
#include "AgentLog.h"
#include "TDCore/MainQueue.h"

#include <curl/curl.h>
#include <gtk/gtk.h>

#include <cstdio>

namespace td {

int runAgent(int argc, char** argv) {
  MainQueue::adoptCurrentThread();
  setAgentLogPath(defaultAgentLogPath());
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (!gtk_init_check(&argc, &argv)) {
    agentLog("can't open the display");
    std::fprintf(stderr, "TarnDesktopAgent: can't open the display\n");
    return 1;
  }
  auto delegate = std::make_shared<AgentDelegate>(AppBundle::main());
  delegate->applicationDidFinishLaunching();
  gtk_main();
  return 0;
}

}  // namespace td
