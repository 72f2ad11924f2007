// File Manager: file references (FSRef) and the URL calls on them.
//
// An FSRef is a self-contained value, copied by value as on the platform. It
// holds the object's canonical path (every symbolic link resolved, no "." or
// "..") together with the device and inode the path named when the
// reference was made. It resolves as long as that path still names that
// device and inode: once the object is gone, or something else has taken
// its place, FSRefMakePath and CFURLCreateFromFSRef fail (fnfErr, NULL).
//
// Left out: following an object across a rename or move (the platform's
// references do; these stop resolving), catalog information, forks,
// iteration, volumes, aliases, and everything that reads or writes files.
#pragma once

// A C compiler reads this header too (the calls have C linkage).
#include <platform/CoreFoundation.h>

VOSTREL_CONSTANT(OSErr, errFSBadFSRef, -1401);   // not a reference made by FSPathMakeRef
VOSTREL_CONSTANT(OSErr, errFSRefsDifferent, -1420);
VOSTREL_CONSTANT(OSErr, pathTooLongErr, -2110);  // the path does not fit the caller's buffer
VOSTREL_CONSTANT(OSErr, afpAccessDenied, -5000);

VOSTREL_CONSTANT(size_t, kFSRefPathCapacity, 4096);  // PATH_MAX, with the terminating zero

typedef struct FSRef {
  // Private to the File Manager: read them through the calls below.
  uint64_t device;
  uint64_t inode;
  uint32_t pathLength;
  char path[kFSRefPathCapacity];  // zero-terminated
} FSRef;
typedef FSRef* FSRefPtr;

VOSTREL_EXTERN_C_BEGIN

// A reference to what the zero-terminated POSIX path (UTF-8, absolute or
// relative to the current directory) names, symbolic links followed; in
// *isDirectory (may be NULL) whether it is a directory. fnfErr when nothing
// is there, afpAccessDenied when a folder on the way may not be searched,
// paramErr for NULL arguments.
OSStatus FSPathMakeRef(const UInt8* path, FSRef* ref, Boolean* isDirectory) VOSTREL_NOEXCEPT;
// The object's POSIX path, zero-terminated, into a buffer of maxPathSize
// bytes. pathTooLongErr when it does not fit (the buffer then holds an empty
// string), fnfErr when the reference no longer resolves, errFSBadFSRef for
// a reference FSPathMakeRef did not make.
OSStatus FSRefMakePath(const FSRef* ref, UInt8* path, UInt32 maxPathSize) VOSTREL_NOEXCEPT;
// noErr when both resolve to the same object, errFSRefsDifferent when not.
OSErr FSCompareFSRefs(const FSRef* ref1, const FSRef* ref2) VOSTREL_NOEXCEPT;

// A new file URL of the object; a directory URL (its string ends in "/")
// for a directory. NULL when the reference no longer resolves, or its path
// is not UTF-8.
CFURLRef CFURLCreateFromFSRef(CFAllocatorRef allocator, const FSRef* ref) VOSTREL_NOEXCEPT;
// true and a reference when the file URL names an existing object, else
// false.
Boolean CFURLGetFSRef(CFURLRef url, FSRef* ref) VOSTREL_NOEXCEPT;

VOSTREL_EXTERN_C_END

#ifdef __cplusplus
namespace vostrel::files {

// FSPathMakeRef and CFURLCreateFromFSRef of its reference in one look-up:
// a new file URL of what the zero-terminated POSIX path names now, with
// every symbolic link resolved (a directory URL for a directory), and noErr
// in *status (may be NULL). NULL with FSPathMakeRef's status when the path
// names nothing (fnfErr, afpAccessDenied, ...), or with noErr when the
// object's path is not UTF-8. For a caller that wants the URL at once:
// CFURLCreateFromFSRef proves a reference again, as it may have been kept.
CFURLRef createURLOfObjectAtPath(const UInt8* path, OSStatus* status) noexcept;

// The same for the paths of a list, looked up one after another: the folder
// of a path written canonically (absolute, no "." or ".." part) is opened
// once without following a link, and the paths in it that follow are each
// looked up in it with one look-up of their last part; anything else (a
// link at the end, a path that names nothing) is looked up on its own, as
// above. A folder stands for its path while the lookup lives: keep one for
// one list, not longer.
class PathLookup {
 public:
  PathLookup() = default;
  ~PathLookup();
  PathLookup(const PathLookup&) = delete;
  PathLookup& operator=(const PathLookup&) = delete;

  CFURLRef createURL(const UInt8* path, OSStatus* status) noexcept;

 private:
  char folder_[kFSRefPathCapacity] = {};  // the folder open in fd_, or none
  int fd_ = -1;                           // -1: it could not be opened
};

}  // namespace vostrel::files
#endif
