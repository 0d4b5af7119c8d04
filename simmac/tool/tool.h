// The simmac program: `simmac serve …` runs the daemon, every other command
// drives it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace simmac::tool {

// Exit statuses.
constexpr int kOK = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// A command line that does not make sense; exits with kUsage.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ServeOptions {
  std::string profile;
  double speed = 1;
  std::optional<std::filesystem::path> systemRoot;
  // Besides root, the one user the privileged services serve.
  std::optional<uid_t> user;
};

// Runs the daemon until SIGINT or SIGTERM.
int serve(const ServeOptions& options);

// `args` without the program name.
int run(const std::vector<std::string>& args);

extern const char* const kUsageText;

}  // namespace simmac::tool
