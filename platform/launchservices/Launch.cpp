// LSFindApplicationForInfo and LSOpenApplication: finding an application
// bundle by creator, bundle identifier or name among the bundle registry's
// applications, and running it once per user through the process registry.
//
// A launch holds an flock on a lock file of the bundle's own in the user's
// runtime folder from the look for a running instance until the new
// process has registered, so callers that launch the same bundle at once
// (in one process or in many) start it once and all get the same serial
// number. The lock goes with the descriptor, so a caller that dies while
// holding it frees it.
//
// Left out: what LaunchServices.h lists at the end (asynchronous launches,
// documents, a second instance, Classic, hiding).
#include <foundation/FileDescriptors.h>
#include <platform/LaunchServices.h>

#include <launchservices/BundleRegistry.h>
#include <launchservices/DocumentClaims.h>
#include <processes/Registration.h>
#include <processes/SystemCalls.h>

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

using vostrel::ls::BundleRegistry;

inline constexpr auto kRegistrationLimit = std::chrono::seconds(5);

bool equalIgnoringASCIICase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A lock file name for the bundle: FNV-1a of its path, in hexadecimal.
std::string lockName(std::string_view path) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (char c : path) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  char name[40];
  std::snprintf(name, sizeof name, "launch-%016llx.lock", static_cast<unsigned long long>(h));
  return name;
}

}  // namespace

OSStatus LSFindApplicationForInfo(OSType inCreator, CFStringRef inBundleID, CFStringRef inName, FSRef* outAppRef,
                                  CFURLRef* outAppURL) {
  if (inCreator == kLSUnknownCreator && !inBundleID && !inName) return paramErr;
  try {
    for (const auto& app : BundleRegistry::shared().applications()) {
      if (inCreator != kLSUnknownCreator) {
        const auto signature = app->info.signature ? vostrel::ls::fourCharCode(*app->info.signature) : std::nullopt;
        if (!signature || *signature != inCreator) continue;
      }
      if (inBundleID && !(app->info.identifier && equalIgnoringASCIICase(*app->info.identifier, inBundleID->utf8())))
        continue;
      if (inName) {
        const std::string_view file = app->fileName();
        const std::string_view name = inName->utf8();
        if (file != name && !(file.size() == name.size() + 4 && file.substr(0, name.size()) == name &&
                              file.substr(name.size()) == ".app"))
          continue;
      }
      FSRef ref;
      if (FSPathMakeRef(reinterpret_cast<const UInt8*>(app->path.c_str()), &ref, nullptr) != noErr) continue;
      if (outAppURL) {
        *outAppURL = CFURLCreateFromFSRef(kCFAllocatorDefault, &ref);
        if (!*outAppURL) return coreFoundationUnknownErr;
      }
      if (outAppRef) *outAppRef = ref;
      return noErr;
    }
    return kLSApplicationNotFoundErr;
  } catch (...) {
    return memFullErr;
  }
}

OSStatus LSOpenApplication(const LSApplicationParameters* appParams, ProcessSerialNumber* outPSN) {
  if (!appParams || appParams->version != 0 || !appParams->application) return paramErr;
  constexpr LSLaunchFlags kKnown = kLSLaunchDefaults | kLSLaunchDontAddToRecents | kLSLaunchDontSwitch;
  if (appParams->flags & ~kKnown) {
    NSLog(CFSTR("LSOpenApplication: launch flags 0x%08x are not supported here"),
          static_cast<unsigned>(appParams->flags & ~kKnown));
    return paramErr;
  }
  if (appParams->argv || appParams->initialEvent) {
    NSLog(CFSTR("LSOpenApplication: argv and initialEvent are not supported here"));
    return paramErr;
  }
  try {
    std::vector<UInt8> pathBuffer(kFSRefPathCapacity);
    if (OSStatus e = FSRefMakePath(appParams->application, pathBuffer.data(), static_cast<UInt32>(pathBuffer.size())))
      return e;
    const std::string path(reinterpret_cast<const char*>(pathBuffer.data()));
    auto bundle = BundleRegistry::shared().bundleAtPath(path);
    if (!bundle || !vostrel::ls::isApplication(*bundle)) return kLSNotAnApplicationErr;
    const auto& executableName = bundle->info.executable;
    if (!executableName || executableName->empty() || executableName->find('/') != std::string::npos)
      return kLSNoExecutableErr;
    const std::string executable = path + "/Contents/MacOS/" + *executableName;
    if (::access(executable.c_str(), X_OK) != 0) return kLSNoExecutableErr;

    // The environment: the caller's, with the parameter block's entries in
    // place of variables of the same names.
    std::vector<std::string> environment;
    std::vector<std::string> overrides;
    if (appParams->environment) {
      for (const auto& [key, value] : appParams->environment->entries()) {
        auto* k = vostrel::as<NSString>(key);
        auto* v = vostrel::as<NSString>(value);
        if (!k || !v || k->utf8().empty() || k->utf8().find('=') != std::string_view::npos) return paramErr;
        overrides.push_back(std::string(k->utf8()) + "=" + std::string(v->utf8()));
      }
    }
    for (char** e = environ; e && *e; ++e) {
      const std::string_view entry = *e;
      const auto name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const auto& o : overrides) replaced = replaced || o.compare(0, name.size(), name) == 0;
      if (!replaced) environment.emplace_back(entry);
    }
    environment.insert(environment.end(), overrides.begin(), overrides.end());

    const std::string folder = vostrel::proc::runtimeFolder();
    if (folder.empty()) return permErr;
    vostrel::FileLock lock(folder + "/" + lockName(path));
    if (!lock.held()) {
      NSLog(CFSTR("LSOpenApplication: cannot lock the launch of %s: %s"), path.c_str(), std::strerror(lock.error()));
      return permErr;
    }
    for (const auto& running : vostrel::proc::liveProcesses()) {
      if (running.bundlePath == path) {
        if (outPSN) *outPSN = running.psn;
        return noErr;
      }
    }

    std::vector<char*> argv{const_cast<char*>(executable.c_str()), nullptr};
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = vostrel::proc::systemCalls()->spawnDetached(executable.c_str(), argv.data(), envp.data());
    if (pid < 0) {
      const int e = errno;
      NSLog(CFSTR("LSOpenApplication: cannot start %s: %s"), executable.c_str(), std::strerror(e));
      return e == ENOENT || e == EACCES || e == ENOEXEC || e == ENOTDIR || e == ELOOP ? kLSNoExecutableErr
                                                                                         : kLSUnknownErr;
    }
    vostrel::proc::ProcessEntry entry;
    const OSStatus waited = vostrel::proc::waitForRegistration(pid, kRegistrationLimit, &entry);
    if (waited == procNotFound) {
      NSLog(CFSTR("LSOpenApplication: %s (pid %d) quit before it registered"), executable.c_str(),
            static_cast<int>(pid));
      return kLSUnknownErr;
    }
    if (waited == errAETimeout) {
      NSLog(CFSTR("LSOpenApplication: %s (pid %d) did not register within %d seconds"), executable.c_str(),
            static_cast<int>(pid), static_cast<int>(kRegistrationLimit.count()));
      return kLSLaunchInProgressErr;
    }
    if (waited) return waited;
    if (outPSN) *outPSN = entry.psn;
    return noErr;
  } catch (...) {
    return memFullErr;
  }
}
