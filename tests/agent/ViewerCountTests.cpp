// The viewer line of the menu and how the count is read from a host's info API.
#include "TestHttpServer.h"
#include "ViewerCount.h"

#include <gtest/gtest.h>

namespace {

// No count at all gives an empty title, while zero is a real answer with its own wording. The 11
// checks that the singular depends on the whole number and not on its last digit.
TEST(ViewerCount, MenuLine) {
  EXPECT_EQ(td::ViewerCount::title(std::nullopt), "");
  EXPECT_EQ(td::ViewerCount::title(0), "No one connected");
  EXPECT_EQ(td::ViewerCount::title(1), "1 viewer connected");
  EXPECT_EQ(td::ViewerCount::title(3), "3 viewers connected");
  EXPECT_EQ(td::ViewerCount::title(11), "11 viewers connected");
}

TEST(ViewerCount, ReadsTheSessionsMemberAndNothingElse) {
  TestHttpServer server;
  std::string url = server.base() + "api/info";
  struct Case {
    const char* body;
    int status;
    std::optional<int64_t> expected;
  } cases[] = {
      {R"({"app":"tdhost","name":"mac","version":"0.6","build":6,"sessions":2})", 200, 2},
      {R"({"sessions":0})", 200, 0},
      {R"({"sessions":1})", 500, 1},  // the status is not looked at
      {R"({"sessions":"2"})", 200, std::nullopt},
      {R"({"sessions":1.5})", 200, std::nullopt},
      {R"({"viewers":2})", 200, std::nullopt},
      {R"([{"sessions":2}])", 200, std::nullopt},
      {"<html>", 200, std::nullopt},
  };
  // One server and one URL serve all the cases, so the body and status must be set before each
  // fetch. The body is printed on failure because the cases have no names.
  for (const auto& c : cases) {
    server.serve("/api/info", c.body, c.status);
    EXPECT_EQ(td::ViewerCount::fetch(url), c.expected) << c.body;
  }
  // Nothing listening.
  EXPECT_EQ(td::ViewerCount::fetch("http://127.0.0.1:9/api/info"), std::nullopt);
  // Compares the characters; EXPECT_EQ would compare two pointers.
  EXPECT_STREQ(td::ViewerCount::url, "http://127.0.0.1:7400/api/info");
}

}  // namespace
