/*
 * Drives the real kalvento-make-update to make key files and to publish archives and feeds of
 * small test bundles, then serves them from the fixture's HttpServer. makeKey writes keyFile(name)
 * in dir, makeBundle lays out a bundle that names a feed URL and public key, and publish runs the
 * tool over that bundle and the same key name, then serves the archive and the feed it wrote.
 * snapshot and besides let a test compare a bundle and its folder before and after an update.
 */
#include "tests/support/update_fixture.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/bundle/bundle.h"
#include "platform/cf/plist.h"

namespace testsupport {
namespace fs = std::filesystem;

namespace {

// Everything up to the first newline, or the whole text when there is none, since npos as the
// count takes the rest.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

UpdateFixture::UpdateFixture() { fs::create_directories(dir.path() / "installed"); }

int UpdateFixture::makeUpdate(const std::vector<std::string>& args, std::string* output) {
  std::vector<std::string> command{KV_MAKE_UPDATE};
  command.insert(command.end(), args.begin(), args.end());
  return run(command, output);
}

std::string UpdateFixture::makeKey(const std::string& name) {
  std::string output;
  // Throws with the tool's output so a failing test shows why; the public key is the first line
  // the tool printed.
  if (makeUpdate({"keygen", "--private-key", keyFile(name).string()}, &output) != 0)
    throw std::runtime_error("keygen failed: " + output);
  return firstLine(output);
}

fs::path UpdateFixture::makeBundle(const fs::path& app, const std::string& version, const std::string& publicKey,
                                   const std::string& feedURL, const std::string& identifier) {
  namespace cf = platform::cf;
  fs::create_directories(app / "Contents" / "MacOS");
  cf::Dictionary info;
  info.set("CFBundleIdentifier", cf::Value(identifier));
  info.set("CFBundleName", cf::Value(std::string("Kalvento")));
  info.set("CFBundleExecutable", cf::Value(std::string("Kalvento")));
  info.set("CFBundleVersion", cf::Value(version));
  info.set("CFBundleShortVersionString", cf::Value(version));
  info.set("KalventoUpdateFeedURL", cf::Value(feedURL));
  info.set("KalventoUpdatePublicKey", cf::Value(publicKey));
  cf::writePlistFileAtomically(app / "Contents" / "Info.plist", info);
  // The executable prints CFBundleShortVersionString, and both version keys hold the same value,
  // so what a run prints matches the CFBundleVersion that publish names its archive by.
  fs::copy_file(KV_FIXTURE_APP, app / "Contents" / "MacOS" / "Kalvento", fs::copy_options::overwrite_existing);
  // Its text differs per version, so snapshot shows which bundle's files are in place.
  std::ofstream(app / "Contents" / "Resources.txt") << "resources of " << version << "\n";
  return app;
}

std::vector<uint8_t> UpdateFixture::publish(const fs::path& app, const std::string& key, const std::string& downloadURL,
                                            const std::vector<std::string>& extra) {
  // Version 1.2 gives dir/Kalvento-1.2.tar, served at /downloads/Kalvento-1.2.tar; a bundle
  // without CFBundleVersion gives Kalvento-.tar.
  const std::string version = platform::bundle::Bundle(app).stringForInfoKey("CFBundleVersion").value_or("");
  const fs::path archive = dir / ("Kalvento-" + version + ".tar");
  std::string output;
  // The feed points at this URL, but the archive is still served at downloadPath(version) either
  // way, so a test may point the feed at another place.
  const std::string url = downloadURL.empty() ? server.origin() + downloadPath(version) : downloadURL;
  std::vector<std::string> args{"publish",
                                "--bundle",
                                app.string(),
                                "--private-key",
                                keyFile(key).string(),
                                "--archive",
                                archive.string(),
                                "--url",
                                url,
                                "--feed",
                                feedFile().string(),
                                "--release-notes",
                                server.origin() + "/notes/" + version + ".html"};
  // Extra options follow the fixed ones, so a test can add any the tool accepts.
  args.insert(args.end(), extra.begin(), extra.end());
  if (makeUpdate(args, &output) != 0) throw std::runtime_error("publish failed: " + output);
  const std::string bytes = readFile(archive);
  std::vector<uint8_t> data(bytes.begin(), bytes.end());
  serveDownload(downloadPath(version), data);
  // Served only after the tool has written the feed, since serveFeed reads the file when called.
  serveFeed();
  return data;
}

void UpdateFixture::serveFeed(const std::string& path) { server.setReply(path, {200, readFile(feedFile())}); }

void UpdateFixture::serveDownload(const std::string& path, std::vector<uint8_t> bytes) {
  server.setReply(path, {200, std::string(bytes.begin(), bytes.end())});
}

std::string UpdateFixture::runBundle(const fs::path& app) {
  RunningApplicationsScope scope;  // other runs' watchdogs never count this program
  std::string output;
  run({(app / "Contents" / "MacOS" / "Kalvento").string()}, &output);
  return firstLine(output);
}

std::string UpdateFixture::snapshot(const fs::path& app) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(app)) files.push_back(entry.path());
  // Sorted so the text does not depend on the order the folder is walked in; each entry gives its
  // relative path, then its contents.
  std::sort(files.begin(), files.end());
  std::ostringstream out;
  for (const auto& file : files) out << file.lexically_relative(app).string() << "\n" << readFile(file) << "\n";
  return out.str();
}

std::vector<std::string> UpdateFixture::besides(const fs::path& app) {
  std::vector<std::string> names;
  // Entries are compared as whole paths, so app must be spelled as the iterator spells it,
  // parent_path() joined with the name.
  for (const auto& entry : fs::directory_iterator(app.parent_path()))
    if (entry.path() != app) names.push_back(entry.path().filename().string());
  return names;
}

}  // namespace testsupport
