#include "TDCore/Updater.h"

#include "TDCore/Base64.h"
#include "TDCore/Version.h"
#include "TDCore/UserDefaults.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>

#ifndef TD_UPDATE_HOST
#define TD_UPDATE_HOST "updates.tarn-desktop.example"
#endif
#ifndef TD_UPDATE_PUBLIC_KEY
#define TD_UPDATE_PUBLIC_KEY "PLACEHOLDER-NOT-A-KEY"
#endif

namespace td {

namespace fs = std::filesystem;

std::string Updater::publicKey = TD_UPDATE_PUBLIC_KEY;

namespace {

// ---- HTTP -------------------------------------------------------------------------------------

void curlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Where the feed goes: a string of at most `limit` bytes; a body that goes past that ends the
// transfer.
struct FeedSink {
  std::string body;
  int64_t limit = 0;
  int64_t received = 0;
  bool tooLarge = false;

  static size_t write(char* data, size_t size, size_t n, void* target) {
    auto* sink = static_cast<FeedSink*>(target);
    const size_t length = size * n;
    sink->received += int64_t(length);
    if (sink->received > sink->limit) {
      sink->tooLarge = true;
      return 0;  // ends the transfer
    }
    sink->body.append(data, length);
    return length;
  }
};

struct Request {
  std::string url;
  long timeoutSeconds = 0;      // whole transfer; 0: none (an idle limit applies instead)
  std::string userAgent;        // empty: no User-Agent header
  bool plainHttpAllowed = false;
  int64_t maxBodyBytes = -1;    // a larger announced Content-Length ends the transfer; -1: no limit
};

// The transfer was ended because the body is larger than the request allows.
struct BodyTooLarge {
  int64_t atLeast;  // bytes the body has at least (announced, or received so far)
};

// Performs a GET and gives the HTTP status (0 when the answer was not HTTP). The body goes to
// write/target. Transport failures throw UpdateError::unreachable with curl's description.
long perform(const Request& r, curl_write_callback write, void* target) {
  curlInit();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) throw std::runtime_error("can't create an HTTP request");
  char error[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, target);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, r.plainHttpAllowed ? "http,https" : "https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 60L);
  if (r.timeoutSeconds > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT, r.timeoutSeconds);
  } else {
    // No overall limit for a download, but give up when nothing arrives for a minute.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  }
  if (!r.userAgent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, r.userAgent.c_str());
  if (r.maxBodyBytes >= 0) curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(r.maxBodyBytes));
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_FILESIZE_EXCEEDED) {
    curl_off_t announced = -1;
    curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    throw BodyTooLarge{std::max<int64_t>(announced, r.maxBodyBytes + 1)};
  }
  if (rc != CURLE_OK) throw UpdateError::unreachable(error[0] ? error : curl_easy_strerror(rc));
  char* scheme = nullptr;
  curl_easy_getinfo(c, CURLINFO_SCHEME, &scheme);
  long status = 0;
  if (scheme && (strcasecmp(scheme, "http") == 0 || strcasecmp(scheme, "https") == 0))
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::string schemeOf(const std::string& url) {
  CURLU* u = curl_url();
  std::string result;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
      result = scheme;
      curl_free(scheme);
    }
  }
  curl_url_cleanup(u);
  for (auto& ch : result) ch = char(tolower(static_cast<unsigned char>(ch)));
  return result;
}

// ---- Files ------------------------------------------------------------------------------------

std::runtime_error fileError(const std::string& what, const fs::path& path, int err) {
  return std::runtime_error(what + " " + path.string() + ": " + std::strerror(err));
}

// A whole file mapped read-only into memory: its pages come from the file and can be dropped and
// read again by the system, so even a large archive costs no anonymous memory.
class MappedFile {
 public:
  explicit MappedFile(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw fileError("can't read", path, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      throw fileError("can't read", path, err);
    }
    size_ = size_t(st.st_size);
    if (size_ > 0) {
      data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (data_ == MAP_FAILED) {
        int err = errno;
        ::close(fd);
        data_ = nullptr;
        throw fileError("can't read", path, err);
      }
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_) ::munmap(data_, size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

// Where a download goes: a file, with its SHA-256 computed on the way. Takes at most `limit`
// bytes; a body that goes past that ends the transfer.
struct ArchiveSink {
  FILE* file = nullptr;
  EVP_MD_CTX* digest = nullptr;
  int64_t limit = 0;
  int64_t received = 0;
  bool tooLarge = false;
  bool writeFailed = false;

  static size_t write(char* data, size_t size, size_t n, void* target) {
    auto* sink = static_cast<ArchiveSink*>(target);
    const size_t length = size * n;
    if (sink->received + int64_t(length) > sink->limit) {
      sink->tooLarge = true;
      sink->received += int64_t(length);
      return 0;  // ends the transfer
    }
    if (fwrite(data, 1, length, sink->file) != length) {
      sink->writeFailed = true;
      return 0;
    }
    EVP_DigestUpdate(sink->digest, data, length);
    sink->received += int64_t(length);
    return length;
  }
};

std::string hex(const unsigned char* bytes, unsigned int length) {
  std::string out;
  char buf[3];
  for (unsigned int i = 0; i < length; ++i) {
    snprintf(buf, sizeof buf, "%02x", bytes[i]);
    out += buf;
  }
  return out;
}

// Removes a temporary file when it goes out of scope; a failure to remove is ignored.
struct TemporaryFile {
  fs::path path;
  ~TemporaryFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// ---- Crypto -----------------------------------------------------------------------------------

bool ed25519Verify(const std::string& publicKeyBase64, const std::string& signatureBase64, std::string_view data) {
  auto key = decodeBase64Strict(publicKeyBase64);
  auto signature = decodeBase64Strict(signatureBase64);
  if (!key || !signature || key->size() != 32) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(key->data()), key->size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

// ---- Unpacking --------------------------------------------------------------------------------

// How much an archive may unpack to: four times its own size, and never more than 1 GiB.
int64_t unpackLimit(int64_t archiveSize) { return std::min<int64_t>(4 * archiveSize, int64_t(1) << 30); }
// How many entries an archive may hold (the bundle has a few dozen).
constexpr int64_t kMaxEntries = 20000;

std::string entryCountText() { return "the archive holds more than " + std::to_string(kMaxEntries) + " entries"; }

// Unpacks the zip at archivePath into destination (created). Executable bits are kept; entries
// that would land outside destination (absolute paths, "..", through a symlink), more than
// kMaxEntries entries and more than maxUnpacked bytes in all are refused. Where symbolic links
// lead is checked afterwards (checkLinksStayInside). A failure of the archive library reads "download failed: " + its message.
void unzip(const fs::path& archivePath, const fs::path& destination, int64_t maxUnpacked) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) throw std::runtime_error("can't create " + destination.string() + ": " + ec.message());

  struct Archives {
    archive* in = archive_read_new();
    archive* out = archive_write_disk_new();
    ~Archives() {
      archive_read_free(in);
      archive_write_free(out);
    }
  } a;
  archive_read_support_format_zip(a.in);
  archive_write_disk_set_options(a.out, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                            ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_NO_OVERWRITE);
  auto failed = [](archive* ar) {
    const char* message = archive_error_string(ar);
    return UpdateError::download(message ? message : "unreadable archive");
  };
  if (archive_read_open_filename(a.in, archivePath.c_str(), 1 << 16) != ARCHIVE_OK) throw failed(a.in);

  auto relocate = [&](const char* name) -> std::optional<std::string> {
    if (!name) return std::nullopt;
    std::string_view n(name);
    if (n.empty()) throw UpdateError::download("Empty path");
    if (n.front() == '/') throw UpdateError::download("Path is absolute: " + std::string(n));
    return (destination / n).string();
  };
  auto tooBig = [&] {
    return UpdateError::verify("the archive unpacks to more than " + std::to_string(maxUnpacked) + " bytes");
  };

  int64_t unpacked = 0;  // the extent of every file written so far
  for (int64_t entries = 0;; ++entries) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.in, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) throw failed(a.in);
    if (entries >= kMaxEntries) throw UpdateError::verify(entryCountText());
    auto path = relocate(archive_entry_pathname(entry));
    if (!path) throw UpdateError::download("Entry without a name");
    archive_entry_set_pathname(entry, path->c_str());
    if (auto link = relocate(archive_entry_hardlink(entry))) archive_entry_set_hardlink(entry, link->c_str());
    if (archive_write_header(a.out, entry) < ARCHIVE_WARN) throw failed(a.out);
    if (archive_entry_size(entry) > 0) {
      if (archive_entry_size(entry) > maxUnpacked - unpacked) throw tooBig();
      const void* block;
      size_t size;
      la_int64_t offset;
      int64_t extent = 0;  // of this entry
      for (;;) {
        r = archive_read_data_block(a.in, &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) throw failed(a.in);
        // Counted by where the block ends, so that neither a wrong declared size nor a gap
        // (a sparse stretch) gets past the limit.
        if (offset < 0 || int64_t(size) > maxUnpacked || offset > maxUnpacked - int64_t(size)) throw tooBig();
        const int64_t end = offset + int64_t(size);
        if (end > extent) {
          if (end - extent > maxUnpacked - unpacked) throw tooBig();
          unpacked += end - extent;
          extent = end;
        }
        if (archive_write_data_block(a.out, block, size, offset) < ARCHIVE_WARN) throw failed(a.out);
      }
    }
    if (archive_write_finish_entry(a.out) < ARCHIVE_WARN) throw failed(a.out);
  }
  if (archive_write_close(a.out) < ARCHIVE_WARN) throw failed(a.out);
}

// Every symbolic link under folder must lead, once resolved on disk, to a place inside bundle.
// The first that does not is named relative to the bundle.
void checkLinksStayInside(const fs::path& folder, const fs::path& bundle) {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(bundle, ec);
  if (ec) throw std::runtime_error("can't resolve " + bundle.string() + ": " + ec.message());
  auto inside = [&](const fs::path& p) {
    auto rel = p.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
  };
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    // The target as seen from the link's own (real) folder, then every link on the way followed;
    // a part that does not exist (a dangling link) is taken as written.
    std::error_code resolve;
    fs::path written = fs::read_symlink(it->path(), resolve);
    fs::path target = resolve ? fs::path() : fs::weakly_canonical(it->path().parent_path() / written, resolve);
    if (resolve || !inside(target)) {
      fs::path shown = it->path().lexically_relative(bundle);
      if (shown.empty() || *shown.begin() == "..") shown = it->path().lexically_relative(folder);
      throw UpdateError::verify(shown.string() + " links outside " + bundle.filename().string());
    }
  }
  if (ec) throw std::runtime_error("can't read " + folder.string() + ": " + ec.message());
}

// A work folder that is removed, with everything in it, unless keep() was called.
struct WorkFolder {
  fs::path path;
  bool kept = false;
  void keep() { kept = true; }
  ~WorkFolder() {
    std::error_code ec;
    if (!kept && !path.empty()) fs::remove_all(path, ec);
  }
};

const char* kWorkFolderPrefix = ".update-";

}  // namespace

// ---- Updater ----------------------------------------------------------------------------------

static std::string joinFeed(const std::string& base, const std::string& app) {
  std::string url = base;
  if (url.empty() || url.back() != '/') url += '/';
  return url + app + ".json";
}

static int64_t buildOf(const AppBundle& bundle) {
  if (auto v = bundle.infoString("CFBundleVersion"))
    if (auto n = parseDecimal(*v)) return *n;
  return TDVersion::build;
}

Updater::Updater(const std::string& app, const AppBundle& bundle)
    : feedURL(joinFeed(overrideBase().value_or(builtInBase()), app)),
      bundleURL(bundle.path()),
      bundleID(bundle.identifier().value_or("")),
      currentBuild(buildOf(bundle)) {}

std::optional<std::string> Updater::overrideBase() {
  if (const char* env = std::getenv("TD_UPDATE_BASE")) return std::string(env);
  return UserDefaults::string("updateBase");
}

std::string Updater::builtInBase() { return std::string("https://") + TD_UPDATE_HOST + "/updates/linux/"; }

bool Updater::canUpdate() const {
  if (bundleURL.extension() != ".app") return false;
  std::string path = bundleURL.string();
  if (path.find("/AppTranslocation/") != std::string::npos) return false;
  fs::path folder = bundleURL.parent_path();
  if (folder.empty()) folder = ".";
  return ::access(folder.c_str(), W_OK) == 0;
}

std::vector<int64_t> Updater::parseVersion(const std::string& text) {
  std::vector<int64_t> numbers;
  size_t start = 0;
  while (start <= text.size()) {
    size_t dot = text.find('.', start);
    if (dot == std::string::npos) dot = text.size();
    if (auto n = parseDecimal(text.substr(start, dot - start))) numbers.push_back(*n);
    start = dot + 1;
  }
  return numbers;
}

std::vector<int64_t> Updater::systemVersion() {
  // The kernel release, e.g. "6.1.0-18-amd64": the leading digits of its first three pieces.
  struct utsname u {};
  if (uname(&u) != 0) return {0, 0, 0};
  std::vector<int64_t> numbers;
  const char* p = u.release;
  while (numbers.size() < 3 && *p >= '0' && *p <= '9') {
    int64_t n = 0;
    while (*p >= '0' && *p <= '9') n = n * 10 + (*p++ - '0');
    numbers.push_back(n);
    if (*p != '.') break;
    ++p;
  }
  numbers.resize(3, 0);
  return numbers;
}

std::optional<UpdateFeed> Updater::check() const {
  // A feed is a small JSON document: a body past kMaxFeedBytes is refused as soon as it is
  // announced or received, not read on for the rest of the timeout.
  FeedSink sink;
  sink.limit = kMaxFeedBytes;
  auto tooLarge = [] {
    return UpdateError::badFeed("the feed is larger than " + std::to_string(kMaxFeedBytes) + " bytes");
  };
  Request request{feedURL, 30, std::string("TarnDesktop/") + TDVersion::marketing, overrideBase().has_value(),
                  kMaxFeedBytes};
  long status = 0;
  try {
    status = perform(request, FeedSink::write, &sink);
  } catch (const BodyTooLarge&) {
    throw tooLarge();
  } catch (const UpdateError&) {
    if (sink.tooLarge) throw tooLarge();
    throw;
  }
  const std::string& body = sink.body;
  if (status != 200) throw UpdateError::badFeed("HTTP " + std::to_string(status) + " from " + feedURL);
  UpdateFeed feed;
  try {
    feed = UpdateFeed::decode(body);
  } catch (const std::invalid_argument& e) {
    throw UpdateError::badFeed(e.what());
  }
  if (currentBuild >= feed.build) return std::nullopt;
  if (feed.minimumSystemVersion) {
    auto required = parseVersion(*feed.minimumSystemVersion);
    required.resize(3, 0);
    if (systemVersion() < required) return std::nullopt;
  }
  return feed;
}

const std::vector<std::string>& Updater::requiredExecutables() {
  static const std::vector<std::string> names{"TarnDesktopAgent", "tdhost"};
  return names;
}

std::filesystem::path Updater::download(const UpdateFeed& feed) const {
  // 1. Only https, unless a test or staging base is in force.
  std::string scheme = schemeOf(feed.url);
  bool overridden = overrideBase().has_value();
  if (scheme.empty() || (scheme != "https" && !overridden))
    throw UpdateError::badFeed("update URL must be https: " + feed.url);

  // 2-3. Fetch into a temporary file that goes away however this ends, hashing on the way. The
  // transfer ends as soon as the body is longer than the feed says.
  TemporaryFile temp;
  ArchiveSink sink;
  sink.limit = std::max<int64_t>(feed.size, 0);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("can't compute SHA-256");
  sink.digest = digest.get();
  {
    std::string pattern = (fs::temp_directory_path() / "TarnDesktopUpdate-XXXXXX").string();
    int fd = mkstemp(pattern.data());
    if (fd < 0) throw fileError("can't create", pattern, errno);
    temp.path = pattern;
    sink.file = fdopen(fd, "wb");
    if (!sink.file) {
      ::close(fd);
      throw fileError("can't write", temp.path, errno);
    }
    auto tooLarge = [&](int64_t atLeast) {
      return UpdateError::verify("size at least " + std::to_string(atLeast) + ", feed says " + std::to_string(feed.size));
    };
    long status = 0;
    try {
      Request request{feed.url, 0, "", overridden, sink.limit};
      status = perform(request, ArchiveSink::write, &sink);
    } catch (const BodyTooLarge& large) {
      fclose(sink.file);
      throw tooLarge(large.atLeast);
    } catch (...) {
      fclose(sink.file);
      if (sink.tooLarge) throw tooLarge(sink.received);
      if (sink.writeFailed) throw fileError("can't write", temp.path, errno);
      throw;
    }
    if (fclose(sink.file) != 0) throw fileError("can't write", temp.path, errno);
    if (status != 200) throw UpdateError::download("HTTP " + std::to_string(status) + " from " + feed.url);
  }

  // 4-7. Length, digest, signature, all over the bytes exactly as downloaded.
  if (sink.received != feed.size)
    throw UpdateError::verify("size " + std::to_string(sink.received) + ", feed says " + std::to_string(feed.size));
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int sumLength = 0;
  EVP_DigestFinal_ex(digest.get(), sum, &sumLength);
  std::string expected = feed.sha256;
  for (auto& ch : expected) ch = char(tolower(static_cast<unsigned char>(ch)));
  if (hex(sum, sumLength) != expected) throw UpdateError::verify("SHA-256 mismatch");
  {
    MappedFile archive(temp.path);
    if (int64_t(archive.bytes().size()) != feed.size)
      throw UpdateError::verify("size " + std::to_string(archive.bytes().size()) + ", feed says " + std::to_string(feed.size));
    if (!ed25519Verify(publicKey, feed.signature, archive.bytes())) throw UpdateError::verify("bad signature");
  }

  // 8. A fresh work folder beside the bundle, on the same file system, so that install is a rename.
  // It goes away again unless every check below passes.
  std::string pattern = (bundleURL.parent_path() / ("." + bundleURL.filename().string() + kWorkFolderPrefix + "XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw fileError("can't create a work folder in", bundleURL.parent_path(), errno);
  WorkFolder work{pattern};

  // 9-10. Keep a copy of the archive and unpack it into x, within bounds; links stay in the app.
  std::error_code copyError;
  fs::copy_file(temp.path, work.path / "update.zip", copyError);
  if (copyError) throw std::runtime_error("can't write " + (work.path / "update.zip").string() + ": " + copyError.message());
  unzip(work.path / "update.zip", work.path / "x", unpackLimit(feed.size));
  checkLinksStayInside(work.path / "x", work.path / "x" / bundleURL.filename());

  // 11. The new bundle carries the running bundle's name and identifier.
  std::string name = bundleURL.filename().string();
  AppBundle fresh(work.path / "x" / name);
  auto id = fresh.identifier();
  if (!fresh.loads() || !id || id->empty() || *id != bundleID)
    throw UpdateError::verify("zip doesn't contain " + name + " with id " + bundleID);

  // 12. Its build is the one the feed announced.
  auto build = fresh.infoString("CFBundleVersion");
  auto number = build ? parseDecimal(*build) : std::nullopt;
  if (!number || *number != feed.build) throw UpdateError::verify("app build doesn't match the feed");

  // 13. Its code.
  verifySignature(fresh.path());
  work.keep();
  return fresh.path();
}

void Updater::verifySignature(const std::filesystem::path& newBundle) const {
  // Without platform code signing there is no signer to compare: the archive's own Ed25519
  // signature vouches for the content. What is left to check is that the new bundle's programs
  // are there and runnable.
  for (const auto& name : requiredExecutables()) {
    fs::path exe = newBundle / "Contents" / "MacOS" / name;
    struct stat st {};
    if (::stat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0 ||
        ::access(exe.c_str(), X_OK) != 0)
      throw UpdateError::verify("can't read the new app's signature");
  }
}

std::optional<std::string> Updater::ownTeamID() { return std::nullopt; }

void Updater::install(const std::filesystem::path& app) const {
  // Swap the two folders in one step: the new bundle takes the running bundle's place and the old
  // one lands where the new one was.
  if (::renameat2(AT_FDCWD, app.c_str(), AT_FDCWD, bundleURL.c_str(), RENAME_EXCHANGE) != 0)
    throw UpdateError::install(std::strerror(errno));
  std::error_code ec;
  fs::remove_all(app, ec);  // the old copy; a leftover here does no harm
  // The work folder (.NAME.update-XXXXXX/x/NAME) has served its purpose.
  fs::path work = app.parent_path().parent_path();
  if (work.filename().string().rfind("." + bundleURL.filename().string() + kWorkFolderPrefix, 0) == 0)
    fs::remove_all(work, ec);
}

}  // namespace td
