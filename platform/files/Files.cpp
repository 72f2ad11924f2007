// File references: FSPathMakeRef, FSRefMakePath, FSCompareFSRefs, and the
// CFURL calls that go between references and URLs.
//
// A reference is made with realpath and stat, and checked again with stat
// every time it is used: its canonical path must still name the device and
// inode it named when it was made. That is what lets a reference stop
// resolving when its object is gone, without any state outside the value.
//
// Left out: renames and moves (the reference stops resolving), and every
// other File Manager call (see Files.h).
#include <platform/Files.h>

#include <sys/stat.h>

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

}  // namespace

OSStatus FSPathMakeRef(const UInt8* path, FSRef* ref, Boolean* isDirectory) noexcept {
  if (!path || !ref) return paramErr;
  if (isDirectory) *isDirectory = false;
  const char* p = reinterpret_cast<const char*>(path);
  if (!*p) return fnfErr;
  char canonical[PATH_MAX];
  if (!realpath(p, canonical)) return statusFromErrno(errno);
  struct stat st;
  if (stat(canonical, &st) != 0) return statusFromErrno(errno);
  std::size_t length = std::strlen(canonical);
  if (length >= kFSRefPathCapacity) return bdNamErr;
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

Boolean CFURLGetFSRef(CFURLRef url, FSRef* ref) noexcept {
  if (!url || !ref) return false;
  try {
    std::string path(url->filePath());
    return FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), ref, nullptr) == noErr;
  } catch (const std::bad_alloc&) {
    return false;
  }
}
