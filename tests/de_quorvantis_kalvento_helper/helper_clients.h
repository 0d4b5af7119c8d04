// What the tests of client validation share about the signed client programs
// (helper_client.cpp, built once per signature).
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace helperclients {

// The start of both lines the helper logs for a client it refuses.
inline const std::string kRefused = "🛑 NSXPC client does not meet the requirements. ";

// A copy of `program` with one byte of its code changed after signing.
inline std::filesystem::path modifiedCopy(const std::filesystem::path& program, const std::filesystem::path& copy) {
  std::ifstream in(program, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  const std::string marker = "kalvento-client-marker";
  auto at = std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end());
  EXPECT_NE(at, bytes.end()) << program;
  if (at != bytes.end()) *at = 'K';
  std::ofstream(copy, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  return copy;
}

}  // namespace helperclients
