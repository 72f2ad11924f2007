// File references: FSPathMakeRef, FSRefMakePath, FSCompareFSRefs, and the
// CFURL calls that go between references and URLs.
//
// A reference holds the object's canonical path, device and inode, and is
// checked again with stat every time it is used: its canonical path must
// still name the device and inode it named when it was made. That is what
// lets a reference stop resolving when its object is gone, without any
// state outside the value.
//
// Making one: a path that is already written canonically (absolute, no
// empty, "." or ".." parts) is opened once with openat2 refusing to follow
// any symbolic link, which proves it canonical and names its object in one
// look-up; any other path (one through a link, or where openat2 is missing)
// goes through realpath, which looks up each part in turn.
//
// The URL of what a path names is made from the same look-up as the
// reference (createURLOfObjectAtPath): CFURLCreateFromFSRef looks again,
// because the reference it is given may have been kept for a while.
//
// Left out: renames and moves (the reference stops resolving), and every
// other File Manager call (see Files.h).
#include <platform/Files.h>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

OSStatus statusFromErrno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP: return fnfErr;
    case EACCES:
    case EPERM: return afpAccessDenied;
    case ENAMETOOLONG: return bdNamErr;
    case ENOMEM: return memFullErr;
    default: return ioErr;
  }
}

bool wellFormed(const FSRef& ref) {
  return ref.pathLength > 0 && ref.pathLength < kFSRefPathCapacity && ref.path[0] == '/' &&
         ref.path[ref.pathLength] == '\0' && std::strlen(ref.path) == ref.pathLength;
}

// Whether the reference still names its object; *isDirectory tells what
// it is.
OSStatus resolve(const FSRef& ref, bool* isDirectory) {
  if (!wellFormed(ref)) return errFSBadFSRef;
  struct stat st;
  if (stat(ref.path, &st) != 0) return statusFromErrno(errno) == afpAccessDenied ? afpAccessDenied : fnfErr;
  if (static_cast<std::uint64_t>(st.st_dev) != ref.device || static_cast<std::uint64_t>(st.st_ino) != ref.inode)
    return fnfErr;  // something else has taken the object's place
  if (isDirectory) *isDirectory = S_ISDIR(st.st_mode);
  return noErr;
}

// Absolute, with no empty, "." or ".." part and no trailing slash.
bool writtenCanonically(const char* p) {
  if (p[0] != '/') return false;
  if (p[1] == '\0') return true;  // the root
  for (const char* part = p + 1;; ++part) {
    const char* end = std::strchr(part, '/');
    const std::size_t length = end ? static_cast<std::size_t>(end - part) : std::strlen(part);
    if (length == 0 || (length == 1 && part[0] == '.') || (length == 2 && part[0] == '.' && part[1] == '.'))
      return false;
    if (!end) return true;
    part = end;
  }
}

enum class Lookup { found, failed, unknown };

// Opens a canonically written path without following any link: `found`
// with its status, `failed` with errno for a path that names nothing, or
// `unknown` when only realpath can tell (a link on the way, no openat2).
Lookup lookUpWithoutLinks(const char* p, struct stat* st) {
#ifdef SYS_openat2
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, p, &how, sizeof how);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR || errno == EACCES ? Lookup::failed : Lookup::unknown;
  const int status = ::fstat(static_cast<int>(fd), st);
  const int saved = errno;
  ::close(static_cast<int>(fd));
  errno = saved;
  return status == 0 ? Lookup::found : Lookup::failed;
#else
  (void)p;
  (void)st;
  return Lookup::unknown;
#endif
}

}  // namespace

namespace {

// What a path names now: its canonical path (`p` itself when it is written
// canonically and no link is on the way, else `buffer`) and its status.
OSStatus lookUp(const char* p, char (&buffer)[PATH_MAX], const char*& canonical, struct stat& st) {
  if (!*p) return fnfErr;
  canonical = p;
  const Lookup direct = writtenCanonically(p) ? lookUpWithoutLinks(p, &st) : Lookup::unknown;
  if (direct == Lookup::failed) return statusFromErrno(errno);
  if (direct == Lookup::unknown) {
    if (!realpath(p, buffer)) return statusFromErrno(errno);
    if (stat(buffer, &st) != 0) return statusFromErrno(errno);
    canonical = buffer;
  }
  return std::strlen(canonical) >= kFSRefPathCapacity ? bdNamErr : noErr;
}

}  // namespace

OSStatus FSPathMakeRef(const UInt8* path, FSRef* ref, Boolean* isDirectory) noexcept {
  if (!path || !ref) return paramErr;
  if (isDirectory) *isDirectory = false;
  char realPath[PATH_MAX];
  const char* canonical = nullptr;
  struct stat st;
  if (OSStatus err = lookUp(reinterpret_cast<const char*>(path), realPath, canonical, st)) return err;
  std::size_t length = std::strlen(canonical);
  ref->device = static_cast<std::uint64_t>(st.st_dev);
  ref->inode = static_cast<std::uint64_t>(st.st_ino);
  ref->pathLength = static_cast<std::uint32_t>(length);
  std::memcpy(ref->path, canonical, length + 1);
  std::memset(ref->path + length + 1, 0, kFSRefPathCapacity - length - 1);
  if (isDirectory) *isDirectory = S_ISDIR(st.st_mode);
  return noErr;
}

OSStatus FSRefMakePath(const FSRef* ref, UInt8* path, UInt32 maxPathSize) noexcept {
  if (!ref || !path || maxPathSize == 0) return paramErr;
  path[0] = 0;
  if (OSStatus err = resolve(*ref, nullptr)) return err;
  if (ref->pathLength >= maxPathSize) return pathTooLongErr;
  std::memcpy(path, ref->path, ref->pathLength + 1);
  return noErr;
}

OSErr FSCompareFSRefs(const FSRef* ref1, const FSRef* ref2) noexcept {
  if (!ref1 || !ref2) return paramErr;
  if (OSStatus err = resolve(*ref1, nullptr)) return static_cast<OSErr>(err);
  if (OSStatus err = resolve(*ref2, nullptr)) return static_cast<OSErr>(err);
  return ref1->device == ref2->device && ref1->inode == ref2->inode ? noErr : errFSRefsDifferent;
}

CFURLRef CFURLCreateFromFSRef(CFAllocatorRef allocator, const FSRef* ref) noexcept {
  if (!ref) return nullptr;
  bool directory = false;
  if (resolve(*ref, &directory) != noErr) return nullptr;
  return CFURLCreateFromFileSystemRepresentation(allocator, reinterpret_cast<const UInt8*>(ref->path),
                                                 static_cast<CFIndex>(ref->pathLength), directory);
}

CFURLRef vostrel::files::createURLOfObjectAtPath(const UInt8* path, OSStatus* status) noexcept {
  OSStatus err = paramErr;
  CFURLRef url = nullptr;
  if (path) {
    char realPath[PATH_MAX];
    const char* canonical = nullptr;
    struct stat st;
    err = lookUp(reinterpret_cast<const char*>(path), realPath, canonical, st);
    if (err == noErr)
      url = CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(canonical),
                                                    static_cast<CFIndex>(std::strlen(canonical)), S_ISDIR(st.st_mode));
  }
  if (status) *status = err;
  return url;
}

vostrel::files::PathLookup::~PathLookup() {
  if (fd_ >= 0) ::close(fd_);
}

CFURLRef vostrel::files::PathLookup::createURL(const UInt8* path, OSStatus* status) noexcept {
  const char* p = reinterpret_cast<const char*>(path);
  const char* slash = p ? std::strrchr(p, '/') : nullptr;
  const std::size_t length = p ? std::strlen(p) : 0;
  if (!slash || slash == p || length >= kFSRefPathCapacity || !writtenCanonically(p))
    return createURLOfObjectAtPath(path, status);
  const std::size_t folderLength = static_cast<std::size_t>(slash - p);
  if (std::strncmp(folder_, p, folderLength) != 0 || folder_[folderLength] != '\0') {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::memcpy(folder_, p, folderLength);
    folder_[folderLength] = '\0';
#ifdef SYS_openat2
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    fd_ = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, folder_, &how, sizeof how));
    if (fd_ < 0) fd_ = -1;
#endif
  }
  struct stat st;
  // A link at the end, or nothing there: the look-up of its own says what.
  if (fd_ < 0 || ::fstatat(fd_, slash + 1, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode))
    return createURLOfObjectAtPath(path, status);
  if (status) *status = noErr;
  return CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, path, static_cast<CFIndex>(length),
                                                 S_ISDIR(st.st_mode));
}

Boolean CFURLGetFSRef(CFURLRef url, FSRef* ref) noexcept {
  if (!url || !ref) return false;
  try {
    std::string path(url->filePath());
    return FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), ref, nullptr) == noErr;
  } catch (const std::bad_alloc&) {
    return false;
  }
}
