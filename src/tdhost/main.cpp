// tdhost entry point: start-up in one straight sequence on the main thread, then the main loop.
#include "TDCore/Log.h"
#include "TDCore/MainQueue.h"

int main(int argc, char** argv) {
  td::MainQueue::adoptCurrentThread();
  td::log("tdhost is being assembled: nothing is served yet");
  return 0;
}
