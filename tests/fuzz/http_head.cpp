// The HTTP front's request head: parsing, the request path, the file it names under the client
// folder, and the WebSocket handshake answer for the key it carries.
#include <filesystem>
#include <string>

#include "FuzzSupport.h"
#include "Network/HostServer.h"
#include "Network/HttpRequest.h"
#include "Network/WebSocket.h"

using namespace td;
using fuzz::require;

// Feeds one input through the steps a request head goes through, each step using what an earlier
// one produced: the parsed request gives the path, the path may give a file, and a header may give
// a key. The parser gets the raw bytes, not the cleaned copy, so its words and headers must come
// out as valid UTF-8 by its own doing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view head = fuzz::text(data, size);

  const std::string clean = sanitizedUtf8(head);
  require(fuzz::isUtf8(clean), "sanitizedUtf8 gives valid UTF-8");
  if (fuzz::isUtf8(head)) require(clean == head, "sanitizedUtf8 keeps valid UTF-8 as it is");

  const HttpRequest request = HttpRequest::parse(head);
  for (const auto& word : request.words) {
    require(fuzz::isUtf8(word), "request words are valid UTF-8");
    require(!word.empty() && word.find(' ') == std::string::npos && word.find("\r\n") == std::string::npos,
            "request words are whole words of the first line");
  }
  for (const auto& [name, value] : request.headers) {
    require(fuzz::isUtf8(name) && fuzz::isUtf8(value), "headers are valid UTF-8");
    require(name.find("\r\n") == std::string::npos && value.find("\r\n") == std::string::npos,
            "headers hold no line break");
    require(name.find(':') == std::string::npos, "a header name holds no colon");
  }

  const std::string path = request.path();
  // Holds even for an empty input, so a head without words must still give a path.
  require(!path.empty() && path.find('?') == std::string::npos, "the path is not empty and has no query");
  static const std::filesystem::path root = "/srv/tdhost/client";
  if (auto file = HostServer::fileInside(root, path)) {
    const std::string name = file->string();
    // The added slash makes the match end at a folder boundary: /srv/tdhost/client2/x does not
    // count as inside.
    require(name.rfind(root.string() + "/", 0) == 0, "a served file lies inside the client folder");
    // Walking a path yields whole components, so a name like "a..b" passes and only a bare ".."
    // fails.
    for (const auto& part : *file) require(part != "..", "a served file's path has no '..'");
    (void)HostServer::contentType(*file);
  }

  if (const std::string* key = request.header("sec-websocket-key")) {
    const std::string answer = WebSocket::handshakeResponse(*key);
    // The size test comes first because size() - 4 would wrap on a shorter answer. The first blank
    // line must also be the last four bytes, so a key holding line breaks cannot end the head
    // early.
    require(answer.size() > 4 && answer.compare(answer.size() - 4, 4, "\r\n\r\n") == 0 &&
                answer.find("\r\n\r\n") == answer.size() - 4,
            "the handshake answer is one head whatever the key");
  }
  for (const char* name : {"host", "origin", "upgrade"}) (void)request.header(name);
  return 0;
}
