// Installing a helper: every check runs on one private copy of the helper's
// bytes, so what is installed is exactly what was checked; files appear
// under temporary names and are renamed into place only when all is well.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/cf/plist.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/security/sections.h"
#include "platform/security/security.h"
#include "platform/workspace/running_applications.h"
#include "simmac/privileged/files.h"
#include "simmac/privileged/services.h"

namespace simmac::privileged {

namespace fs = std::filesystem;
namespace fileio = platform::fileio;
namespace log = platform::log;
namespace paths = platform::paths;
namespace security = platform::security;
using Code = sm::BlessErrorCode;

namespace {

// Caps on what is read: the helper at most 64 MiB, embedded property lists 256 KiB deep to 8
// levels, the application's Info.plist 1 MiB deep to 16.
constexpr uint64_t kMaxHelperBytes = 64u << 20;
constexpr cf::PlistLimits kEmbeddedLimits{.maxBytes = 256u << 10, .maxDepth = 8};
constexpr cf::PlistLimits kInfoLimits{.maxBytes = 1u << 20, .maxDepth = 16};
// The suffix Linux adds to a /proc/<pid>/exe link whose file has been unlinked or replaced.
constexpr std::string_view kDeleted = " (deleted)";

// Only bless() catches this type, which keeps a refusal apart from a FileError and from other
// exceptions, which propagate.
struct Refusal {
  sm::BlessError error;
};

[[noreturn]] void refuse(Code code, std::string text) { throw Refusal{{code, std::move(text)}}; }

std::string inQuotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string messageOf(security::Status status) {
  return security::copyErrorMessage(status).value_or("status " + std::to_string(status));
}

// A label names files, so it is one plain file name.
bool isLabel(const std::string& label) {
  // No slash is allowed and no leading dot, so "." and ".." are excluded and the label stays one
  // entry in its folder; 255 is the usual limit for a file name.
  return !label.empty() && label.size() <= 255 && label.front() != '.' &&
         std::all_of(label.begin(), label.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
         });
}

// A well-known bus name: two or more dot-separated elements of letters,
// digits, "_" and "-", none beginning with a digit.
bool isBusName(const std::string& name) {
  if (name.empty() || name.size() > 255) return false;
  size_t elements = 0;
  size_t start = 0;
  // Using <= lets a trailing dot produce an empty last element: for "org.", start becomes 4 ==
  // size, end == start, and the name is refused. "org.example" gives two elements and passes;
  // "org" gives one and fails, as does "a.1b".
  while (start <= name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string::npos) end = name.size();
    if (end == start || std::isdigit(static_cast<unsigned char>(name[start]))) return false;
    for (size_t i = start; i < end; ++i) {
      const auto c = static_cast<unsigned char>(name[i]);
      if (!std::isalnum(c) && c != '_' && c != '-') return false;
    }
    ++elements;
    start = end + 1;
  }
  return elements >= 2;
}

// The helper's bytes, read once, in an anonymous file that only this
// process can reach; checks read it by its /proc path.
class StagedHelper {
 public:
  // Refuses a missing, non-regular or oversized source, then reads it once and writes the bytes
  // into the anonymous file; _staged is declared first, so it already exists here.
  explicit StagedHelper(const fs::path& source) {
    const fileio::UniqueFd in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) refuse(Code::toolNotValid, "The application carries no helper at " + source.string() + ".");
    struct stat info {};
    if (fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
      refuse(Code::toolNotValid, "The helper " + source.string() + " is not a file.");
    }
    if (static_cast<uint64_t>(info.st_size) > kMaxHelperBytes) {
      refuse(Code::toolNotValid, "The helper " + source.string() + " is too large.");
    }
    // The read is capped by the same limit, so a file that grows after fstat still cannot exceed
    // it.
    _bytes = readAll(in.get(), kMaxHelperBytes);
    if (!_staged || !fileio::writeAll(_staged.get(), _bytes)) {
      refuse(Code::internalFailure, std::string("Cannot stage the helper: ") + std::strerror(errno));
    }
  }
  StagedHelper(const StagedHelper&) = delete;
  StagedHelper& operator=(const StagedHelper&) = delete;

  // This path is valid only inside this process and only while the object lives; checks that need
  // a path read the staged copy through it.
  fs::path path() const { return "/proc/self/fd/" + std::to_string(_staged.get()); }
  const std::vector<uint8_t>& bytes() const { return _bytes; }

 private:
  // Anonymous and close-on-exec, so the staged copy has no name on disk and is not inherited by
  // children.
  const fileio::UniqueFd _staged{memfd_create("kalvento-helper", MFD_CLOEXEC)};
  std::vector<uint8_t> _bytes;
};

// Reads the section from the staged copy, not the source. There are three refusals: the section
// cannot be read, the list is malformed, or it parses but is not a dictionary, which is the case
// that reaches the final line.
cf::Dictionary embeddedPlist(const StagedHelper& helper, std::string_view section, const std::string& what) {
  std::vector<uint8_t> bytes;
  try {
    bytes = security::readSection(helper.path(), section, kEmbeddedLimits.maxBytes);
  } catch (const security::SectionError& e) {
    refuse(Code::invalidPlist, "The helper carries no readable " + what + ": " + e.what());
  }
  try {
    cf::Value value = cf::parsePlist(std::span<const uint8_t>(bytes), kEmbeddedLimits);
    if (const cf::Dictionary* dictionary = value.asDictionary()) return *dictionary;
  } catch (const cf::PlistError& e) {
    refuse(Code::invalidPlist, "The helper's " + what + " is malformed: " + e.what());
  }
  refuse(Code::invalidPlist, "The helper's " + what + " is not a dictionary.");
}

// A requirement that does not compile is the property list's fault, so it is refused as
// invalidPlist, with the text quoted.
std::shared_ptr<const security::Requirement> requirementFrom(const std::string& text, const std::string& where) {
  std::shared_ptr<const security::Requirement> requirement;
  std::string reason;
  if (security::createRequirement(text, &requirement, &reason) != security::kStatusOK) {
    refuse(Code::invalidPlist, where + " holds a requirement that cannot be used (" + reason + "): " + text);
  }
  return requirement;
}

struct CallerApplication {
  fs::path bundle;
  security::CodeRef code;
};

// Gets two views of the caller: its bundle path, found through its executable, for reading
// Info.plist, and a code object from an audit token of its pid and uid, for checking requirements.
CallerApplication callerApplication(const Caller& caller) {
  std::error_code error;
  std::string executable = fs::read_symlink("/proc/" + std::to_string(caller.pid) + "/exe", error).string();
  if (error) refuse(Code::callerNotValid, "The calling program cannot be found: " + error.message() + ".");
  if (executable.ends_with(kDeleted)) {
    refuse(Code::callerNotValid, "The calling program's executable is no longer on disk.");
  }
  const auto bundle = platform::workspace::bundleOfExecutable(executable);
  if (!bundle) {
    refuse(Code::callerNotValid,
           "The calling program " + executable + " is not inside an application bundle (…/Name.app/Contents/MacOS/…).");
  }
  const auto token = security::makeAuditToken(caller.pid, caller.uid);
  security::CodeRef code;
  const security::Status status =
      token ? security::copyGuestWithAuditToken(*token, &code) : security::kStatusNoSuchGuest;
  if (status != security::kStatusOK) refuse(Code::callerNotValid, "The calling program: " + messageOf(status) + ".");
  return {*bundle, code};
}

// The caller passes if any listed requirement is satisfied. Entries are tried in order, a non-text
// entry refuses at once even if a later one would match, and a failure reports the status of the
// last entry tried.
void requireAuthorizedClient(const cf::Dictionary& helperInfo, const security::Code& caller) {
  const cf::Array* clients = helperInfo.getArray("SMAuthorizedClients");
  if (!clients || clients->empty()) {
    refuse(Code::invalidPlist, "The helper's information property list names no SMAuthorizedClients.");
  }
  security::Status last = security::kStatusRequirementFailed;
  for (const cf::Value& client : *clients) {
    const std::string* text = client.asString();
    if (!text) refuse(Code::invalidPlist, "The helper's SMAuthorizedClients holds something other than text.");
    last = security::checkValidity(caller, *requirementFrom(*text, "The helper's SMAuthorizedClients"));
    if (last == security::kStatusOK) return;
  }
  refuse(Code::callerNotValid,
         "The calling application does not satisfy the helper's SMAuthorizedClients (" + messageOf(last) + ").");
}

// Checks the other direction: the application's Info.plist must name a requirement for this label,
// and the staged copy of the helper must statically satisfy it.
void requirePrivilegedExecutable(const fs::path& bundle, const std::string& label, const StagedHelper& helper) {
  cf::Value info;
  try {
    // Any exception while reading, whether a missing file or bad syntax, becomes an invalidPlist
    // refusal.
    info = cf::readPlistFile(bundle / "Contents" / "Info.plist", kInfoLimits);
  } catch (const std::exception& e) {
    refuse(Code::invalidPlist, "The application's Info.plist cannot be read: " + std::string(e.what()));
  }
  const cf::Dictionary* dictionary = info.asDictionary();
  const cf::Dictionary* executables = dictionary ? dictionary->getDictionary("SMPrivilegedExecutables") : nullptr;
  const auto text = executables ? executables->getString(label) : std::nullopt;
  if (!text) {
    refuse(Code::invalidPlist,
           "The application's Info.plist names no requirement for " + inQuotes(label) + " in SMPrivilegedExecutables.");
  }
  const auto requirement = requirementFrom(*text, "The application's SMPrivilegedExecutables");
  const security::Status status = security::checkStaticValidity(helper.path(), *requirement);
  if (status != security::kStatusOK) {
    refuse(Code::toolNotValid, "The helper " + inQuotes(label) +
                                   " does not satisfy the application's SMPrivilegedExecutables requirement (" +
                                   messageOf(status) + ").");
  }
}

// No MachServices key gives no names. Each key must pass isBusName, and the values are ignored.
std::vector<std::string> machServices(const cf::Dictionary& job) {
  std::vector<std::string> names;
  const cf::Value* services = job.find("MachServices");
  if (!services) return names;
  const cf::Dictionary* dictionary = services->asDictionary();
  if (!dictionary) refuse(Code::invalidPlist, "The helper's launchd job has MachServices that are not a dictionary.");
  for (const auto& [name, value] : dictionary->entries()) {
    if (!isBusName(name))
      refuse(Code::invalidPlist,
             "The helper's launchd job names the service " + inQuotes(name) + ", which cannot be a bus name.");
    names.push_back(name);
  }
  return names;
}

// A missing Label compares as nullopt, which differs from any label, so it is refused and shown as
// an empty quoted label. The output paths are checked only when present.
cf::Dictionary checkedJob(const StagedHelper& helper, const std::string& label) {
  cf::Dictionary job = embeddedPlist(helper, security::kLaunchdPlistSection, "launchd job");
  const auto jobLabel = job.getString("Label");
  if (jobLabel != label) {
    refuse(Code::invalidPlist, "The helper's launchd job is labelled " + inQuotes(jobLabel.value_or("")) + ", not " +
                                   inQuotes(label) + ".");
  }
  for (const char* key : {"StandardOutPath", "StandardErrorPath"}) {
    const cf::Value* value = job.find(key);
    if (value && (!value->asString() || !value->asString()->starts_with("/"))) {
      refuse(Code::invalidPlist,
             std::string("The helper's launchd job has a ") + key + " that is not an absolute path.");
    }
  }
  return job;
}

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// An argument of an activation file's Exec line. The bus reads the file as
// a desktop entry, where two backslashes stand for one (and a backslash
// before a quote makes the file unreadable), then splits the line as a shell
// would. So: single quotes for the split, then every backslash doubled; no
// control characters, since the file is read line by line.
std::string execArgument(const std::string& argument) {
  if (std::any_of(argument.begin(), argument.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
    refuse(Code::internalFailure, "The path " + argument + " cannot stand in an activation file.");
  }
  std::string quoted = "'";
  for (char c : argument) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  std::string escaped;
  for (char c : quoted) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return escaped;
}

// Starts the launcher with the absolute system root and the job file, as root; each path is quoted
// by execArgument.
std::string activationFile(const std::string& name, const fs::path& launcher, const fs::path& jobFile) {
  return "[D-BUS Service]\nName=" + name + "\nExec=" + execArgument(launcher.string()) + " " +
         execArgument(fs::absolute(paths::systemRoot()).string()) + " " + execArgument(jobFile.string()) +
         "\nUser=root\n";
}

// Only root may own the names; everybody may call them.
std::string busPolicy(const std::vector<std::string>& names) {
  std::string root, others;
  for (const std::string& name : names) {
    root += "    <allow own=\"" + name + "\"/>\n";
    others += "    <deny own=\"" + name + "\"/>\n    <allow send_destination=\"" + name + "\"/>\n";
  }
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <policy user=\"root\">\n" +
         root +
         "  </policy>\n"
         "  <policy context=\"default\">\n" +
         others +
         "  </policy>\n"
         "</busconfig>\n";
}

// One activation file for each bus name, named after it.
fs::path serviceFile(const std::string& name) {
  return paths::resolve(std::string(kBusServicesFolder) + "/" + name + ".service");
}

// Names of the job installed before, whose activation files the new job
// may no longer have.
std::vector<std::string> previousServices(const fs::path& jobFile) {
  // Any failure, such as no earlier job on a first install or an unreadable or invalid one, gives
  // an empty list, so nothing is cleaned up.
  try {
    cf::Value old = cf::readPlistFile(jobFile, kEmbeddedLimits);
    if (const cf::Dictionary* job = old.asDictionary()) return machServices(*job);
  } catch (...) {
  }
  return {};
}

// As launchd unloads the job it replaces: a helper still running the file
// just replaced is told to end.
void stopReplaced(const fs::path& program) {
  // Once the program file is renamed over, a running old helper's exe link reads "<path>
  // (deleted)". The path is compared after weakly_canonical so it matches the resolved link, and
  // the result of kill is not checked.
  const std::string replaced = program.string() + std::string(kDeleted);
  for (const auto& process : platform::workspace::processExecutables()) {
    if (process.executable == replaced) kill(process.processIdentifier, SIGTERM);
  }
}

}  // namespace

std::optional<sm::BlessError> Services::bless(const Caller& caller, sm::Domain domain, const std::string& label,
                                              sm::AuthorizationReference authorization) {
  try {
    // Cheap argument checks and the authorization come first, before any file of the caller or the
    // helper is opened.
    if (domain != sm::Domain::systemLaunchd) {
      refuse(Code::invalidArgument, "A privileged helper can only be installed in the system domain.");
    }
    if (!isLabel(label)) refuse(Code::invalidArgument, inQuotes(label) + " cannot be a helper's label.");
    if (!holdsRight(caller, authorization, sm::kSMRightBlessPrivilegedHelper)) {
      refuse(Code::authorizationFailure, "The authorization does not grant the right " +
                                             inQuotes(sm::kSMRightBlessPrivilegedHelper) + " to this process.");
    }
    const CallerApplication application = callerApplication(caller);
    // The helper is staged once from Contents/Library/LaunchServices/<label>, and every check and
    // the installed program use these bytes.
    const StagedHelper helper(application.bundle / "Contents" / "Library" / "LaunchServices" / label);
    requireAuthorizedClient(embeddedPlist(helper, security::kInfoPlistSection, "information property list"),
                            *application.code);
    requirePrivilegedExecutable(application.bundle, label, helper);
    cf::Dictionary job = checkedJob(helper, label);
    const std::vector<std::string> names = machServices(job);

    const std::string program = std::string(kHelperToolsFolder) + "/" + label;
    // The job's Program is replaced with the installed location, whatever the embedded job said.
    job.set("Program", program);
    const fs::path programFile = paths::resolve(program);
    const fs::path jobFile = paths::resolve(std::string(kLaunchDaemonsFolder) + "/" + label + ".plist");
    const fs::path policyFile = paths::resolve(std::string(kBusPolicyFolder) + "/" + label + ".conf");

    // Staged files that are never committed are removed when this vector is destroyed, so a throw
    // before the commit loop leaves the installed files unchanged.
    std::vector<fileio::AtomicFile> files;
    files.push_back(stageFile(programFile, helper.bytes(), 0755));
    files.push_back(stageFile(jobFile, cf::serializePlist(job, cf::PlistFormat::xml), 0644));
    files.push_back(stageFile(policyFile, bytesOf(busPolicy(names)), 0644));
    for (const std::string& name : names) {
      files.push_back(stageFile(serviceFile(name), bytesOf(activationFile(name, _settings.launcher, jobFile)), 0644));
    }
    // Must run before commit, which replaces jobFile with the new job.
    const std::vector<std::string> before = previousServices(jobFile);
    // The activation files come last, when everything they start is there.
    for (auto& file : files) commit(file);
    for (const std::string& name : before) {
      // Removes activation files only for names the new job dropped; the result of unlink is
      // ignored.
      if (std::find(names.begin(), names.end(), name) == names.end()) unlink(serviceFile(name).c_str());
    }
    stopReplaced(fs::weakly_canonical(programFile));
    try {
      // Reloading is optional, and a failure only logs a warning, since the files are already
      // installed.
      if (_settings.reloadBus) _settings.reloadBus();
    } catch (const std::exception& e) {
      log::write("bless: the bus did not reload its configuration: " + std::string(e.what()), log::Level::warning);
    }
    log::write("bless: installed " + label + " from " + application.bundle.string(), log::Level::notice);
    return std::nullopt;
  } catch (const Refusal& refusal) {
    log::write("bless: " + label + " refused: " + refusal.error.localizedDescription, log::Level::warning);
    return refusal.error;
  } catch (const FileError& e) {
    log::write("bless: " + label + " failed: " + e.what(), log::Level::error);
    return sm::BlessError{Code::internalFailure, e.what()};
  }
}

}  // namespace simmac::privileged
