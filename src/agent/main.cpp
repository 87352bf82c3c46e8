// TarnDesktopAgent: a tray application without a window that keeps tdhost running.
#include "AgentDelegate.h"
#include "AgentLog.h"
#include "TDCore/MainQueue.h"

#include <curl/curl.h>
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
  td::MainQueue::adoptCurrentThread();
  td::setAgentLogPath(td::defaultAgentLogPath());
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (!gtk_init_check(&argc, &argv)) {
    td::agentLog("can't open the display");
    std::fprintf(stderr, "TarnDesktopAgent: can't open the display\n");
    return 1;
  }
  auto delegate = std::make_shared<td::AgentDelegate>(td::AppBundle::main());
  delegate->applicationDidFinishLaunching();
  gtk_main();
  return 0;
}
