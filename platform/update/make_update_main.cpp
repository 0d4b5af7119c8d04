// kalvento-make-update: makes key pairs, packs and signs an application
// bundle, and writes or extends the update feed. See README.md.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/bundle/bundle.h"
#include "platform/fileio/fileio.h"
#include "platform/update/archive.h"
#include "platform/update/feed.h"
#include "platform/update/signature.h"

namespace fs = std::filesystem;
using namespace platform::update;

namespace {

// Printed after the message of every UsageError.
constexpr const char* kUsage =
    "usage: kalvento-make-update keygen --private-key FILE\n"
    "       kalvento-make-update public-key --private-key FILE\n"
    "       kalvento-make-update sign --private-key FILE ARCHIVE\n"
    "       kalvento-make-update publish --bundle APP --private-key FILE --archive FILE --url URL --feed FILE\n"
    "                            [--release-notes URL] [--minimum-system-version VERSION] [--title TEXT]\n"
    "                            [--feed-title TEXT]\n";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads the whole file in binary mode, so every byte, line ends included, arrives unchanged; a
// path that cannot be opened throws.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Writes through writeFileAtomically with the given permission bits; a returned error becomes
// std::runtime_error.
void writeFile(const fs::path& path, std::string_view data, mode_t mode = 0644) {
  if (auto error = platform::fileio::writeFileAtomically(path, data, {.mode = mode}))
    throw std::runtime_error(error->message());
}

struct Options {
  std::string command;
  std::map<std::string, std::string> named;
  std::vector<std::string> positional;

  // Returns any value given, even an empty one; require() refuses empty values as well as missing
  // ones.
  std::optional<std::string> get(const std::string& name) const {
    auto it = named.find(name);
    return it == named.end() ? std::nullopt : std::optional(it->second);
  }
  std::string require(const std::string& name) const {
    auto value = get(name);
    if (!value || value->empty()) throw UsageError("--" + name + " is required");
    return *value;
  }
};

// Every argument starting with "--" takes the next one as its value, whatever it looks like:
// "--title --feed" sets title to "--feed". A repeated option keeps its last value, and every other
// argument is positional. Options are not checked against the command.
Options parse(int argc, char** argv) {
  if (argc < 2) throw UsageError("no command");
  Options options;
  options.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) == 0) {
      if (i + 1 >= argc) throw UsageError(arg + " needs a value");
      options.named[arg.substr(2)] = argv[++i];
    } else {
      options.positional.push_back(arg);
    }
  }
  return options;
}

int keygen(const Options& options) {
  const fs::path file = options.require("private-key");
  // symlink_status makes a dangling symbolic link count as existing, so no key is written through
  // it.
  if (fs::exists(fs::symlink_status(file))) throw std::runtime_error(file.string() + " exists; not overwritten");
  const KeyPair pair = generateKeyPair();
  // The private key is readable by its owner only; only the public key goes to standard output.
  writeFile(file, pair.privateKeyPem, 0600);
  std::cout << pair.publicKey << "\n";
  return 0;
}

int publish(const Options& options) {
  const fs::path app = options.require("bundle");
  const std::string key = readText(options.require("private-key"));
  const fs::path archivePath = options.require("archive");
  const std::string url = options.require("url");
  const fs::path feedPath = options.require("feed");

  const platform::bundle::Bundle bundle(app);
  const auto version = bundle.stringForInfoKey("CFBundleVersion");
  if (!version || version->empty()) throw std::runtime_error(app.string() + " has no CFBundleVersion");
  const std::string shortVersion = bundle.stringForInfoKey("CFBundleShortVersionString").value_or("");

  // packFolder throws for anything it will not pack, before any file is written.
  const std::vector<uint8_t> archive = packFolder(app);
  FeedItem item;
  item.version = *version;
  item.shortVersion = shortVersion;
  // The default title is CFBundleName, or the bundle path's stem, plus the display version: name
  // "Foo" with short version "0.6" gives "Foo 0.6".
  item.title = options.get("title").value_or(bundle.stringForInfoKey("CFBundleName").value_or(app.stem().string()) +
                                             " " + (shortVersion.empty() ? *version : shortVersion));
  item.minimumSystemVersion = options.get("minimum-system-version").value_or("");
  item.releaseNotesLink = options.get("release-notes").value_or("");
  item.enclosure = Enclosure{url, archive.size(), std::string(kArchiveType), sign(key, archive)};

  Feed feed;
  // An existing feed is read back through parseFeed, so items that parseFeed leaves out are not in
  // the rewritten feed.
  if (fs::exists(feedPath)) feed = parseFeed(readText(feedPath));
  if (auto title = options.get("feed-title")) feed.title = *title;
  // Takes the item title up to its first space: "Foo 0.6" gives "Foo"; a title without a space is
  // taken whole.
  if (feed.title.empty()) feed.title = item.title.substr(0, item.title.find(' '));
  // Republishing a version replaces its entry, and the new item always goes first.
  std::erase_if(feed.items, [&](const FeedItem& old) { return old.version == item.version; });
  feed.items.insert(feed.items.begin(), item);

  // The archive is written before the feed, so a failure writing the feed leaves the new archive
  // on disk beside the old feed.
  writeFile(archivePath, std::string(archive.begin(), archive.end()));
  writeFile(feedPath, writeFeed(feed));
  // Prints the same base64 signature that went into the feed.
  std::cout << item.enclosure->edSignature << "\n";
  return 0;
}

int run(const Options& options) {
  if (options.command == "keygen") return keygen(options);
  if (options.command == "public-key") {
    std::cout << publicKeyOf(readText(options.require("private-key"))) << "\n";
    return 0;
  }
  if (options.command == "sign") {
    if (options.positional.size() != 1) throw UsageError("sign takes one archive");
    const std::string data = readText(options.positional[0]);
    // Signs the file's raw bytes exactly as read.
    std::cout << sign(readText(options.require("private-key")), std::vector<uint8_t>(data.begin(), data.end())) << "\n";
    return 0;
  }
  if (options.command == "publish") return publish(options);
  throw UsageError("unknown command " + options.command);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // UsageError is caught before std::exception: it exits with 2 and the usage text, while any
    // other exception exits with 1 and only its message.
    return run(parse(argc, argv));
  } catch (const UsageError& e) {
    std::cerr << "kalvento-make-update: " << e.what() << "\n" << kUsage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "kalvento-make-update: " << e.what() << "\n";
    return 1;
  }
}
