// Updates as a person publishes them: key pairs and feeds made with the
// real kalvento-make-update, small bundles whose program prints their
// version, and a feed server on 127.0.0.1.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/http_server.h"
#include "tests/support/support.h"

namespace testsupport {

class UpdateFixture {
 public:
  static constexpr const char* kFeedPath = "/feed/appcast.xml";
  static constexpr const char* kIdentifier = "de.quorvantis.kalvento";

  UpdateFixture();

  // A key pair made with `kalvento-make-update keygen`; answers the public key.
  std::string makeKey(const std::string& name);
  // Lays out <dir>/<name> with the fixture program as its executable.
  std::filesystem::path makeBundle(const std::filesystem::path& app, const std::string& version,
                                   const std::string& publicKey, const std::string& feedURL,
                                   const std::string& identifier = kIdentifier);
  // Publishes `app` with `kalvento-make-update publish`: its archive is served
  // at /downloads/<file>, the feed at kFeedPath (extended), unless
  // `downloadURL` says otherwise. Answers the archive's bytes.
  std::vector<uint8_t> publish(const std::filesystem::path& app, const std::string& key,
                               const std::string& downloadURL = "", const std::vector<std::string>& extra = {});
  // Serves the feed file as it is now (after publish() or changes to it).
  void serveFeed(const std::string& path = kFeedPath);
  void serveDownload(const std::string& path, std::vector<uint8_t> bytes);

  std::string feedURL(const std::string& path = kFeedPath) const { return server.origin() + path; }
  std::string downloadPath(const std::string& version) const { return "/downloads/Kalvento-" + version + ".tar"; }
  std::filesystem::path keyFile(const std::string& name) const { return dir / (name + ".pem"); }
  std::filesystem::path feedFile() const { return dir / "appcast.xml"; }

  // Runs the bundle's program; answers what it printed.
  static std::string runBundle(const std::filesystem::path& app);
  // Info.plist and every file of the bundle, to compare before and after.
  static std::string snapshot(const std::filesystem::path& app);
  // Entries in the folder of `app` other than `app` itself.
  static std::vector<std::string> besides(const std::filesystem::path& app);

  static int makeUpdate(const std::vector<std::string>& args, std::string* output = nullptr);

  TempDir dir{"kalvento-update"};
  HttpServer server;
};

}  // namespace testsupport
