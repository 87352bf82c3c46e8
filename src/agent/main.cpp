// TarnDesktopAgent: a tray application without a window that keeps tdhost running.
#include "AgentMain.h"

int main(int argc, char** argv) { return td::runAgent(argc, argv); }
