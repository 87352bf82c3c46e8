#pragma once
// Runs a shell command line for a test and returns everything it printed on standard output (the
// caller adds "2>&1" to have its errors too). Called on the test's own thread.
#include <cstdio>
#include <string>

namespace tdtest {

inline std::string shellOutput(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace tdtest
