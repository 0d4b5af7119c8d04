// kv-codesign: signs executables for the build, and shows or checks a
// signature for people.
//   kv-codesign --identifier ID --key KEY --cert CERT [--chain PEM]... FILE
//   kv-codesign --verify [--requirement TEXT] FILE...
//   kv-codesign --display FILE...
// --verify and --display trust the anchors of the system root
// (KALVENTO_SYSTEM_ROOT, or --system-root DIR).
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/paths/paths.h"
#include "platform/security/security.h"
#include "platform/security/signature.h"

namespace security = platform::security;

namespace {

// Prints the three command forms to standard error and returns 2, the exit status every malformed
// command line ends with.
int usage() {
  std::cerr << "usage: kv-codesign --identifier ID --key KEY --cert CERT [--chain PEM]... FILE\n"
               "       kv-codesign --verify [--requirement TEXT] [--system-root DIR] FILE...\n"
               "       kv-codesign --display [--system-root DIR] FILE...\n";
  return 2;
}

// When copyErrorMessage has no text for the status, the message is "status " followed by its
// number.
std::string message(security::Status status) {
  return security::copyErrorMessage(status).value_or("status " + std::to_string(status));
}

// A requirement text that does not parse stops at once with exit 2, before any file is opened;
// otherwise each file is checked on its own, and the result is 1 if any file failed, 0 if all
// passed.
int verify(const std::vector<std::string>& files, const std::optional<std::string>& requirementText) {
  std::shared_ptr<const security::Requirement> requirement;
  if (requirementText) {
    std::string reason;
    if (security::createRequirement(*requirementText, &requirement, &reason) != security::kStatusOK) {
      std::cerr << "kv-codesign: invalid requirement: " << reason << "\n";
      return 2;
    }
  }
  int result = 0;
  for (const auto& file : files) {
    security::CodeRef code;
    // Creating the code and checking it share one status, so a file that cannot be opened or read
    // as code reports that failure instead of a validity result.
    security::Status status = security::createStaticCode(file, &code);
    if (status == security::kStatusOK) {
      // The overload that takes a requirement is used only when --requirement was given and
      // parsed.
      status = requirement ? security::checkValidity(*code, *requirement) : security::checkValidity(*code);
    }
    if (status == security::kStatusOK) {
      std::cout << file << ": valid" << (requirement ? " and satisfies the requirement" : "") << "\n";
    } else {
      std::cout << file << ": " << message(status) << "\n";
      result = 1;
    }
  }
  return result;
}

// A file whose code or signing information cannot be read prints its status message, sets the exit
// status to 1, and the loop goes on to the next file.
int display(const std::vector<std::string>& files) {
  int result = 0;
  for (const auto& file : files) {
    security::CodeRef code;
    security::SigningInformation info;
    security::Status status = security::createStaticCode(file, &code);
    if (status == security::kStatusOK) status = security::copySigningInformation(*code, &info);
    if (status != security::kStatusOK) {
      std::cout << file << ": " << message(status) << "\n";
      result = 1;
      continue;
    }
    // The Anchored line names the anchors file under the system root in effect, which
    // --system-root may have changed while the arguments were read.
    std::cout << "Executable=" << file << "\n"
              << "Identifier=" << info.identifier << "\n"
              << "ContentLength=" << info.contentLength << "\n"
              << "CDHash=sha256:" << info.sha256 << "\n"
              << "Anchored=" << (info.anchored ? "yes (" + security::anchorsPath().string() + ")" : "no") << "\n";
    // Shown only when the signature carries a seal; a bare executable has none.
    if (info.sealedFiles) std::cout << "Sealed Resources=" << *info.sealedFiles << " files\n";
    for (const auto& subject : info.certificateSubjects) std::cout << "Authority=" << subject << "\n";
  }
  return result;
}

}  // namespace

// Options and files may come in any order, and of --verify and --display the last one given wins.
int main(int argc, char** argv) {
  enum class Mode { sign, verify, display } mode = Mode::sign;
  std::optional<std::string> identifier, requirement;
  security::SigningIdentity identity;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as the option's value by advancing i; an option at the end of the
    // line has none, and that ends in usage.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (arg == "--verify") {
      mode = Mode::verify;
    } else if (arg == "--display") {
      mode = Mode::display;
    } else if (arg == "--identifier" || arg == "--key" || arg == "--cert" || arg == "--chain" ||
               arg == "--requirement" || arg == "--system-root") {
      // --chain may repeat and collects every PEM, while the other options keep only their last
      // value; --system-root takes effect at once, before any file is examined.
      if (!(v = value())) return usage();
      if (arg == "--identifier") identifier = *v;
      if (arg == "--key") identity.key = *v;
      if (arg == "--cert") identity.certificate = *v;
      if (arg == "--chain") identity.chain.push_back(*v);
      if (arg == "--requirement") requirement = *v;
      if (arg == "--system-root") platform::paths::setSystemRoot(*v);
    } else if (arg.starts_with("--")) {
      return usage();
    } else {
      files.push_back(arg);
    }
  }
  // Every mode needs a file; the signing checks come only after verify and display have returned,
  // so those modes ignore signing options.
  if (files.empty()) return usage();
  if (mode == Mode::verify) return verify(files, requirement);
  if (mode == Mode::display) return display(files);
  if (!identifier || identity.key.empty() || identity.certificate.empty() || files.size() != 1) return usage();
  // A SigningError goes to standard error with exit 1, kept apart from the usage exit 2.
  try {
    security::signFile(files.front(), *identifier, identity);
  } catch (const security::SigningError& error) {
    std::cerr << "kv-codesign: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
