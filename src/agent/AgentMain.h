#pragma once
// The agent program: log location, GTK, the delegate and its launch sequence, then the main loop.
namespace td {
int runAgent(int argc, char** argv);
}
