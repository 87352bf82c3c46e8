/*
 * Rewrites the level in an H.264 codec's profile-level-id and hands back other codecs as they
 * came.
 */
#include "TDCore/H264Level.h"

#include <algorithm>
#include <cctype>

namespace td::H264Level {

namespace {
bool isH264(const std::string& name) {
  std::string upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return upper == "H264";
}
}  // namespace

rtc::VideoCodecInfo raise(const rtc::VideoCodecInfo& info) {
  if (!isH264(info.name)) return info;
  auto it = info.parameters.find("profile-level-id");
  if (it == info.parameters.end() || it->second.size() != 6) return info;
  rtc::VideoCodecInfo raised = info;
  // The first four digits, profile and constraints, stay: 42e01f becomes 42e034. The caller's info
  // is left untouched.
  raised.parameters["profile-level-id"] = it->second.substr(0, 4) + "34";
  return raised;
}

}  // namespace td::H264Level
