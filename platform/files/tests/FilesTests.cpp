// Conformance of the file reference calls as the login item module relies
// on them: a path becomes a reference and back, a reference of a directory
// gives a directory URL, a URL gives a reference only for what exists, and
// a reference stops resolving once its object is gone or replaced.
//
// Left out: renames and moves, which the references do not follow.
#include <platform/Files.h>

#include <vostrel-fixtures/Files.h>

#include <gtest/gtest.h>

#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Each test gets a fresh tree: a file, a bundle folder, and a link to the folder that holds the
// bundle. Any object a test creates must be released before its body ends, or TearDown fails that
// test.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counted before the body runs, so the check in TearDown compares against this number and not
    // zero: objects that were alive earlier are not blamed on the test.
    live_ = vostrel::liveObjectCount();
    // References give back canonical paths, so the expected ones must start from a canonical root;
    // a temporary folder reached through a symbolic link would otherwise fail every comparison.
    root_ = fs::canonical(dir_.path()).string();
    fs::create_directories(root_ + "/Applications/Mivra.app/Contents");
    std::ofstream(root_ + "/file.txt") << "x";
    fs::create_symlink(root_ + "/Applications", root_ + "/link");
  }
  // Runs once the body has returned, so its locals, a PathLookup among them, are already destroyed
  // when the objects are counted.
  void TearDown() override { EXPECT_EQ(vostrel::liveObjectCount(), live_) << "objects left behind"; }
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }

  static OSStatus makeRef(const std::string& p, FSRef* ref, Boolean* isDirectory = nullptr) {
    return FSPathMakeRef(reinterpret_cast<const UInt8*>(p.c_str()), ref, isDirectory);
  }
  // Gives an empty string on any failure, so a caller that needs to know why passes `status`. It
  // is written on success too, so no earlier value survives the call.
  static std::string pathOf(const FSRef& ref, OSStatus* status = nullptr) {
    UInt8 buffer[1024];
    OSStatus err = FSRefMakePath(&ref, buffer, sizeof buffer);
    if (status) *status = err;
    return err ? std::string() : std::string(reinterpret_cast<char*>(buffer));
  }

  vostrel::testing::TempDir dir_;
  std::string root_;

 private:
  long live_ = 0;
};

TEST_F(Files, PathsBecomeCanonicalReferences) {
  struct Case {
    const char* name;
    std::string given;
    std::string canonical;
    bool directory;
  } cases[] = {
      {"file", path("file.txt"), path("file.txt"), false},
      {"directory", path("Applications/Mivra.app"), path("Applications/Mivra.app"), true},
      {"through a symbolic link, with . and ..", path("link/./Mivra.app/Contents/.."),
       path("Applications/Mivra.app"), true},
      {"trailing slash", path("Applications/"), path("Applications"), true},
      {"a link as the last part", path("link"), path("Applications"), true},
      {"doubled slashes", path("Applications//Mivra.app"), path("Applications/Mivra.app"), true},
      {"the root", "/", "/", true},
  };
  for (const Case& c : cases) {
    FSRef ref;
    // 2 is neither answer: a call that succeeds without writing the flag fails the comparison
    // below for files and directories alike. The comparison also requires exactly 1 for a
    // directory, as `directory` is a bool.
    Boolean isDirectory = 2;
    ASSERT_EQ(makeRef(c.given, &ref, &isDirectory), noErr) << c.name;
    EXPECT_EQ(isDirectory, c.directory) << c.name;
    EXPECT_EQ(pathOf(ref), c.canonical) << c.name;
  }

  FSRef ref;
  // Starts as 1 so that the check for 0 shows the failing call cleared it.
  Boolean isDirectory = 1;
  EXPECT_EQ(makeRef(path("missing"), &ref, &isDirectory), fnfErr);
  EXPECT_EQ(isDirectory, 0);
  EXPECT_EQ(makeRef(path("file.txt/below"), &ref), fnfErr);
  EXPECT_EQ(makeRef("", &ref), fnfErr);
  EXPECT_EQ(FSPathMakeRef(nullptr, &ref, nullptr), paramErr);
  EXPECT_EQ(makeRef(path("file.txt"), nullptr), paramErr);
}

TEST_F(Files, MakePathNeedsRoomForTheTerminatingZero) {
  FSRef ref;
  std::string p = path("file.txt");
  ASSERT_EQ(makeRef(p, &ref), noErr);
  // Exactly the path and its terminating zero. The filler is not zero, so the string read back
  // ends in the right place only if the call wrote the terminator itself.
  std::vector<UInt8> buffer(p.size() + 1, 0xEE);
  EXPECT_EQ(FSRefMakePath(&ref, buffer.data(), static_cast<UInt32>(buffer.size())), noErr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data())), p);
  // One byte short: the path's characters would fit but not the zero. The buffer still holds the
  // path from the call before, so the first byte turns to 0 only if this call writes it.
  EXPECT_EQ(FSRefMakePath(&ref, buffer.data(), static_cast<UInt32>(p.size())), pathTooLongErr);
  EXPECT_EQ(buffer[0], 0) << "an empty string, never a cut path";
  EXPECT_EQ(FSRefMakePath(&ref, nullptr, 1024), paramErr);

  FSRef garbage;
  // Bytes that no call produced as a reference are told apart from a reference whose object has
  // gone, which gives fnfErr.
  std::memset(&garbage, 0x41, sizeof garbage);
  EXPECT_EQ(FSRefMakePath(&garbage, buffer.data(), static_cast<UInt32>(buffer.size())), errFSBadFSRef);
}

TEST_F(Files, ReferencesAreValuesThatStopResolvingWhenTheObjectGoes) {
  FSRef original;
  ASSERT_EQ(makeRef(path("file.txt"), &original), noErr);
  FSRef copy = original;  // copied by value, as on the platform
  EXPECT_EQ(pathOf(copy), path("file.txt"));
  FSRef again;
  // A different spelling of the same path, looked up separately, must still compare equal to the
  // copy.
  ASSERT_EQ(makeRef(path("./file.txt"), &again), noErr);
  EXPECT_EQ(FSCompareFSRefs(&copy, &again), noErr);

  // Another object takes the name: the reference does not follow the name.
  std::ofstream(path("other.txt")) << "y";
  // Both files exist until the rename, so they cannot share an inode number. Removing file.txt and
  // creating it again could reuse the number and make the new object look like the old one.
  fs::rename(path("other.txt"), path("file.txt"));
  OSStatus status = noErr;
  EXPECT_EQ(pathOf(copy, &status), "");
  EXPECT_EQ(status, fnfErr);
  EXPECT_EQ(CFURLCreateFromFSRef(kCFAllocatorDefault, &copy), nullptr);

  // And when nothing is there any more.
  FSRef directory;
  ASSERT_EQ(makeRef(path("Applications/Mivra.app"), &directory), noErr);
  fs::remove_all(path("Applications/Mivra.app"));
  pathOf(directory, &status);
  EXPECT_EQ(status, fnfErr);
}

TEST_F(Files, URLsOfReferences) {
  struct Case {
    const char* name;
    std::string path;
    std::string url;
  } cases[] = {
      {"a directory gives a directory URL", path("Applications/Mivra.app"),
       "file://" + path("Applications/Mivra.app") + "/"},
      {"a file gives a file URL", path("file.txt"), "file://" + path("file.txt")},
  };
  for (const Case& c : cases) {
    FSRef ref;
    ASSERT_EQ(makeRef(c.path, &ref), noErr) << c.name;
    CFURLRef url = CFURLCreateFromFSRef(kCFAllocatorDefault, &ref);
    ASSERT_NE(url, nullptr) << c.name;
    EXPECT_EQ(std::string(CFURLGetString(url)->utf8()), c.url) << c.name;

    FSRef back;
    ASSERT_TRUE(CFURLGetFSRef(url, &back)) << c.name;
    EXPECT_EQ(FSCompareFSRefs(&ref, &back), noErr) << c.name;
    CFRelease(url);
  }

  // A URL of nothing gives no reference.
  std::string missing = path("missing.app");
  // Made from the path's text alone, so it succeeds although nothing is there; the look-up in
  // CFURLGetFSRef is what has to fail.
  CFURLRef url = CFURLCreateFromFileSystemRepresentation(
      kCFAllocatorDefault, reinterpret_cast<const UInt8*>(missing.data()), static_cast<CFIndex>(missing.size()), false);
  ASSERT_NE(url, nullptr);
  FSRef ref;
  EXPECT_FALSE(CFURLGetFSRef(url, &ref));
  EXPECT_FALSE(CFURLGetFSRef(nullptr, &ref));
  CFRelease(url);
  EXPECT_EQ(CFURLCreateFromFSRef(kCFAllocatorDefault, nullptr), nullptr);
}

// The one-look-up URLs give what FSPathMakeRef and CFURLCreateFromFSRef give
// together, for a list looked up in turn as the login item module does
// (folders shared, left and entered again), and the status of a path that
// names nothing.
TEST_F(Files, OneLookUpGivesTheURLsOfTwo) {
  fs::create_symlink(path("file.txt"), path("Applications/file link"));
  fs::create_directories(path("Applications/Other.app"));
  std::ofstream(path("Applications/plain")) << "y";
  fs::create_directories(path("locked/inside.app"));
  // The order matters, as one PathLookup goes through the whole list: Mivra.app comes back after
  // paths in other folders, through the link and with a trailing slash, and failures stand between
  // successes, so an answer carried over from an earlier path would show.
  const std::string paths[] = {
      path("Applications/Mivra.app"),       path("Applications/Other.app"), path("Applications/plain"),
      path("Applications/file link"),       path("link/Mivra.app"),         path("Applications/missing.app"),
      path("file.txt"),                     path("Applications/Mivra.app"), path("Applications/../file.txt"),
      path("Applications/Mivra.app/"),      path("missing/inside.app"),     path("locked/inside.app"),
      path("Applications/plain/inside"),    "relative/path",                "/",
  };
  ::chmod(path("locked").c_str(), 0);
  // A privileged user passes a folder of mode 0. The loop holds either way, since it compares with
  // what makeRef gave; only the check for afpAccessDenied further down depends on this.
  const bool privileged = ::access(path("locked/inside.app").c_str(), F_OK) == 0;
  vostrel::files::PathLookup lookup;
  for (const std::string& p : paths) {
    FSRef ref;
    const OSStatus made = makeRef(p, &ref);
    CFURLRef expected = made == noErr ? CFURLCreateFromFSRef(kCFAllocatorDefault, &ref) : nullptr;
    const auto* bytes = reinterpret_cast<const UInt8*>(p.c_str());
    // 1 is not noErr, so a status left unwritten cannot pass for success.
    OSStatus alone = 1, listed = 1;
    CFURLRef once = vostrel::files::createURLOfObjectAtPath(bytes, &alone);
    CFURLRef inList = lookup.createURL(bytes, &listed);
    EXPECT_EQ(alone, made) << p;
    EXPECT_EQ(listed, made) << p;
    // Both calls return a URL of their own, so each is released separately.
    for (CFURLRef url : {once, inList}) {
      ASSERT_EQ(url != nullptr, expected != nullptr) << p;
      if (url) {
        EXPECT_EQ(std::string(CFURLGetString(url)->utf8()), std::string(CFURLGetString(expected)->utf8())) << p;
        CFRelease(url);
      }
    }
    // CFRelease must not be given null, which `expected` is for the paths that name nothing.
    if (expected) CFRelease(expected);
  }
  ::chmod(path("locked").c_str(), 0700);
  if (!privileged) {
    OSStatus status = noErr;
    ::chmod(path("locked").c_str(), 0);
    // The same lookup is asked again after the folder was opened and locked once more; it must
    // report the refusal itself, not fnfErr as for a missing path.
    EXPECT_EQ(lookup.createURL(reinterpret_cast<const UInt8*>(path("locked/inside.app").c_str()), &status), nullptr);
    EXPECT_EQ(status, afpAccessDenied);
    ::chmod(path("locked").c_str(), 0700);
  }
  OSStatus status = noErr;
  EXPECT_EQ(vostrel::files::createURLOfObjectAtPath(nullptr, &status), nullptr);
  EXPECT_EQ(status, paramErr);
  EXPECT_EQ(lookup.createURL(nullptr, &status), nullptr);
  EXPECT_EQ(status, paramErr);
}

}  // namespace
