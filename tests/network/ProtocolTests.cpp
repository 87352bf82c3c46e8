// Pure protocol pieces of the network front: HTTP head parsing, responses, the MIME table, the
// client-directory guard, peer address text, and the WebSocket handshake and frame writer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "Network/ClientSocket.h"
#include "Network/HostServer.h"
#include "Network/HttpRequest.h"
#include "Network/WebSocket.h"

using td::HostServer;
using td::HttpRequest;

TEST(HttpRequest, ParsesRequestLineAndHeaders) {
  // The blanks inside the request line, the tab after the host value, the missing space after
  // "Upgrade:" and the last line without CRLF are all deliberate: parsing must cope with each of
  // them.
  auto r = HttpRequest::parse(
      "GET  /ws?x=1   HTTP/1.1\r\n"
      "HOST:   example:7400 \t\r\n"
      "Upgrade:websocket\r\n"
      "X-Dup: first\r\n"
      "x-dup: second\r\n"
      "no colon here\r\n"
      "Empty:\r\n"
      "Odd Name : a:b:c");
  EXPECT_EQ(r.words, (std::vector<std::string>{"GET", "/ws?x=1", "HTTP/1.1"}));
  EXPECT_EQ(r.headers.at("host"), "example:7400");
  EXPECT_EQ(r.headers.at("upgrade"), "websocket");
  // A repeated name, compared after lower-casing, keeps the last value.
  EXPECT_EQ(r.headers.at("x-dup"), "second");
  EXPECT_EQ(r.headers.at("empty"), "");
  // Only the first colon separates name from value, so the later ones stay in "a:b:c".
  EXPECT_EQ(r.headers.at("odd name "), "a:b:c");  // names are lower-cased, not trimmed
  // Seven header lines leave five entries: the two X-Dup lines share one key and the line without
  // a colon is dropped.
  EXPECT_EQ(r.headers.size(), 5u);
  EXPECT_EQ(r.path(), "/ws");
}

TEST(HttpRequest, PathIsTheTargetCutAtTheQuery) {
  struct Case {
    const char* head;
    const char* path;
    std::size_t words;
  } cases[] = {
      {"GET /index.html?v=2 HTTP/1.1", "/index.html", 3},
      {"GET /a?b?c HTTP/1.1", "/a", 3},
      {"GET ?only-query HTTP/1.1", "only-query", 3},
      {"GET ??? HTTP/1.1", "/", 3},
      {"GET /", "/", 2},
      {"GET", "/", 1},
      {"", "/", 0},
      {"GET /%2e%2e/x HTTP/1.1", "/%2e%2e/x", 3},  // never percent-decoded
  };
  for (const auto& c : cases) {
    auto r = HttpRequest::parse(c.head);
    EXPECT_EQ(r.path(), c.path) << c.head;
    EXPECT_EQ(r.words.size(), c.words) << c.head;
  }
}

TEST(HttpRequest, InvalidUtf8IsReplacedNotRefused) {
  // Both fields are std::string because one case holds a zero byte, which would end a C string
  // early.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                         // truncated at the end
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},             // one replacement for a broken sequence
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},         // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  // A valid but unfinished prefix becomes one replacement character: E2 82 before "x" gives one.
  // Where the second byte already rules the sequence out, each byte is replaced separately, so ED
  // A0 80 gives three and F4 90 80 80 gives four.
  for (const auto& c : cases) EXPECT_EQ(td::sanitizedUtf8(c.in), c.out);
  // parse() must apply the same replacement to the target and to header values, including a
  // sequence cut off by the end of the head.
  auto r = HttpRequest::parse("GET /\xFF HTTP/1.1\r\nX: \xC3");
  EXPECT_EQ(r.path(), "/\xEF\xBF\xBD");
  EXPECT_EQ(r.headers.at("x"), "\xEF\xBF\xBD");
}

TEST(HostServer, ResponseHeadIsExact) {
  // Content-Length counts the body's bytes: nine for "Not found" plus the newline make 10.
  EXPECT_EQ(HostServer::response("404 Not Found", "text/plain", "Not found\n"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\nNot found\n");
  // An empty body still gets an explicit length of 0 and the blank line that ends the head.
  EXPECT_EQ(HostServer::response("405 Method Not Allowed", "text/plain", ""),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
}

TEST(HostServer, ContentTypeByExactExtension) {
  // Matching is case-sensitive and uses only the last extension, so "script.js.map" is judged by
  // ".map". Everything unlisted, or without an extension, gets the generic binary type.
  struct Case {
    const char* file;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},  {"app.js", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},    {"logo.svg", "image/svg+xml"},
      {"a/b/icon.png", "image/png"},               {"INDEX.HTML", "application/octet-stream"},
      {"x.htm", "application/octet-stream"},       {"README", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"}, {"script.js.map", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(HostServer::contentType(c.file), c.type) << c.file;
}

TEST(HostServer, FilesStayInsideTheClientDirectory) {
  // The normalized result decides, not the presence of "..": "/../client/app.js" leaves the root
  // and returns, so it is accepted. "/../client-other/x" shows that comparing against the root as
  // a plain text prefix is not enough. The root itself is refused, and so is a path with an
  // embedded zero byte; the explicit length 6 keeps the bytes after that zero.
  struct Case {
    const char* root;
    std::string path;
    const char* file;  // nullptr: refused
  } cases[] = {
      {"/srv/client", "/index.html", "/srv/client/index.html"},
      {"/srv/client/", "/app.js", "/srv/client/app.js"},
      {"/srv/./client", "/img/../app.js", "/srv/client/app.js"},
      {"/srv/client", "/./a//b.css", "/srv/client/a/b.css"},
      {"/srv/client", "//index.html", "/srv/client/index.html"},
      {"/srv/client", "/../client/app.js", "/srv/client/app.js"},
      {"/srv/client", "/..", nullptr},
      {"/srv/client", "/../secret.txt", nullptr},
      {"/srv/client", "/a/../../secret.txt", nullptr},
      {"/srv/client", "/../client-other/x", nullptr},
      {"/srv/client", "/../../../../etc/passwd", nullptr},
      {"/srv/client", "/", nullptr},
      {"/srv/client", "/.", nullptr},
      {"/srv/client", std::string("/..\0/x", 6), nullptr},
      {"/var/empty", "/index.html", "/var/empty/index.html"},
  };
  for (const auto& c : cases) {
    auto got = HostServer::fileInside(c.root, c.path);
    if (c.file) {
      // This must be an ASSERT, since the next line dereferences the optional.
      ASSERT_TRUE(got) << c.root << " " << c.path;
      EXPECT_EQ(got->string(), c.file);
    } else {
      EXPECT_FALSE(got) << c.root << " " << c.path << " -> " << (got ? got->string() : "");
    }
  }
}

TEST(ClientSocket, IpStringShowsMappedAddressesAsIPv4) {
  struct Case {
    int family;
    const char* address;
    const char* text;
  } cases[] = {
      {AF_INET, "127.0.0.1", "127.0.0.1"},
      {AF_INET, "100.101.102.103", "100.101.102.103"},
      {AF_INET6, "::1", "::1"},
      {AF_INET6, "::ffff:127.0.0.1", "127.0.0.1"},
      {AF_INET6, "::ffff:100.64.0.7", "100.64.0.7"},
      {AF_INET6, "fd7a:115c:a1e0::1", "fd7a:115c:a1e0::1"},
      {AF_INET6, "ffff::1", "ffff::1"},
  };
  for (const auto& c : cases) {
    sockaddr_storage ss{};
    if (c.family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      // inet_pton returns 1 only on success, so a mistyped table address stops the test here.
      ASSERT_EQ(inet_pton(AF_INET, c.address, &a->sin_addr), 1);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, c.address, &a->sin6_addr), 1);
    }
    // Only the ::ffff:0:0/96 prefix marks a mapped address; "ffff::1" has those bits elsewhere and
    // stays IPv6.
    EXPECT_EQ(td::ClientSocket::ipString(ss), c.text);
  }
}

TEST(WebSocket, HandshakeOfTheRfcSample) {
  EXPECT_EQ(td::WebSocket::acceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(td::WebSocket::handshakeResponse("dGhlIHNhbXBsZSBub25jZQ=="),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  // The key is used as received, whatever its form.
  EXPECT_EQ(td::WebSocket::acceptValue("").size(), 28u);
  // Base64 of a 20-byte SHA-1 digest has 28 characters for any key, so length alone would not show
  // that the key matters.
  EXPECT_NE(td::WebSocket::acceptValue("a"), td::WebSocket::acceptValue("b"));
}

TEST(WebSocket, FrameHeadsByLength) {
  // The first byte is 0x80 (final frame) plus the opcode, so opcode 10 gives 0x8A. Lengths up to
  // 125 fit in the second byte; 126 there announces two length bytes and 127 eight, high byte
  // first: 70000 is 0x11170, ending in 01 11 70. The mask bit stays clear. Heads with zero bytes
  // need an explicit size.
  struct Case {
    uint8_t opcode;
    std::size_t length;
    std::string head;
  } cases[] = {
      {1, 0, std::string("\x81\x00", 2)},
      {1, 100, "\x81\x64"},
      {1, 125, "\x81\x7D"},
      {1, 126, std::string("\x81\x7E\x00\x7E", 4)},
      {1, 200, std::string("\x81\x7E\x00\xC8", 4)},
      {1, 65535, "\x81\x7E\xFF\xFF"},
      {1, 65536, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
      {1, 70000, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x11\x70", 10)},
      {10, 3, "\x8A\x03"},
      {8, 0, std::string("\x88\x00", 2)},
  };
  for (const auto& c : cases) {
    std::string payload(c.length, 'p');
    auto f = td::WebSocket::frame(c.opcode, payload);
    // Checking the size first keeps substr() below from throwing on a frame shorter than its head.
    ASSERT_EQ(f.size(), c.head.size() + c.length) << c.length;
    EXPECT_EQ(f.substr(0, c.head.size()), c.head) << c.length;
    EXPECT_EQ(f.substr(c.head.size()), payload);
  }
}
