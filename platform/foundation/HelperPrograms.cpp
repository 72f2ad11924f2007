// The folder of the platform's helper programs (foundation/HelperPrograms.h),
// found once from the path of the library this code is in, with its
// symbolic links resolved: a library loaded through /lib on a merged-/usr
// system finds /usr/libexec, not /libexec.
#include <foundation/HelperPrograms.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <optional>

#ifndef VOSTREL_HELPERS_FROM_LIBDIR
#define VOSTREL_HELPERS_FROM_LIBDIR "../libexec/vostrel"
#endif

namespace {

void anchor() {}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder of the library this code is in ("" for "/"), or nullopt.
const std::optional<std::string>& libraryFolder() {
  static const std::optional<std::string> folder = []() -> std::optional<std::string> {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&anchor), &info) == 0 || !info.dli_fname || !*info.dli_fname)
      return std::nullopt;
    char resolved[PATH_MAX];
    if (!::realpath(info.dli_fname, resolved)) return std::nullopt;
    std::string library = resolved;
    library.resize(library.rfind('/'));
    return library;
  }();
  return folder;
}

std::string find() {
  if (!libraryFolder()) return {};
  const std::string& folder = *libraryFolder();
  const std::string installed = folder + "/" VOSTREL_HELPERS_FROM_LIBDIR;
  const std::string inBuild = folder + "/libexec/vostrel";
  if (!isDirectory(installed) && isDirectory(inBuild)) return inBuild;
  return installed;
}

}  // namespace

const std::string& vostrel::helperProgramsDir() {
  static const std::string dir = find();
  return dir;
}

std::string vostrel::platformModulePath(const char* fileName) {
  if (!libraryFolder()) return fileName;
  return *libraryFolder() + "/" + fileName;
}

void* vostrel::platformModuleSymbol(const char* fileName, const char* symbol, std::string& failure) {
  const std::string path = platformModulePath(fileName);
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    failure = error != nullptr ? error : path + ": cannot be opened";
    return nullptr;
  }
  void* found = ::dlsym(handle, symbol);
  if (found == nullptr) failure = path + ": no " + symbol;
  return found;
}
