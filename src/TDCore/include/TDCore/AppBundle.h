#pragma once
// An application bundle on disk: NAME.app/Contents/{Info.plist, MacOS/, Resources/}.
// A plain value; reading it touches the file system each time. Any thread.
#include <filesystem>
#include <optional>
#include <string>

namespace td {

class AppBundle {
 public:
  explicit AppBundle(std::filesystem::path path) : path_(std::move(path)) {}

  // The bundle that holds the running executable (.../NAME.app/Contents/MacOS/exe). When the
  // executable is not inside a bundle, the executable's own folder (which is then no ".app").
  static AppBundle main();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path infoPlist() const { return path_ / "Contents" / "Info.plist"; }
  std::filesystem::path executableFolder() const { return path_ / "Contents" / "MacOS"; }
  std::filesystem::path resources() const { return path_ / "Contents" / "Resources"; }

  // A text value of Info.plist (XML or binary); none when the file or key is missing or the value
  // is not a text.
  std::optional<std::string> infoString(const std::string& key) const;
  // CFBundleIdentifier.
  std::optional<std::string> identifier() const { return infoString("CFBundleIdentifier"); }
  // Whether Info.plist can be read and parsed at all.
  bool loads() const;
  // Whether a system package put this bundle in place (it carries the marker file that the package
  // adds): then the package manager updates it, and it neither moves nor replaces itself.
  bool installedByPackage() const {
    std::error_code ec;
    return std::filesystem::exists(resources() / kPackageMarker, ec);
  }
  static constexpr const char* kPackageMarker = "installed-by-package";

 private:
  std::filesystem::path path_;
};

// Parses text entirely as a decimal integer with an optional sign ("12", "+3", "-1"); else none.
std::optional<int64_t> parseDecimal(const std::string& text);

}  // namespace td
