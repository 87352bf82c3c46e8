#pragma once
// Self-update of an application bundle from a signed feed: find a newer build, download and verify
// its archive, unpack it beside the running bundle and swap it in.
//
// Threads: the fields are fixed at creation, so an Updater may be used from any thread. check()
// and download() block on the network and the disk: run them off the main thread. install() is
// quick (one rename) and runs on the caller's thread.
#include "TDCore/AppBundle.h"
#include "TDCore/UpdateFeed.h"
#include "TDCore/UpdateError.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace td {

class Updater {
 public:
  // app names the feed file (app + ".json" under the feed base); bundle is the application that
  // updates itself (the running one).
  Updater(const std::string& app, const AppBundle& bundle);

  const std::string feedURL;
  const std::filesystem::path bundleURL;
  const std::string bundleID;  // "" when the bundle has no identifier
  const int64_t currentBuild;  // CFBundleVersion when it is a decimal integer, else TDVersion::build

  // The Ed25519 public key (32 bytes, standard Base64) that archives must be signed with. Starts as
  // the build setting TD_UPDATE_PUBLIC_KEY.
  static std::string publicKey;

  // The feed base chosen at run time: TD_UPDATE_BASE (even empty), else the "updateBase" user
  // default, else none. Looked up on every call.
  static std::optional<std::string> overrideBase();
  // https://TD_UPDATE_HOST/updates/linux/
  static std::string builtInBase();

  // Whether this copy may replace itself: a ".app" bundle in a folder this user can write, not run
  // from a translocation mount.
  bool canUpdate() const;

  // The largest feed check() accepts; a longer one is refused without reading it all.
  static constexpr int64_t kMaxFeedBytes = 1 << 20;

  // Fetches the feed. Gives it when its build is newer than the running one and this system is
  // recent enough for it; none otherwise. Throws UpdateError or the transport's std::runtime_error.
  std::optional<UpdateFeed> check() const;

  // Downloads the feed's archive, checks it and unpacks it into a work folder beside the bundle.
  // Gives the path of the new bundle once every check has passed. Bounded whatever the server
  // sends: the transfer ends as soon as it passes the feed's size (hashed as it arrives), the
  // archive may unpack to at most 4 times its size (and at most 1 GiB) in at most 20,000 entries,
  // and its symbolic links must lead inside the new bundle. On any failure the work folder is
  // removed again.
  std::filesystem::path download(const UpdateFeed& feed) const;

  // Puts the bundle at app in place of bundleURL in one step, then removes the old copy.
  void install(const std::filesystem::path& app) const;

  // The running copy's developer team. Linux has no platform code signing: always none.
  static std::optional<std::string> ownTeamID();

  // The running system's version as major, minor, patch (the kernel release on Linux).
  static std::vector<int64_t> systemVersion();
  // The dotted numbers of a minimumSystemVersion text; unparsable pieces are dropped.
  static std::vector<int64_t> parseVersion(const std::string& text);

  // The executables (in Contents/MacOS) that a new bundle must carry, runnable.
  static const std::vector<std::string>& requiredExecutables();

 private:
  void verifySignature(const std::filesystem::path& newBundle) const;
};

}  // namespace td
