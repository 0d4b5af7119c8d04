// The update feed: an RSS 2.0 document with one item per release, our
// fields in the namespace kFeedNamespace (prefix "kalvento" when we write):
//
//   <item>
//     <title>Kalvento 0.6</title>
//     <kalvento:version>0.6.0</kalvento:version>                  bundle version, compared
//     <kalvento:shortVersionString>0.6</kalvento:shortVersionString>   shown to the user
//     <kalvento:minimumSystemVersion>12.0</kalvento:minimumSystemVersion>
//     <kalvento:releaseNotesLink>https://…/0.6.html</kalvento:releaseNotesLink>
//     <enclosure url="https://…/Kalvento-0.6.0.tar" length="123456"
//                type="application/x-tar" kalvento:edSignature="base64…"/>
//   </item>
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::update {

inline constexpr std::string_view kFeedNamespace = "urn:de.quorvantis.kalvento:update";
inline constexpr std::string_view kArchiveType = "application/x-tar";

struct FeedError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Enclosure {
  std::string url;
  uint64_t length = 0;
  std::string type;
  std::string edSignature;  // base64
};

struct FeedItem {
  std::string title;
  std::string pubDate;
  std::string version;
  std::string shortVersion;          // may be empty
  std::string minimumSystemVersion;  // may be empty: any
  std::string releaseNotesLink;      // may be empty
  std::optional<Enclosure> enclosure;

  // The short version, else the version.
  const std::string& displayVersion() const { return shortVersion.empty() ? version : shortVersion; }
};

struct Feed {
  std::string title;
  std::vector<FeedItem> items;
};

// Throws FeedError for a document that is not an RSS feed. Items without a
// version, or with an enclosure whose length is not a number, are left out.
Feed parseFeed(std::string_view xml);
std::string writeFeed(const Feed& feed);

}  // namespace platform::update
