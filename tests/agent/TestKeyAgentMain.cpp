// TarnDesktopAgent as built for the tests: it trusts the update key pair kept with the tests
// (tests/agent/keys) instead of the product's key, so that a test can publish signed updates.
#include "AgentMain.h"
#include "TDCore/Updater.h"

int main(int argc, char** argv) {
  td::Updater::publicKey = TD_TEST_UPDATE_PUBLIC_KEY;
  return td::runAgent(argc, argv);
}
