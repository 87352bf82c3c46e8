// The self-updater against a local HTTP server: feed checks, every refusal of a downloaded
// archive with its exact text, and a good update that replaces a bundle in ~/Applications.
#include "TDCore/AppBundle.h"
#include "TDCore/Updater.h"
#include "TDCore/Version.h"
#include "Signing.h"
#include "TestHttpServer.h"
#include "TestSupport.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

using testsupport::infoPlist;
using testsupport::readFile;
using testsupport::writeFile;
using testsigning::sha256;
using testsigning::sign;
namespace fs = std::filesystem;

namespace {

// The installed copy and the archives share this identifier. The expected refusal texts below
// spell it out, so they must change with it.
const char* kId = "com.tarn-desktop.agent";

// One member of a test archive. The tables below fill it by position, so the order of the fields
// matters.
struct Entry {
  std::string path;
  std::string content;
  int mode = 0644;
  bool directory = false;
  std::string link{};  // a symbolic link to this target when not empty
};

// A complete bundle that passes the updater's checks: build 7, one above the installed 6. Tests
// change one argument or one entry, so that a refusal can be traced to that single difference.
std::vector<Entry> bundleEntries(const std::string& name = "TarnDesktopAgent.app", const std::string& id = kId,
                                 const std::string& build = "7") {
  return {
      {name + "/", "", 0755, true},
      {name + "/Contents/", "", 0755, true},
      {name + "/Contents/Info.plist", infoPlist(id, build)},
      {name + "/Contents/MacOS/", "", 0755, true},
      {name + "/Contents/MacOS/TarnDesktopAgent", "#!/bin/sh\necho new agent\n", 0755},
      {name + "/Contents/MacOS/tdhost", "#!/bin/sh\necho new host\n", 0755},
      {name + "/Contents/Resources/menubar.png", "png", 0644},
  };
}

// Builds the archive in memory: libarchive hands its output to the callback, which appends it to
// out and reports the full length as taken.
std::string zip(const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
        return la_ssize_t(length);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    // A link target wins over the directory flag; an entry with neither is a regular file.
    archive_entry_set_filetype(entry, !e.link.empty() ? AE_IFLNK : e.directory ? AE_IFDIR : AE_IFREG);
    // Links get 0777 whatever their mode says, which is why the link entries in the tests can pass
    // 0.
    archive_entry_set_perm(entry, e.link.empty() ? e.mode : 0777);
    if (!e.link.empty()) archive_entry_set_symlink(entry, e.link.c_str());
    // The size belongs to the header, so it is set before the header is written. Folders and links
    // have no content and so get 0 and no data.
    archive_entry_set_size(entry, la_int64_t(e.content.size()));
    archive_write_header(a, entry);
    if (!e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the zip's central directory through the callback, so out is complete only after
  // this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string upper(std::string s) {
  // The cast is needed because toupper is undefined for negative values, which a plain char can
  // hold.
  for (auto& c : s) c = char(toupper(static_cast<unsigned char>(c)));
  return s;
}

// Gives each test its own home, configuration and temporary folder, an installed copy of build 6
// and a local server. The server is a member, so it is already listening on a known port when
// SetUp puts its address in the environment.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before TMPDIR is changed below, because the folder is made under the system's
    // temporary path, which is looked up through that variable.
    dir_ = testsupport::makeTempDir("td-updater");
    home_ = dir_ / "home";
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
    setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    fs::create_directories(dir_ / "tmp");
    setenv("TD_UPDATE_BASE", server_.base().c_str(), 1);

    // The installed copy: build 6, with a marker that only the old copy has.
    app_ = home_ / "Applications" / "TarnDesktopAgent.app";
    writeFile(app_ / "Contents" / "Info.plist", infoPlist(kId, "6"));
    writeFile(app_ / "Contents" / "MacOS" / "TarnDesktopAgent", "#!/bin/sh\necho old\n", fs::perms::owner_all);
    writeFile(app_ / "Contents" / "MacOS" / "tdhost", "#!/bin/sh\necho old\n", fs::perms::owner_all);
    writeFile(app_ / "Contents" / "Resources" / "old-marker", "old");

    // The key the test build trusts, from the pair kept with the tests.
    std::string pub = readFile(testsigning::keysFolder() + "test-update-signing.pub");
    // Cuts the line ending off the key text: for "abc\n" the last kept index is 2, so 3 characters
    // remain. The key is static and thus shared by the updaters that the tests create.
    td::Updater::publicKey = pub.substr(0, pub.find_last_not_of("\r\n") + 1);
    key_ = testsigning::loadTestKey();
    // If the key can't be loaded the test body is skipped, but TearDown still runs; EVP_PKEY_free
    // accepts the null pointer.
    ASSERT_NE(key_, nullptr);
  }

  void TearDown() override {
    EVP_PKEY_free(key_);
    unsetenv("TD_UPDATE_BASE");
    // Without this the next test's makeTempDir would look for its parent in the folder that is
    // removed just below.
    unsetenv("TMPDIR");
    std::error_code ec;
    // The error_code form keeps a failed clean-up from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }

  // Publishes an archive as agent.zip and gives the feed that describes it honestly.
  td::UpdateFeed publish(const std::string& archive, int64_t build = 7) {
    server_.serve("/agent.zip", archive);
    td::UpdateFeed feed;
    feed.version = "0.7";
    // The build goes into the feed only. The archive keeps the number in its own Info.plist, so
    // the two can be made to disagree.
    feed.build = build;
    feed.url = server_.base() + "agent.zip";
    feed.sha256 = sha256(archive);
    feed.size = int64_t(archive.size());
    feed.signature = sign(key_, archive);
    return feed;
  }

  // Makes a new Updater on each call, so changes to the environment, the configuration or the
  // installed Info.plist between two calls are seen by the next one.
  td::Updater updater() { return td::Updater("agent", td::AppBundle(app_)); }

  // Turns an exception into its text for comparison. The marker for no exception matches none of
  // the expected messages, so a call that wrongly succeeds shows up as a failed comparison.
  std::string failureOf(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no failure)";
  }

  // A missing CFBundleVersion gives "?", which differs from any build the tests expect.
  std::string installedBuild() { return td::AppBundle(app_).infoString("CFBundleVersion").value_or("?"); }

  // What lies beside the installed bundle (work folders, old copies).
  std::vector<fs::path> besideTheApp() {
    // The order of a folder listing is unspecified; the tests compare with a single name, so it
    // doesn't matter to them.
    std::vector<fs::path> found;
    for (const auto& item : fs::directory_iterator(app_.parent_path())) found.push_back(item.path().filename());
    return found;
  }

  TestHttpServer server_;
  fs::path dir_, home_, app_;
  EVP_PKEY* key_ = nullptr;
};

TEST_F(UpdaterTest, FeedLocationAndRunningBuild) {
  EXPECT_EQ(updater().feedURL, server_.base() + "agent.json");
  // A base without a final slash gets one before the file name is added.
  setenv("TD_UPDATE_BASE", "http://127.0.0.1:9/no-slash", 1);
  EXPECT_EQ(updater().feedURL, "http://127.0.0.1:9/no-slash/agent.json");
  // With no override in the environment and no defaults.conf written yet, the built-in base is
  // what remains.
  unsetenv("TD_UPDATE_BASE");
  EXPECT_EQ(updater().feedURL, td::Updater::builtInBase() + "agent.json");
  EXPECT_NE(td::Updater::builtInBase().find("https://"), std::string::npos);
  EXPECT_NE(td::Updater::builtInBase().find("/updates/linux/"), std::string::npos);
  // The file lies under XDG_CONFIG_HOME as set in SetUp. The environment override is still unset
  // here, so updateBase replaces the built-in base.
  testsupport::writeFile(home_ / ".config" / "TarnDesktopAgent" / "defaults.conf",
                         "[Defaults]\nupdateBase=http://127.0.0.1:9/staging/\n");
  EXPECT_EQ(updater().feedURL, "http://127.0.0.1:9/staging/agent.json");

  EXPECT_EQ(updater().bundleID, kId);
  struct {
    std::string version;
    int64_t build;
  } builds[] = {{"12", 12}, {"1.2", td::TDVersion::build}, {"", td::TDVersion::build}, {"-3", -3}, {"7a", 6}};
  // A whole integer is taken as it stands, even -3, while "1.2" falls back to the build compiled
  // in. For the empty string infoPlist leaves the key out, so that case covers a missing
  // CFBundleVersion.
  for (const auto& b : builds) {
    writeFile(app_ / "Contents" / "Info.plist", infoPlist(kId, b.version));
    EXPECT_EQ(updater().currentBuild, b.build) << "CFBundleVersion \"" << b.version << "\"";
  }
}

TEST_F(UpdaterTest, CanUpdateOnlyAnAppInAWritableFolder) {
  EXPECT_TRUE(updater().canUpdate());
  // The name lacks the .app ending.
  EXPECT_FALSE(td::Updater("agent", td::AppBundle(home_ / "Applications" / "TarnDesktopAgent")).canUpdate());
  fs::path translocated = dir_ / "private" / "AppTranslocation" / "ABC" / "d" / "TarnDesktopAgent.app";
  // The folder is created, so a missing parent can't be the reason for the refusal; what sets this
  // path apart is its AppTranslocation part, where macOS runs quarantined apps from.
  fs::create_directories(translocated);
  EXPECT_FALSE(td::Updater("agent", td::AppBundle(translocated)).canUpdate());
  EXPECT_FALSE(td::Updater("agent", td::AppBundle(dir_ / "missing-folder" / "TarnDesktopAgent.app")).canUpdate());
}

TEST_F(UpdaterTest, CheckComparesBuildsAndSystemVersion) {
  // The archive always holds build 7, even when the feed says 5 or 6. That does no harm here,
  // since check() decides from the feed and leaves the archive alone.
  auto feedWith = [&](int64_t build, const char* minimum) {
    td::UpdateFeed feed = publish(zip(bundleEntries()), build);
    if (minimum) feed.minimumSystemVersion = minimum;
    server_.serve("/agent.json", feed.encode());
  };
  feedWith(6, nullptr);
  EXPECT_FALSE(updater().check()) << "the same build is no update";
  EXPECT_NE(server_.lastRequest().find("\r\nUser-Agent: TarnDesktop/0.6\r\n"), std::string::npos)
      << server_.lastRequest();
  // rfind with position 0 tests for a prefix. That the last request is for the feed also shows
  // that check() didn't go on to fetch the archive.
  EXPECT_EQ(server_.lastRequest().rfind("GET /agent.json ", 0), 0u);
  feedWith(5, nullptr);
  EXPECT_FALSE(updater().check()) << "never a downgrade";
  feedWith(7, nullptr);
  auto feed = updater().check();
  ASSERT_TRUE(feed);
  EXPECT_EQ(feed->build, 7);
  EXPECT_EQ(feed->version, "0.7");
  // This and the "2.6" below depend on the machine: its system version must lie from 2.6 up to,
  // but not including, 99.
  feedWith(7, "99");
  EXPECT_FALSE(updater().check()) << "needs a newer system";
  // Text that isn't a number sets no limit, and a part such as the x in "1.x.0" is dropped, as the
  // parseVersion result at the end of this test shows.
  for (const char* noLimit : {"", "abc", "1.x.0", "2.6"}) {
    feedWith(7, noLimit);
    EXPECT_TRUE(updater().check()) << "minimumSystemVersion \"" << noLimit << "\"";
  }
  // null counts as absent
  server_.serve("/agent.json", R"({"version":"0.7","build":7,"url":"https://x/a.zip","sha256":"00","size":1,)"
                               R"("signature":"AA==","minimumSystemVersion":null,"extra":[1,2]})");
  // The digest and signature in this feed fit no archive, yet it is accepted: verifying them is
  // left to download(). The unknown member "extra" is ignored.
  EXPECT_TRUE(updater().check());
  auto v = td::Updater::parseVersion("14.x.1");
  EXPECT_EQ(v, (std::vector<int64_t>{14, 1}));
}

TEST_F(UpdaterTest, CheckRefusesBadFeeds) {
  std::string base = server_.base();
  struct Case {
    const char* name;
    std::string body;  // empty: nothing served
    std::string expected;
  } cases[] = {
      {"no feed on the server", "", "bad update feed: HTTP 404 from " + base + "agent.json"},
      {"no signature", R"({"version":"0.7","build":7,"url":"https://x/a.zip","sha256":"00","size":1})",
       "bad update feed: missing member \"signature\""},
      {"build as text", R"({"version":"0.7","build":"7","url":"u","sha256":"00","size":1,"signature":"AA=="})",
       "bad update feed: member \"build\" is not an integer"},
      {"fractional size", R"({"version":"0.7","build":7,"url":"u","sha256":"00","size":1.5,"signature":"AA=="})",
       "bad update feed: member \"size\" is not an integer"},
      {"not an object", "[1,2,3]", "bad update feed: the feed is not a JSON object"},
  };
  // Numbers must be JSON integers: "7" in quotes isn't converted and 1.5 isn't rounded. Each
  // message names the member at fault, so the whole text is compared.
  for (const auto& c : cases) {
    if (c.body.empty()) server_.serve("/agent.json", "gone", 404);
    else server_.serve("/agent.json", c.body);
    EXPECT_EQ(failureOf([&] { updater().check(); }), c.expected) << c.name;
  }
  server_.serve("/agent.json", "{not json");
  // Only the start is compared, because the parser's own explanation follows it.
  EXPECT_EQ(failureOf([&] { updater().check(); }).rfind("bad update feed: the data isn't valid JSON", 0), 0u);
  // Nothing listens: a sentence that says the server could not be reached, then the reason.
  setenv("TD_UPDATE_BASE", "http://127.0.0.1:9/", 1);
  std::string unreachable = failureOf([&] { updater().check(); });
  EXPECT_EQ(unreachable.rfind("Couldn't reach the update server: ", 0), 0u) << unreachable;
  EXPECT_NE(unreachable.find("127.0.0.1"), std::string::npos) << unreachable;
}

// A feed is a small document: one up to the cap is read, a larger one (announced or endless) is
// refused after about the cap, not read on until the check's timeout.
TEST_F(UpdaterTest, CheckRefusesAFeedLargerThanTheCap) {
  td::UpdateFeed good = publish(zip(bundleEntries()), 7);
  std::string body = good.encode();
  // Pads the document to exactly the cap. This relies on the encoded feed being shorter than that,
  // as resize would otherwise cut it off.
  body.resize(size_t(td::Updater::kMaxFeedBytes), ' ');  // JSON allows the trailing blanks
  server_.serve("/agent.json", body);
  auto feed = updater().check();
  ASSERT_TRUE(feed) << "a feed of exactly the cap is read";
  EXPECT_EQ(feed->build, 7);

  const std::string refusal =
      "bad update feed: the feed is larger than " + std::to_string(td::Updater::kMaxFeedBytes) + " bytes";
  // With the brace in front, one repeat is 65,537 bytes, so 17 repeats make 1,114,129. The endless
  // case is 2^40 repeats, which the server stops sending once the client hangs up.
  const std::string chunk(64 << 10, ' ');
  struct Case {
    const char* name;
    size_t times;
    bool announced;
  } cases[] = {
      {"just over the cap, announced", 17, true},
      {"4 GiB announced", 1 << 16, true},
      {"without an end", size_t(1) << 40, false},
  };
  for (const auto& c : cases) {
    server_.serveRepeated("/agent.json", "{" + chunk, c.times, c.announced);
    EXPECT_EQ(failureOf([&] { updater().check(); }), refusal) << c.name;
    // The server counts what the socket accepted, not what the updater read, so the bound of 16
    // MiB leaves ample room for data still in the buffers.
    EXPECT_LT(server_.lastBodyBytesSent(), 16u << 20) << c.name << ": the feed was read on";
  }
}

TEST_F(UpdaterTest, DownloadRefusesEveryBadArchiveWithItsReason) {
  std::string good = zip(bundleEntries());
  // The feed is computed from the altered archive, so size, digest and signature all match and the
  // refusal has to come from the checks on the unpacked bundle.
  auto withEntries = [&](std::vector<Entry> entries) { return publish(zip(entries)); };
  auto without = [&](const std::string& suffix) {
    auto entries = bundleEntries();
    std::erase_if(entries, [&](const Entry& e) { return e.path.ends_with(suffix); });
    return entries;
  };
  // A second real key gives a well-formed signature that simply belongs to another pair.
  EVP_PKEY* otherKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_NE(otherKey, nullptr);

  struct Case {
    const char* name;
    std::function<td::UpdateFeed()> feed;
    std::string expected;
  } cases[] = {
      {"archive missing on the server",
       [&] {
         auto f = publish(good);
         f.url = server_.base() + "missing.zip";
         return f;
       },
       "download failed: HTTP 404 from " + server_.base() + "missing.zip"},
      {"one byte short",
       [&] {
         auto f = publish(good);
         // The archive is served whole; the feed asks for one byte more than there is.
         f.size += 1;
         return f;
       },
       "update rejected: size " + std::to_string(good.size()) + ", feed says " + std::to_string(good.size() + 1)},
      {"digest of something else",
       [&] {
         auto f = publish(good);
         f.sha256 = sha256("something else");
         return f;
       },
       "update rejected: SHA-256 mismatch"},
      {"signed by another key",
       [&] {
         auto f = publish(good);
         f.signature = sign(otherKey, good);
         return f;
       },
       "update rejected: bad signature"},
      {"signature with a line break",
       [&] {
         auto f = publish(good);
         // The signature's 64 bytes make 88 base64 characters, so index 40 lies inside the text. A
         // decoder that skips line breaks would still get the right bytes; the updater must refuse
         // the text all the same.
         f.signature.insert(40, "\n");
         return f;
       },
       "update rejected: bad signature"},
      {"another bundle name", [&] { return withEntries(bundleEntries("Other.app")); },
       "update rejected: zip doesn't contain TarnDesktopAgent.app with id com.tarn-desktop.agent"},
      {"another identifier", [&] { return withEntries(bundleEntries("TarnDesktopAgent.app", "org.example.other")); },
       "update rejected: zip doesn't contain TarnDesktopAgent.app with id com.tarn-desktop.agent"},
      {"another build", [&] { return withEntries(bundleEntries("TarnDesktopAgent.app", kId, "8")); },
       "update rejected: app build doesn't match the feed"},
      {"build that is no integer", [&] { return withEntries(bundleEntries("TarnDesktopAgent.app", kId, "7.0")); },
       "update rejected: app build doesn't match the feed"},
      {"tdhost missing", [&] { return withEntries(without("MacOS/tdhost")); },
       "update rejected: can't read the new app's signature"},
      {"agent not executable",
       [&] {
         auto entries = bundleEntries();
         for (auto& e : entries)
           if (e.path.ends_with("MacOS/TarnDesktopAgent")) e.mode = 0644;
         return withEntries(entries);
       },
       "update rejected: can't read the new app's signature"},
      {"not a zip", [&] { return publish("this is not a zip archive at all"); }, "download failed: "},
  };
  for (const auto& c : cases) {
    // Built inside the loop because every case publishes to the same path; feeds made in advance
    // would all meet the last archive.
    td::UpdateFeed feed = c.feed();
    std::string failure = failureOf([&] { updater().download(feed); });
    // An expected text ending in ": " is only a prefix, since the archive library's own words
    // follow it.
    if (c.expected.ends_with(": ")) EXPECT_EQ(failure.rfind(c.expected, 0), 0u) << c.name << ": " << failure;
    else EXPECT_EQ(failure, c.expected) << c.name;
    EXPECT_EQ(installedBuild(), "6") << c.name;
    EXPECT_TRUE(fs::exists(app_ / "Contents" / "Resources" / "old-marker")) << c.name;
    // The work folder is created beside the bundle, so a refusal that forgot to remove it would
    // show up in this listing.
    EXPECT_EQ(besideTheApp(), std::vector<fs::path>{"TarnDesktopAgent.app"}) << c.name << ": no work folder is left";
  }
  EVP_PKEY_free(otherKey);
  // The downloaded file never outlives download().
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(UpdaterTest, ArchiveEntriesOutsideTheWorkFolderAreRefused) {
  // Three ways out: climbing at once, climbing after a harmless first folder, and an absolute
  // path. The archives are properly signed, so it is the unpacking itself that must refuse them.
  for (const char* evil : {"../escaped.txt", "TarnDesktopAgent.app/../../escaped.txt", "/tmp/td-escaped-absolute.txt"}) {
    auto entries = bundleEntries();
    entries.push_back({evil, "gotcha", 0644});
    td::UpdateFeed feed = publish(zip(entries));
    std::string failure = failureOf([&] { updater().download(feed); });
    EXPECT_EQ(failure.rfind("download failed: ", 0), 0u) << evil << ": " << failure;
    EXPECT_GT(failure.size(), std::string("download failed: ").size()) << "the archive library's reason";
    EXPECT_EQ(installedBuild(), "6");
  }
  // Nothing landed anywhere outside a work folder.
  for (const auto& item : fs::recursive_directory_iterator(dir_))
    EXPECT_NE(item.path().filename(), "escaped.txt") << item.path();
  // This path lies outside dir_, so the search above can't find it.
  EXPECT_FALSE(fs::exists("/tmp/td-escaped-absolute.txt"));
}

TEST_F(UpdaterTest, DownloadStopsAsSoonAsTheArchivePassesItsAnnouncedSize) {
  td::UpdateFeed feed = publish(zip(bundleEntries()));
  const std::string chunk(1 << 20, 'z');
  const size_t sent = 64;  // MB, where the feed announces a few KB
  // With a Content-Length the excess is known before the body arrives; without one it shows only
  // by counting. Either way 64 MiB is on offer while the feed still describes the small archive.
  for (bool announced : {true, false}) {
    server_.serveRepeated("/agent.zip", chunk, sent, announced);
    std::string failure = failureOf([&] { updater().download(feed); });
    std::string with = announced ? "with a Content-Length" : "without a Content-Length";
    EXPECT_EQ(failure.rfind("update rejected: size ", 0), 0u) << with << ": " << failure;
    // The received size in the middle of the message is left open; only the start and the
    // announced size are checked.
    EXPECT_TRUE(failure.ends_with(", feed says " + std::to_string(feed.size))) << with << ": " << failure;
    EXPECT_LT(server_.lastBodyBytesSent(), 16u << 20) << with << ": the download went on";
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << with;
    EXPECT_EQ(besideTheApp(), std::vector<fs::path>{"TarnDesktopAgent.app"}) << with;
  }
}

TEST_F(UpdaterTest, AnArchiveThatUnpacksToFarMoreThanItsSizeIsRefused) {
  auto entries = bundleEntries();
  entries.push_back({"TarnDesktopAgent.app/Contents/Resources/padding", std::string(16 << 20, '\0'), 0644});
  std::string archive = zip(entries);
  // Makes sure the case is a real one: below 1 MiB the limit of four times the archive's size
  // stays under 4 MiB, well short of the 16 MiB of padding. An archive of 20,000 bytes, for
  // example, may unpack to 80,000.
  ASSERT_LT(archive.size(), 1u << 20) << "the zeros compress well";
  td::UpdateFeed feed = publish(archive);
  EXPECT_EQ(failureOf([&] { updater().download(feed); }),
            "update rejected: the archive unpacks to more than " + std::to_string(4 * archive.size()) + " bytes");
  EXPECT_EQ(installedBuild(), "6");
  EXPECT_EQ(besideTheApp(), std::vector<fs::path>{"TarnDesktopAgent.app"}) << "the partial unpack is gone";
}

TEST_F(UpdaterTest, LinksInTheArchiveMustStayInsideTheApp) {
  struct Case {
    std::string entry, target;
  } outside[] = {
      {"Contents/MacOS/tdhost", "/usr/bin/env"},
      {"Contents/MacOS/tdhost", "../../../../../../../../../../../../../../../../../../../../usr/bin/env"},
      {"Contents/Resources/up", "../../.."},
      {"Contents/Resources/beside", "../../../TarnDesktopAgent.app.other"},  // not there (yet)
      {"Contents/Resources/loop", "loop"},
  };
  // From Contents/Resources, "../../.." is the folder that holds the app, one level too far. The
  // "beside" target starts with the app's own path, so comparing plain text prefixes would take it
  // for inside. "loop" points at itself and never resolves, and gets the same refusal.
  for (const auto& c : outside) {
    auto entries = bundleEntries();
    // Takes out the regular file of that name, so the link is the only entry at its path. For the
    // Resources cases there is nothing to remove.
    std::erase_if(entries, [&](const Entry& e) { return e.path == "TarnDesktopAgent.app/" + c.entry; });
    entries.push_back({"TarnDesktopAgent.app/" + c.entry, "", 0, false, c.target});
    td::UpdateFeed feed = publish(zip(entries));
    EXPECT_EQ(failureOf([&] { updater().download(feed); }),
              "update rejected: " + c.entry + " links outside TarnDesktopAgent.app")
        << c.entry << " -> " << c.target;
    EXPECT_EQ(installedBuild(), "6");
    EXPECT_EQ(besideTheApp(), std::vector<fs::path>{"TarnDesktopAgent.app"}) << c.target;
  }

  // Links that stay inside are kept as links.
  auto entries = bundleEntries();
  entries.push_back({"TarnDesktopAgent.app/Contents/Resources/programs", "", 0, false, "../MacOS"});
  entries.push_back({"TarnDesktopAgent.app/Contents/MacOS/host", "", 0, false, "tdhost"});
  td::UpdateFeed feed = publish(zip(entries));
  fs::path fresh = updater().download(feed);
  EXPECT_TRUE(fs::is_symlink(fresh / "Contents" / "Resources" / "programs"));
  // Reads through both links at once: programs leads to the MacOS folder and host to tdhost in it.
  EXPECT_EQ(readFile(fresh / "Contents" / "Resources" / "programs" / "host"), "#!/bin/sh\necho new host\n");
}

TEST_F(UpdaterTest, PlainHttpArchiveNeedsAnOverrideBase) {
  td::UpdateFeed feed = publish(zip(bundleEntries()));
  // The server keeps running and the archive is good, so the http address is the only ground for
  // refusal once the override is gone.
  unsetenv("TD_UPDATE_BASE");
  EXPECT_EQ(failureOf([&] { updater().download(feed); }), "bad update feed: update URL must be https: " + feed.url);
  feed.url = "not a url";
  EXPECT_EQ(failureOf([&] { updater().download(feed); }), "bad update feed: update URL must be https: not a url");
}

TEST_F(UpdaterTest, GoodUpdateReplacesTheInstalledBundle) {
  td::UpdateFeed feed = publish(zip(bundleEntries()));
  feed.sha256 = upper(feed.sha256);  // either case matches
  server_.serve("/agent.json", feed.encode());
  auto found = updater().check();
  ASSERT_TRUE(found);

  fs::path fresh = updater().download(*found);
  EXPECT_EQ(fresh.filename(), "TarnDesktopAgent.app");
  // The layout is a work folder holding update.zip and a subfolder x, with the unpacked app inside
  // x.
  EXPECT_EQ(fresh.parent_path().filename(), "x");
  fs::path work = fresh.parent_path().parent_path();
  EXPECT_EQ(work.parent_path(), app_.parent_path()) << "the work folder sits beside the bundle";
  EXPECT_TRUE(fs::exists(work / "update.zip"));
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "the downloaded file is gone";
  struct stat st {};
  // A fatal check, because st holds no useful mode if stat fails.
  ASSERT_EQ(stat((fresh / "Contents" / "MacOS" / "tdhost").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR) << "executable bits survive the unzip";
  EXPECT_EQ(installedBuild(), "6") << "download alone changes nothing";

  // A different Updater object does the install; the path returned by download() is all that is
  // handed over.
  updater().install(fresh);
  EXPECT_EQ(installedBuild(), "7");
  EXPECT_EQ(readFile(app_ / "Contents" / "MacOS" / "tdhost"), "#!/bin/sh\necho new host\n");
  EXPECT_FALSE(fs::exists(app_ / "Contents" / "Resources" / "old-marker")) << "no trace of the old copy";
  EXPECT_FALSE(fs::exists(fresh));
  std::vector<fs::path> left;
  for (const auto& item : fs::directory_iterator(app_.parent_path())) left.push_back(item.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"TarnDesktopAgent.app"}) << "old copy and work folder are gone";

  // The new copy no longer sees an update.
  EXPECT_FALSE(updater().check());
}

TEST_F(UpdaterTest, InstallFailureIsReported) {
  // The source doesn't exist, so the message ends in the system's text for that error. The
  // installed copy must still be in place afterwards.
  std::string failure = failureOf([&] { updater().install(dir_ / "nothing-here.app"); });
  EXPECT_EQ(failure, "install failed: No such file or directory");
  EXPECT_EQ(installedBuild(), "6");
}

}  // namespace
