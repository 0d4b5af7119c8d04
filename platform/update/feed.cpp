/*
 * Reads and writes the update feed as RSS with pugixml. parseFeed walks rss/channel/item and picks
 * the standard elements by plain name. It picks the feed's own fields by namespace, resolving each
 * prefix through the enclosing xmlns declarations, so a feed that binds kFeedNamespace to another
 * prefix still parses. writeFeed always binds it to kPrefix on the rss element. Every text value
 * read is trimmed of spaces, tabs and line ends, except the enclosure type.
 */
#include "platform/update/feed.h"

#include <pugixml.hpp>

#include <charconv>
#include <cstring>
#include <sstream>

namespace platform::update {
namespace {

constexpr const char* kPrefix = "kalvento";

// Whether the prefix of `qualified` ("p:local") is bound to our namespace in
// the scope of `scope`, the nearest declaration deciding.
bool inOurNamespace(pugi::xml_node scope, std::string_view qualified, std::string_view local) {
  const size_t colon = qualified.find(':');
  if (colon == std::string_view::npos || qualified.substr(colon + 1) != local) return false;
  const std::string declaration = "xmlns:" + std::string(qualified.substr(0, colon));
  for (pugi::xml_node node = scope; node; node = node.parent()) {
    if (node.type() != pugi::node_element) continue;
    if (pugi::xml_attribute a = node.attribute(declaration.c_str())) return a.value() == kFeedNamespace;
  }
  return false;
}

// Returns the text of the first element child whose name resolves to our namespace with this local
// name, or empty when there is none, so a missing field and an empty one look the same to callers.
std::string ourText(pugi::xml_node item, std::string_view local) {
  for (pugi::xml_node child : item.children()) {
    if (child.type() == pugi::node_element && inOurNamespace(child, child.name(), local))
      return child.text().as_string();
  }
  return "";
}

// Strips leading and trailing spaces, tabs, CR and LF: "  0.6\n" gives "0.6"; an empty or
// all-blank string gives "".
std::string trimmed(const std::string& text) {
  const char* blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Accepts only a whole unsigned decimal: "123456" gives 123456, while "", "-1", "+1", "12a" and
// values beyond uint64_t give nullopt.
std::optional<uint64_t> number(std::string_view text) {
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

Feed parseFeed(std::string_view xml) {
  pugi::xml_document document;
  const pugi::xml_parse_result result =
      document.load_buffer(xml.data(), xml.size(), pugi::parse_default & ~pugi::parse_doctype);
  if (!result) throw FeedError(std::string("the feed is not well-formed XML: ") + result.description());
  pugi::xml_node channel = document.child("rss").child("channel");
  if (!channel) throw FeedError("the feed is not an RSS document with a channel");
  Feed feed;
  feed.title = trimmed(channel.child_value("title"));
  for (pugi::xml_node node : channel.children("item")) {
    FeedItem item;
    item.title = trimmed(node.child_value("title"));
    item.pubDate = trimmed(node.child_value("pubDate"));
    item.version = trimmed(ourText(node, "version"));
    item.shortVersion = trimmed(ourText(node, "shortVersionString"));
    item.minimumSystemVersion = trimmed(ourText(node, "minimumSystemVersion"));
    item.releaseNotesLink = trimmed(ourText(node, "releaseNotesLink"));
    // An item without a version is dropped before its enclosure is looked at.
    if (item.version.empty()) continue;
    if (pugi::xml_node e = node.child("enclosure")) {
      Enclosure enclosure;
      enclosure.url = trimmed(e.attribute("url").value());
      enclosure.type = e.attribute("type").value();
      const auto length = number(trimmed(e.attribute("length").value()));
      // A length that is missing or not a number drops the whole item, not only its enclosure,
      // because the continue skips push_back.
      if (!length) continue;
      enclosure.length = *length;
      // The signature attribute is matched by namespace too; when several match, the last one
      // wins.
      for (pugi::xml_attribute a : e.attributes())
        if (inOurNamespace(e, a.name(), "edSignature")) enclosure.edSignature = trimmed(a.value());
      item.enclosure = std::move(enclosure);
    }
    feed.items.push_back(std::move(item));
  }
  return feed;
}

std::string writeFeed(const Feed& feed) {
  pugi::xml_document document;
  pugi::xml_node declaration = document.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "utf-8";
  pugi::xml_node rss = document.append_child("rss");
  rss.append_attribute("version") = "2.0";
  // Binds kPrefix to kFeedNamespace once on rss; every prefixed name written below relies on this
  // binding to be read back by parseFeed.
  rss.append_attribute((std::string("xmlns:") + kPrefix).c_str()) = std::string(kFeedNamespace).c_str();
  pugi::xml_node channel = rss.append_child("channel");
  channel.append_child("title").text() = feed.title.c_str();
  // Empty fields are left out rather than written as empty elements; parseFeed reads a missing
  // field as empty, so the round trip keeps them.
  auto ours = [](pugi::xml_node parent, const char* local, const std::string& value) {
    if (value.empty()) return;
    parent.append_child((std::string(kPrefix) + ":" + local).c_str()).text() = value.c_str();
  };
  for (const FeedItem& item : feed.items) {
    pugi::xml_node node = channel.append_child("item");
    if (!item.title.empty()) node.append_child("title").text() = item.title.c_str();
    if (!item.pubDate.empty()) node.append_child("pubDate").text() = item.pubDate.c_str();
    ours(node, "version", item.version);
    ours(node, "shortVersionString", item.shortVersion);
    ours(node, "minimumSystemVersion", item.minimumSystemVersion);
    ours(node, "releaseNotesLink", item.releaseNotesLink);
    if (item.enclosure) {
      pugi::xml_node e = node.append_child("enclosure");
      e.append_attribute("url") = item.enclosure->url.c_str();
      e.append_attribute("length") = std::to_string(item.enclosure->length).c_str();
      e.append_attribute("type") = item.enclosure->type.c_str();
      // The enclosure attributes are written even when empty, the signature included.
      e.append_attribute((std::string(kPrefix) + ":edSignature").c_str()) = item.enclosure->edSignature.c_str();
    }
  }
  std::ostringstream out;
  // Uses two-space indentation; the output begins with the version 1.0, utf-8 declaration added
  // above.
  document.save(out, "  ", pugi::format_indent, pugi::encoding_utf8);
  return out.str();
}

}  // namespace platform::update
