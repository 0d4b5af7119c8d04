/*
 * Exercises the plist layer: round trips of every value kind through XML and binary, the date
 * range and precision each format keeps, strict typed dictionary lookups, rejection of malformed,
 * truncated, oversized and too deeply nested input, atomic file writes, and the file-kind checks
 * of readPlistFile. Shared helpers build one dictionary holding every kind, XML of a chosen
 * nesting depth, and binary plists with patched bytes that the writer itself would never emit.
 * File tests work in folders named by process id and remove them at the end.
 */
#include "platform/cf/plist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <fstream>

using namespace platform::cf;

namespace {

// Thirteen entries covering each kind, including an empty string, non-ASCII text, an integer
// beyond 32 bits, both booleans and empty containers inside an array; tests rely on the count 13,
// the first key "Name" and the last key "Nested".
Value everyKind() {
  return Dictionary{
      {"Name", "Kalvento"},
      {"Blank", ""},
      {"Unicode", "Wärme 🔋"},
      {"Count", 42},
      {"Negative", -1500},
      {"Large", int64_t{1} << 40},
      {"Ratio", 0.75},
      {"On", true},
      {"Off", false},
      {"Bytes", Data{0x00, 0x0A, 0xFF, 0x40}},
      {"When", Date{700000000}},  // XML dates carry whole seconds
      {"List", Array{1, "two", Array{}, Dictionary{}}},
      {"Nested", Dictionary{{"Watts", 96}, {"Inner", Dictionary{{"Deep", Array{true}}}}}},
  };
}

// Wraps depth arrays, each opened and then closed, in a plist root; depth 2 gives
// "<array><array></array></array>", and depth 0 gives an empty plist body.
std::string nestedXml(int depth) {
  std::string body;
  for (int i = 0; i < depth; ++i) body += "<array>";
  for (int i = 0; i < depth; ++i) body += "</array>";
  return "<?xml version=\"1.0\"?><plist version=\"1.0\">" + body + "</plist>";
}

}  // namespace

// Runs each round-trip test once per format.
class PlistRoundTrip : public ::testing::TestWithParam<PlistFormat> {};

TEST_P(PlistRoundTrip, EveryValueKindSurvives) {
  const Value original = everyKind();
  const Value back = parsePlist(serializePlist(original, GetParam()));
  // describe(back) is printed only on failure, to show what actually came back.
  EXPECT_EQ(back, original) << describe(back);
  // Key order is kept, so written files read in a stable order.
  const auto& entries = back.asDictionary()->entries();
  ASSERT_EQ(entries.size(), 13u);
  EXPECT_EQ(entries.front().first, "Name");
  EXPECT_EQ(entries.back().first, "Nested");
}

// Names the two instances "xml" and "binary" instead of by index.
INSTANTIATE_TEST_SUITE_P(Formats, PlistRoundTrip, ::testing::Values(PlistFormat::xml, PlistFormat::binary),
                         [](const auto& info) { return info.param == PlistFormat::xml ? "xml" : "binary"; });

// Every date of the years 1 to 9999 survives to the second in XML and
// exactly in binary; the plist library's own date calls hold only 1932 to
// 2069 (32-bit seconds around 2001).
TEST(PlistDates, RoundTripInBothFormats) {
  // Each case pairs a count of seconds with the exact text the XML writer must emit; the cases sit
  // on both sides of the 32-bit second limits and at both ends of the supported range.
  struct Case {
    double seconds;  // since 2001-01-01
    const char* xml;
  } cases[] = {
      {-63113904000.0, "0001-01-01T00:00:00Z"},
      {-12649219201.0, "1600-02-29T23:59:59Z"},
      {-3187296000.0, "1900-01-01T00:00:00Z"},
      {-2147483649.0, "1932-12-13T20:45:51Z"},
      {-2147483648.0, "1932-12-13T20:45:52Z"},
      {-978307201.0, "1969-12-31T23:59:59Z"},
      {-978307200.0, "1970-01-01T00:00:00Z"},
      {-1.0, "2000-12-31T23:59:59Z"},
      {0.0, "2001-01-01T00:00:00Z"},
      {1169176448.0, "2038-01-19T03:14:08Z"},
      {2147483647.0, "2069-01-19T03:14:07Z"},
      {2147483648.0, "2069-01-19T03:14:08Z"},
      {3129278400.0, "2100-03-01T12:00:00Z"},
      {252423993599.0, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    // The date appears both as a dictionary value and inside an array, so both container paths of
    // the writer and the reader are checked.
    const Value value = Dictionary{{"When", Date{c.seconds}}, {"List", Array{Date{c.seconds}, 1}}};
    const auto xml = serializePlist(value, PlistFormat::xml);
    const std::string text(xml.begin(), xml.end());
    // Searching for the whole date element checks the text form itself, not only that the round
    // trip agrees.
    EXPECT_NE(text.find(std::string("<date>") + c.xml + "</date>"), std::string::npos) << text;
    EXPECT_EQ(parsePlist(xml), value) << c.xml;
    EXPECT_EQ(parsePlist(serializePlist(value, PlistFormat::binary)), value) << c.xml;
  }
}

TEST(PlistDates, FractionsStayInBinaryAndXmlKeepsTheWholeSecond) {
  // XML is expected to floor, not round or truncate toward zero: -1.5 must read back as -2 and
  // 0.75 as 0, so a negative fraction moves to the earlier second.
  for (const double seconds : {-1.5, -978307200.25, 0.75, 2147483648.5, -63113903999.5}) {
    const Value value = Dictionary{{"When", Date{seconds}}};
    EXPECT_EQ(parsePlist(serializePlist(value, PlistFormat::binary)), value) << seconds;
    EXPECT_EQ(parsePlist(serializePlist(value, PlistFormat::xml)),
              Value(Dictionary{{"When", Date{std::floor(seconds)}}}))
        << seconds;
  }
}

TEST(PlistDates, WhatXmlCannotHoldIsAnErrorAndBinaryHoldsIt) {
  // The first two lie one second outside the XML range on either side; the others are huge,
  // infinite and NaN.
  const double beyond[] = {-63113904001.0, 252423993600.0, 1e300, std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()};
  for (const double seconds : beyond) {
    const Value value = Dictionary{{"When", Date{seconds}}};
    EXPECT_THROW(serializePlist(value, PlistFormat::xml), PlistError) << seconds;
    const Value back = parsePlist(serializePlist(value, PlistFormat::binary));
    const auto date = back.asDictionary()->getDate("When");
    ASSERT_TRUE(date) << seconds;
    // NaN never equals itself, so it is checked with isnan instead of EXPECT_EQ.
    if (std::isnan(seconds)) {
      EXPECT_TRUE(std::isnan(date->secondsSinceReferenceDate));
    } else {
      EXPECT_EQ(date->secondsSinceReferenceDate, seconds);
    }
  }
}

TEST(CfValue, TypedLookUpsAnswerAbsentForMissingKeysAndOtherKinds) {
  const Value v = everyKind();
  // d refers into v, so v must outlive it.
  const Dictionary& d = *v.asDictionary();
  EXPECT_EQ(d.getString("Name"), "Kalvento");
  EXPECT_EQ(d.getInteger("Count"), 42);
  // getNumber widens an integer entry, while getReal below refuses that same entry.
  EXPECT_EQ(d.getNumber("Count"), 42.0);
  EXPECT_EQ(d.getNumber("Ratio"), 0.75);
  EXPECT_EQ(d.getBool("On"), true);
  ASSERT_NE(d.getDictionary("Nested"), nullptr);
  EXPECT_EQ(d.getDictionary("Nested")->getInteger("Watts"), 96);

  EXPECT_FALSE(d.getString("Missing"));
  // Typed getters never convert between kinds: no string from an integer, and no integer from a
  // string or a real.
  EXPECT_FALSE(d.getString("Count"));
  EXPECT_FALSE(d.getInteger("Name"));
  EXPECT_FALSE(d.getInteger("Ratio"));
  EXPECT_FALSE(d.getBool("Count"));
  EXPECT_FALSE(d.getReal("Count"));
  // Container getters signal a missing key or wrong kind with nullptr; scalar getters do it with
  // an empty optional.
  EXPECT_EQ(d.getDictionary("List"), nullptr);
  EXPECT_EQ(d.getArray("Nested"), nullptr);
  EXPECT_EQ(d.getData("Name"), nullptr);
}

TEST(CfValue, DictionaryEqualityIgnoresKeyOrder) {
  Dictionary a{{"x", 1}, {"y", 2}};
  Dictionary b{{"y", 2}, {"x", 1}};
  EXPECT_EQ(a, b);
  // set replaces the value of an existing key rather than adding a duplicate, so after one erase b
  // holds only "y".
  b.set("x", 3);
  EXPECT_NE(a, b);
  EXPECT_TRUE(b.erase("x"));
  // A second erase of the same key reports false.
  EXPECT_FALSE(b.erase("x"));
  EXPECT_EQ(b.size(), 1u);
}

namespace {

// `value` as a binary plist with the bytes `from` replaced by `to`.
std::string binaryWith(const Value& value, const std::string& from, const std::string& to) {
  const auto bytes = serializePlist(value, PlistFormat::binary);
  std::string text(bytes.begin(), bytes.end());
  // Only the first match is replaced.
  const size_t at = text.find(from);
  if (at == std::string::npos) ADD_FAILURE() << "no such bytes to replace";
  // On a miss the test is marked failed and an empty string is returned, which the parser rejects
  // anyway.
  return at == std::string::npos ? std::string() : text.replace(at, from.size(), to);
}

}  // namespace

TEST(Plist, MalformedInputIsAnErrorNotAPartialValue) {
  using namespace std::string_literals;
  // Covers empty and non-plist text, XML cut off inside a dictionary, a key with no value, and
  // binary headers followed by junk. Both forged binary inputs keep their length ("Rab" to three
  // bytes, "\0b" to two), so only the NUL inside the key differs from a valid file.
  const std::vector<std::string> inputs = {
      "",
      "hello",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key>",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><integer>1</integer><key>b</key></plist>",
      "bplist00",
      std::string("bplist00") + std::string(40, '\xff'),
      std::string("bplist00\xd1\x01\x02") + std::string(32, '\0'),
      // A NUL in a dictionary key, as ASCII and as UTF-16, and raw in XML.
      binaryWith(Dictionary{{"ab", true}}, "Rab", "Ra\0"s),
      binaryWith(Dictionary{{"\u00e4b", true}}, "\0b"s, "\0\0"s),
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a\0b</key><true/></dict></plist>"s,
  };
  for (const auto& input : inputs) {
    EXPECT_THROW(parsePlist(input), PlistError) << "input: " << input;
  }
}

TEST(Plist, TruncatedBinaryIsRejected) {
  auto bytes = serializePlist(everyKind(), PlistFormat::binary);
  // Cuts at one byte short, at half and at 20 bytes; none of them may yield a partial value.
  for (size_t cut : {bytes.size() - 1, bytes.size() / 2, size_t{20}}) {
    std::vector<uint8_t> truncated(bytes.begin(), bytes.begin() + static_cast<long>(cut));
    EXPECT_THROW(parsePlist(truncated), PlistError) << "cut at " << cut;
  }
}

TEST(Plist, OversizedInputIsRejected) {
  const auto bytes = serializePlist(everyKind(), PlistFormat::xml);
  // The limit is inclusive: a maxBytes equal to the size passes, one less fails.
  EXPECT_THROW(parsePlist(bytes, PlistLimits{.maxBytes = bytes.size() - 1}), PlistError);
  EXPECT_NO_THROW(parsePlist(bytes, PlistLimits{.maxBytes = bytes.size()}));
}

TEST(Plist, DeepNestingIsRejectedBeforeParsing) {
  // The default depth limit lets 10 levels through and refuses 65; at 100000 levels the refusal
  // has to come before any recursive reading.
  EXPECT_NO_THROW(parsePlist(nestedXml(10)));
  EXPECT_THROW(parsePlist(nestedXml(65)), PlistError);
  EXPECT_THROW(parsePlist(nestedXml(100000)), PlistError);

  Value deep = Array{};
  // 71 levels: past the default limit, but within a maxDepth of 100.
  for (int i = 0; i < 70; ++i) deep = Array{deep};
  const auto binary = serializePlist(deep, PlistFormat::binary);
  EXPECT_THROW(parsePlist(binary), PlistError);
  EXPECT_NO_THROW(parsePlist(binary, PlistLimits{.maxDepth = 100}));
}

// Each level hides its closing tag where an XML reader sees none, so that a
// count of tags stays low while libplist nests 100000 deep and the reader
// overflows the stack.
TEST(Plist, MarkupThatHidesNestingIsRefused) {
  constexpr int kLevels = 100000;
  auto repeat = [](std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
  };
  auto plist = [](const std::string& body) {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\">" + body + "</plist>";
  };
  const std::string closings = repeat("</array>", kLevels);
  // The first case hides every closing tag in a comment before the openings; the next ones follow
  // each opening with a fake closing inside a comment, CDATA, a processing instruction, a DOCTYPE
  // or a quoted attribute. The last one starts with a stray closing tag: a counter driven to -1 by
  // it would peak at 64 and pass, though the arrays nest 65 deep.
  const std::string cases[] = {
      plist("<!-- " + closings + " -->" + repeat("<array>", kLevels) + closings),
      plist(repeat("<array><!-- </array> -->", kLevels) + closings),
      plist(repeat("<array><![CDATA[ </array> ]]>", kLevels) + closings),
      plist(repeat("<array><?pi </array> ?>", kLevels) + closings),
      plist(repeat("<array><!DOCTYPE x [ </array> ]>", kLevels) + closings),
      plist(repeat("<array a=\"</array>\">", kLevels) + closings),
      plist(repeat("<array a='>'</array>'>", kLevels) + closings),
      plist("</array>" + repeat("<array>", 65) + repeat("</array>", 65)),
  };
  for (const auto& text : cases) {
    // The inputs run to megabytes, so only their first 80 characters go into a failure message.
    EXPECT_THROW(parsePlist(text), PlistError) << text.substr(0, 80);
  }
}

TEST(Plist, CommentsDeclarationsAndCdataStillRead) {
  // Valid input using every construct the nesting check must see through: declaration, DOCTYPE,
  // comment, single-quoted attribute, a space before >, a self-closing array and CDATA holding an
  // ampersand.
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<!-- written by hand -->\n"
      "<plist version='1.0'><dict ><key>a</key><array/><key>b</key><string><![CDATA[x & y]]></string>"
      "<key>c</key><array><dict/></array></dict></plist>";
  EXPECT_EQ(parsePlist(text), Value(Dictionary{{"a", Array{}}, {"b", "x & y"}, {"c", Array{Dictionary{}}}}));
}

TEST(Plist, FilesAreWrittenAtomicallyAndReadBack) {
  // The process id in the folder name keeps test processes that run in parallel from sharing
  // files.
  const auto dir = std::filesystem::temp_directory_path() / ("cf_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "settings.plist";
  writePlistFileAtomically(file, everyKind());
  // Overwrites the first file in the other format; only the second value may read back.
  writePlistFileAtomically(file, Dictionary{{"Second", true}}, PlistFormat::binary);
  EXPECT_EQ(readPlistFile(file), Value(Dictionary{{"Second", true}}));
  size_t files = 0;
  // A single entry left means the atomic write removed its temporary file.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1u) << "no temporary file is left behind";

  std::ofstream(dir / "broken.plist") << "<plist><dict><key>x";
  // try/catch instead of EXPECT_THROW, so the message can be checked for the file name.
  try {
    readPlistFile(dir / "broken.plist");
    FAIL() << "a broken file must not read";
  } catch (const PlistError& e) {
    EXPECT_NE(std::string(e.what()).find("broken.plist"), std::string::npos);
  }
  // A missing file must surface as PlistError as well, not as a filesystem exception.
  EXPECT_THROW(readPlistFile(dir / "missing.plist"), PlistError);
  std::filesystem::remove_all(dir);
}

// What sits in a file's place may be no file: a FIFO would hold an open()
// up for good and a device would feed it forever. Each is an error at once;
// a link is one too where none is expected.
TEST(Plist, OnlyRegularFilesAreReadAndLinksOnlyWhenAllowed) {
  const auto dir = std::filesystem::temp_directory_path() / ("cf_test_kinds_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  writePlistFileAtomically(dir / "real.plist", Dictionary{{"x", 1}});
  // Asserted because the first case needs the FIFO; mode 0600 limits it to the owner.
  ASSERT_EQ(mkfifo((dir / "fifo.plist").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "real.plist", dir / "link.plist");
  struct Case {
    std::filesystem::path path;
    bool followLinks;
    const char* says;  // empty: it reads
  } cases[] = {
      {dir / "fifo.plist", true, "not a regular file (a FIFO)"},
      {"/dev/zero", true, "not a regular file (a character device)"},
      {dir, true, "not a regular file (a folder)"},
      {dir / "link.plist", false, "it is a symbolic link"},
      {dir / "link.plist", true, ""},
      {dir / "real.plist", false, ""},
  };
  for (const auto& c : cases) {
    try {
      // The empty braces give the second argument default values; the third decides whether a
      // symbolic link is followed.
      EXPECT_EQ(readPlistFile(c.path, {}, c.followLinks), Value(Dictionary{{"x", 1}})) << c.path;
      EXPECT_STREQ(c.says, "") << c.path;
    } catch (const PlistError& e) {
      // find with an empty says always matches, so the STRNE below is what fails a case that
      // should have read.
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.path.string()), std::string::npos) << e.what();
      EXPECT_STRNE(c.says, "") << e.what();
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(CfValue, DescribeShowsKeysAndValues) {
  // Strings are expected quoted and integers bare, each entry ending in a semicolon.
  const std::string text = describe(Dictionary{{"Watts", 96}, {"Name", "x"}});
  EXPECT_NE(text.find("\"Watts\" = 96;"), std::string::npos) << text;
  EXPECT_NE(text.find("\"Name\" = \"x\";"), std::string::npos) << text;
}
