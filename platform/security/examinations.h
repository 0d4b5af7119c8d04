// What examining a code file found, kept per file identity (this folder's
// own; the API is security.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/security/requirement.h"
#include "platform/security/signature.h"
#include "platform/security/status.h"

namespace platform::security::detail {

struct Examination {
  CodeDirectory directory;
  CodeFacts facts;
  std::vector<std::string> subjects;
};

struct Remembered {
  Status status = kStatusOK;
  Examination examination;
};

// `key` names the file's identity and the anchors it was judged against.
std::optional<Remembered> recall(const std::string& key);
void remember(const std::string& key, const Remembered& remembered);
void forgetExaminedFiles();
// See persistExaminations (security.h).
void keepExaminationsIn(const std::filesystem::path& file, const std::filesystem::path& top);

// The text form of the store; nothing for a text that does not read whole.
std::string serializeExaminations(const std::vector<std::pair<std::string, Remembered>>& entries);
std::optional<std::vector<std::pair<std::string, Remembered>>> parseExaminations(std::string_view text);

}  // namespace platform::security::detail
