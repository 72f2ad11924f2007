// The folder of the platform's helper programs (foundation/HelperPrograms.h),
// found once from the path of the library this code is in, with its
// symbolic links resolved: a library loaded through /lib on a merged-/usr
// system finds /usr/libexec, not /libexec.
#include <foundation/HelperPrograms.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#ifndef VOSTREL_HELPERS_FROM_LIBDIR
#define VOSTREL_HELPERS_FROM_LIBDIR "../libexec/vostrel"
#endif

namespace {

void anchor() {}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string find() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&anchor), &info) == 0 || !info.dli_fname || !*info.dli_fname) return {};
  char resolved[PATH_MAX];
  if (!::realpath(info.dli_fname, resolved)) return {};
  std::string library = resolved;
  const auto slash = library.rfind('/');
  const std::string folder = slash == 0 ? std::string() : library.substr(0, slash);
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
