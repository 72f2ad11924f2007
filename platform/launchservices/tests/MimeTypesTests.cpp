// The MIME database read by the platform itself, against GIO as the
// oracle, both pointed at the same folders: the type of a file name, isA
// and icon names over this machine's own /usr/share/mime (a name made from
// every glob, in lower and in upper case; every type against its parents,
// its aliases and a set of common types) and over a fixture of MIME
// folders built with update-mime-database (weights, case-sensitive globs,
// literal names, the longest suffix, globs dropped by an earlier folder,
// aliases, parents, icons). The same fixture without its caches is read
// from the text files, as GIO reads it then.
//
// Decided otherwise than GIO, on purpose: where some folders have a cache
// and others only text files, GIO reads the caches alone and forgets the
// text files; here each folder is read as it is, so a folder without a
// cache still counts (its answers are compared with GIO's over the text
// files of every folder).
//
// Then without GIO: damaged and hostile caches are refused or answer
// within their bytes (under the sanitizers and valgrind), a change of a
// folder is seen at the next call, and typing a file whose name decides
// maps no GIO into the process.
#include <launchservices/MimeFolders.h>
#include <launchservices/MimeTypes.h>

#include <vostrel-fixtures/Files.h>
#include <vostrel-testing/Isolated.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using vostrel::testing::writeFile;
namespace mime = vostrel::mime;
using Folders = std::vector<std::string>;

namespace {

const std::string kSystem = "/usr/share/mime";

std::vector<std::string> fileLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line.front() != '#') out.push_back(line);
  return out;
}

// GIO's answers, over the folders it was last given.
void gioUses(const Folders& folders) {
  std::vector<const char*> dirs;
  for (const auto& f : folders) dirs.push_back(f.c_str());
  dirs.push_back(nullptr);
  g_content_type_set_mime_dirs(dirs.data());
}

struct GioGuess {
  std::string type;
  bool uncertain = false;
};

GioGuess gioGuess(const std::string& name) {
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess(name.c_str(), nullptr, 0, &uncertain);
  GioGuess out{type ? type : "", uncertain != FALSE};
  g_free(type);
  return out;
}

std::vector<std::string> gioIconNames(const std::string& type) {
  std::vector<std::string> out;
  if (GIcon* icon = g_content_type_get_icon(type.c_str())) {
    const gchar* const* names = g_themed_icon_get_names(G_THEMED_ICON(icon));
    if (names && names[0]) out.emplace_back(names[0]);
    g_object_unref(icon);
  }
  gchar* generic = g_content_type_get_generic_icon_name(type.c_str());
  if (generic && (out.empty() || out.front() != generic)) out.emplace_back(generic);
  g_free(generic);
  return out;
}

// Names and types to ask both about, and what to compare.
struct Questions {
  std::vector<std::string> names;
  std::vector<std::string> types;      // each asked isA against every one of `ancestors` too
  std::vector<std::string> ancestors;  // beside each type's own parents
};

// Our answers equal GIO's over `ours` (read by the platform) and `gios`
// (read by GIO): the type of each name and whether the name alone
// decides it, each type's isA and icon names. GIO answers everything
// first: the platform's own call of GIO (for a name whose types weigh the
// same) points GIO at the folders again, and GIO reads them a little
// differently the second time. With `tiesOfOthers`, the platform's GIO
// reads other folders than the oracle's, and such names are left out.
void expectSameAsGio(const Folders& ours, const Folders& gios, const Questions& q, const std::string& what,
                     bool tiesOfOthers = false, const std::set<std::string>& notCompared = {}) {
  gioUses(gios);
  std::vector<GioGuess> guesses;
  for (const auto& name : q.names) guesses.push_back(gioGuess(name));
  std::vector<std::vector<bool>> down, up;
  std::vector<std::vector<std::string>> icons;
  for (const auto& type : q.types) {
    down.emplace_back();
    up.emplace_back();
    for (const auto& a : q.ancestors) {
      down.back().push_back(g_content_type_is_a(type.c_str(), a.c_str()) != FALSE);
      up.back().push_back(g_content_type_is_a(a.c_str(), type.c_str()) != FALSE);
    }
    icons.push_back(gioIconNames(type));
  }

  mime::useFolders(ours);
  vostrel::files::FolderWatch watch;
  const vostrel::mime::detail::MimeFolders read(ours, watch);
  std::size_t differ = 0;
  auto note = [&](bool same) {
    differ += same ? 0 : 1;
    return same || differ > 30;
  };
  for (std::size_t i = 0; i < q.names.size(); ++i) {
    const std::string& name = q.names[i];
    const GioGuess& gio = guesses[i];
    const auto types = read.typesOfName(name);
    if (tiesOfOthers && types.size() > 1 && types[0].weight == types[1].weight) continue;
    if (notCompared.count(name)) continue;
    const std::string expected = gio.uncertain && gio.type == "application/octet-stream" ? "" : gio.type;
    const std::string type = mime::typeOfName(name);
    EXPECT_TRUE(note(type == expected)) << what << ": " << name << " is " << type << ", GIO says " << expected;
    const bool decides = types.size() == 1;
    EXPECT_TRUE(note(decides == !gio.uncertain))
        << what << ": " << name << (decides ? " decides" : " does not decide") << " its type (" << type << ") for us";
  }
  for (std::size_t t = 0; t < q.types.size(); ++t) {
    const std::string& type = q.types[t];
    for (std::size_t a = 0; a < q.ancestors.size(); ++a) {
      const std::string& ancestor = q.ancestors[a];
      EXPECT_TRUE(note(mime::isA(type, ancestor) == down[t][a]))
          << what << ": isA(" << type << ", " << ancestor << ") should be " << down[t][a];
      EXPECT_TRUE(note(mime::isA(ancestor, type) == up[t][a]))
          << what << ": isA(" << ancestor << ", " << type << ") should be " << up[t][a];
    }
    EXPECT_TRUE(note(mime::iconNames(type) == icons[t]))
        << what << ": icon names of " << type << " should be " << (icons[t].empty() ? "" : icons[t].front());
  }
  EXPECT_EQ(differ, 0u) << what;
}

// --- This machine's database ----------------------------------------------

// A file name a glob matches: its wildcards filled in.
std::string nameFor(const std::string& pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '*') {
      out += "x";
    } else if (c == '?') {
      out += "a";
    } else if (c == '[') {
      const std::size_t close = pattern.find(']', i + 2);
      if (close == std::string::npos) return pattern;
      out += pattern[i + 1] == '!' ? 'z' : pattern[i + 1];
      i = close;
    } else {
      out += c;
    }
  }
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

Questions systemQuestions() {
  Questions q;
  std::set<std::string> names;
  for (const auto& line : fileLines(kSystem + "/globs2")) {
    std::vector<std::string> f;
    std::stringstream in(line);
    for (std::string field; std::getline(in, field, ':');) f.push_back(field);
    if (f.size() < 3 || f[2] == "__NOGLOBS__") continue;
    const std::string name = nameFor(f[2]);
    names.insert(name);
    names.insert(upper(name));
  }
  for (const char* more : {"", "README", "x", "x.", ".", "a.b.c.d", "Makefile.in", "x.tar.gz.part", "noext"})
    names.insert(more);
  q.names.assign(names.begin(), names.end());
  q.types = fileLines(kSystem + "/types");
  for (const auto& line : fileLines(kSystem + "/aliases")) q.types.push_back(line.substr(0, line.find(' ')));
  std::set<std::string> ancestors{"text/plain", "application/octet-stream", "application/xml", "application/zip",
                                  "image/*", "text/*", "inode/directory", "application/x-executable",
                                  "image/x-dcraw", "application/x-tar", "text/x-csrc", "application/gzip",
                                  "application/json", "audio/*", "no-slash", "application/x-zerosize"};
  // Every type's own parents, as the subclasses file says (isA with each
  // also follows their parents and aliases).
  for (const auto& line : fileLines(kSystem + "/subclasses")) ancestors.insert(line.substr(line.find(' ') + 1));
  q.ancestors.assign(ancestors.begin(), ancestors.end());
  return q;
}

// The questions for this machine's database: the common ancestors against
// every type, each type's parents against the types that name them.
Questions systemCommon() {
  Questions q = systemQuestions();
  q.ancestors.clear();
  for (const char* a : {"text/plain", "application/octet-stream", "application/xml", "application/zip", "image/*",
                        "text/*", "inode/directory", "application/x-executable", "application/gzip", "no-slash"})
    q.ancestors.emplace_back(a);
  return q;
}

Questions systemParents() {
  Questions q;
  for (const auto& line : fileLines(kSystem + "/subclasses")) q.types.push_back(line.substr(0, line.find(' ')));
  std::sort(q.types.begin(), q.types.end());
  q.types.erase(std::unique(q.types.begin(), q.types.end()), q.types.end());
  q.ancestors = systemQuestions().ancestors;
  return q;
}

// --- The fixture ------------------------------------------------------------

std::string package(const std::string& body) {
  return "<?xml version=\"1.0\"?>\n<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n" +
         body + "</mime-info>\n";
}

// The earlier folder: it gives application/x-vostrel-old new globs and
// drops those the later one gives it.
const char* kHigh = R"(<mime-type type="application/x-vostrel-doc">
  <comment>Vostrel document</comment>
  <sub-class-of type="text/plain"/>
  <alias type="application/x-vostrel-alias"/>
  <icon name="vostrel-doc-icon"/>
  <generic-icon name="vostrel-generic"/>
  <glob pattern="*.vdoc"/>
  <glob pattern="*.vw" weight="60"/>
  <glob pattern="*.vsame"/>
</mime-type>
<mime-type type="application/x-vostrel-child">
  <sub-class-of type="application/x-vostrel-alias"/>
  <glob pattern="*.tar.vz"/>
  <glob pattern="README.vostrel"/>
  <glob pattern="*.VC" case-sensitive="true"/>
</mime-type>
<mime-type type="application/x-vostrel-old">
  <glob-deleteall/>
  <glob pattern="*.vnew"/>
</mime-type>
<mime-type type="image/x-vostrel-picture">
  <sub-class-of type="application/x-vostrel-child"/>
  <glob pattern="vostrel-*"/>
  <glob pattern="Core.V" case-sensitive="true"/>
</mime-type>
)";

const char* kLow = R"(<mime-type type="application/x-vostrel-old">
  <glob pattern="*.vold"/>
  <icon name="vostrel-old-icon"/>
</mime-type>
<mime-type type="application/x-vostrel-other">
  <sub-class-of type="application/x-vostrel-doc"/>
  <glob pattern="*.vw" weight="40"/>
  <glob pattern="*.vsame"/>
  <glob pattern="*.vz"/>
  <glob pattern="*.vostrel"/>
  <glob pattern="*.vc"/>
  <glob pattern="vostrel-*.vlog"/>
  <glob pattern="*.v"/>
  <generic-icon name="vostrel-other-generic"/>
</mime-type>
<mime-type type="text/x-vostrel-source">
  <alias type="text/x-vostrel-src"/>
  <glob pattern="*.vsrc"/>
</mime-type>
)";

void build(const std::string& folder, const std::string& xml) {
  writeFile(folder + "/packages/vostrel.xml", package(xml));
  const std::string command = "update-mime-database '" + folder + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  ASSERT_TRUE(fs::exists(folder + "/mime.cache") && fs::exists(folder + "/globs2")) << folder;
}

// The same folder without its cache.
void copyTextOnly(const std::string& from, const std::string& to) {
  fs::create_directories(to);
  for (const char* name : {"globs2", "globs", "aliases", "subclasses", "icons", "generic-icons"})
    if (fs::exists(from + "/" + name)) fs::copy_file(from + "/" + name, to + "/" + name);
}

struct Fixture {
  vostrel::testing::TempDir dir;
  const std::string high = dir / "high/mime", low = dir / "low/mime", highText = dir / "high-text/mime",
                    lowText = dir / "low-text/mime";
  Fixture() {
    build(high, kHigh);
    build(low, kLow);
    copyTextOnly(high, highText);
    copyTextOnly(low, lowText);
  }
};

Questions fixtureQuestions() {
  Questions q;
  q.names = {"x.vdoc", "X.VDOC", "x.vw",  "x.vsame", "x.tar.vz", "x.vz", "README.vostrel", "readme.vostrel",
             "a.vostrel", "x.VC", "x.vc", "x.Vc", "x.vold", "x.vnew", "vostrel-a", "vostrel-a.vlog",
             "Vostrel-A.VLOG", "Core.V", "core.v", "x.v", "x.vsrc", "nothing", "x.txt"};
  q.types = {"application/x-vostrel-doc", "application/x-vostrel-alias", "application/x-vostrel-child",
             "application/x-vostrel-old", "image/x-vostrel-picture", "application/x-vostrel-other",
             "text/x-vostrel-source", "text/x-vostrel-src", "application/x-vostrel-unknown"};
  q.ancestors = q.types;
  for (const char* a : {"text/plain", "application/octet-stream", "image/*", "text/*", "application/*"})
    q.ancestors.emplace_back(a);
  return q;
}

// Each comparison in a process of its own: GIO reads the folders it is
// first given for the life of the process.
struct Comparison {
  const char* what;
  bool system;
  std::vector<std::string> ours, gios;  // folders of the fixture ("high", "low-text", ...)
  std::set<std::string> notCompared;
};

// Decided otherwise on purpose: the earlier folder's __NOGLOBS__ drops the
// globs the later one gives application/x-vostrel-old, as shared-mime-info
// has it; GIO keeps them (it reads the earlier folder first, and from
// caches never drops a glob). See FixtureAnswers.
const std::set<std::string> kDropped{"x.vold"};
// Where the earlier folder is a cache, its globs match the name in lower
// case too, as GIO matches them from a cache; GIO's oracle here reads that
// folder's text files, from which it matches them only as written.
const std::set<std::string> kDroppedOrCached{"x.vold", "Vostrel-A.VLOG"};

const Comparison kComparisons[] = {
    {"/usr/share/mime", true, {}, {}, {}},
    {"/usr/share/mime, parents", true, {}, {}, {}},
    {"caches", false, {"high", "low"}, {"high", "low"}, kDropped},
    {"text files", false, {"high-text", "low-text"}, {"high-text", "low-text"}, kDropped},
    {"the earlier folder alone", false, {"high"}, {"high"}, {}},
    {"the later folder alone", false, {"low"}, {"low"}, {}},
    // A folder without a cache among folders with one counts as its text
    // files say (GIO would forget it).
    {"a cache and text files", false, {"high", "low-text"}, {"high-text", "low-text"}, kDroppedOrCached},
};

TEST(MimeTypes, AnswersAsGiosOverTheSameFolders) {
  Fixture f;
  for (std::size_t i = 0; i < std::size(kComparisons); ++i) {
    if (kComparisons[i].system && !fs::exists(kSystem + "/mime.cache")) continue;
    auto run = vostrel::testing::runIsolated(
        "MimeTypes.AnswersAsGiosChild",
        {{"VOSTREL_MIME_FIXTURE", f.dir.path()}, {"VOSTREL_MIME_COMPARISON", std::to_string(i)},
         {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"}});
    EXPECT_TRUE(run.passed()) << kComparisons[i].what << ": " << run.describe();
  }
}

TEST(MimeTypes, AnswersAsGiosChild) {
  const char* fixture = std::getenv("VOSTREL_MIME_FIXTURE");
  const char* index = std::getenv("VOSTREL_MIME_COMPARISON");
  if (!fixture || !index) GTEST_SKIP() << "run by MimeTypes.AnswersAsGiosOverTheSameFolders";
  const std::size_t i = std::stoul(index);
  const Comparison& c = kComparisons[i];
  if (c.system) {
    expectSameAsGio({kSystem}, {kSystem}, i == 0 ? systemCommon() : systemParents(), c.what);
    return;
  }
  auto at = [&](const std::vector<std::string>& names) {
    Folders out;
    for (const auto& n : names) out.push_back(std::string(fixture) + "/" + n + "/mime");
    return out;
  };
  expectSameAsGio(at(c.ours), at(c.gios), fixtureQuestions(), c.what, c.ours != c.gios, c.notCompared);
}

// What the fixture's names and types are, spelled out.
TEST(MimeTypes, FixtureAnswers) {
  Fixture f;
  mime::useFolders({f.high, f.low});
  const struct {
    const char* name;
    const char* type;
  } names[] = {
      {"x.vw", "application/x-vostrel-doc"},        // weight 60 over 40
      {"x.tar.vz", "application/x-vostrel-child"},  // the longer suffix
      {"x.vz", "application/x-vostrel-other"},
      {"README.vostrel", "application/x-vostrel-child"},  // a literal name before a suffix
      {"a.vostrel", "application/x-vostrel-other"},
      // The earlier folder's case-sensitive *.VC and the later one's *.vc
      // in lower case weigh the same: GIO's pick.
      {"x.VC", "application/x-vostrel-other"},
      {"x.Vc", "application/x-vostrel-other"},  // in lower case only
      {"x.vold", ""},                           // dropped by the earlier folder
      {"x.vnew", "application/x-vostrel-old"},
      {"vostrel-a", "image/x-vostrel-picture"},
      {"Core.V", "image/x-vostrel-picture"},
      {"core.v", "application/x-vostrel-other"},
      {"nothing", ""},
      {"some/folder/", "inode/directory"},
      {"some/folder/x.vdoc", "application/x-vostrel-doc"},
  };
  for (const auto& n : names) EXPECT_EQ(mime::typeOfName(n.name), n.type) << n.name;
  EXPECT_TRUE(mime::isA("image/x-vostrel-picture", "application/x-vostrel-doc"));  // through an alias
  EXPECT_TRUE(mime::isA("image/x-vostrel-picture", "text/plain"));
  EXPECT_TRUE(mime::isA("text/x-vostrel-src", "text/x-vostrel-source"));
  EXPECT_FALSE(mime::isA("application/x-vostrel-doc", "application/x-vostrel-child"));
  EXPECT_EQ(mime::iconNames("application/x-vostrel-alias"),
            (std::vector<std::string>{"application-x-vostrel-alias", "application-x-generic"}));
  EXPECT_EQ(mime::iconNames("application/x-vostrel-doc"),
            (std::vector<std::string>{"vostrel-doc-icon", "vostrel-generic"}));
  EXPECT_EQ(mime::iconNames("application/x-vostrel-old"),
            (std::vector<std::string>{"vostrel-old-icon", "application-x-generic"}));

  // Parents nearest first, across folders and through an alias, from the
  // caches and from the text files alike.
  using Types = std::vector<std::string>;
  for (const Folders& folders : {Folders{f.high, f.low}, Folders{f.highText, f.lowText}}) {
    SCOPED_TRACE(folders.front());
    mime::useFolders(folders);
    EXPECT_EQ(mime::parentsOf("image/x-vostrel-picture", 8),
              (Types{"application/x-vostrel-child", "application/x-vostrel-doc", "text/plain"}));
    EXPECT_EQ(mime::parentsOf("application/x-vostrel-other", 8), (Types{"application/x-vostrel-doc", "text/plain"}));
    EXPECT_EQ(mime::parentsOf("image/x-vostrel-picture", 2),
              (Types{"application/x-vostrel-child", "application/x-vostrel-doc"}));
    EXPECT_EQ(mime::parentsOf("application/x-vostrel-unknown", 8), Types{});
  }
}

// --- Damaged, hostile, changed ----------------------------------------------

std::string slurp(const std::string& path) { return vostrel::testing::readFile(path); }

void putBytes(const std::string& path, const std::string& bytes) { writeFile(path, bytes); }

// A damaged cache is refused, and the folder is read from its text files.
TEST(MimeTypes, DamagedCachesAreRefused) {
  Fixture f;
  const std::string good = slurp(f.high + "/mime.cache");
  ASSERT_GT(good.size(), 200u);
  auto version = [&](char major, char minor) {
    std::string s = good;
    s[1] = major;
    s[3] = minor;
    return s;
  };
  std::string farOffset = good;
  farOffset[4] = '\x7f';  // the alias list's offset far past the end
  const struct {
    const char* what;
    std::string bytes;
  } damaged[] = {
      {"empty", ""},
      {"header cut short", good.substr(0, 20)},
      {"cut in half", good.substr(0, good.size() / 2)},
      {"cut after the header", good.substr(0, 40)},
      {"version 2.0", version(2, 0)},
      {"version 1.0", version(1, 0)},
      {"version 1.3", version(1, 3)},
      {"an offset past the end", farOffset},
  };
  vostrel::testing::TempDir dir;
  const std::string folder = dir / "mime";
  copyTextOnly(f.high, folder);
  for (const auto& d : damaged) {
    putBytes(folder + "/mime.cache", d.bytes);
    vostrel::files::FolderWatch watch;
    const vostrel::mime::detail::MimeFolders read({folder}, watch);
    EXPECT_EQ(read.source(0), vostrel::mime::detail::MimeFolders::Source::Text) << d.what;
    const auto types = read.typesOfName("x.tar.vz");
    EXPECT_EQ(types.size() == 1 ? std::string(types.front().type) : "", "application/x-vostrel-child") << d.what;
  }
  // The cache whole: read from it.
  putBytes(folder + "/mime.cache", good);
  vostrel::files::FolderWatch watch;
  EXPECT_EQ(vostrel::mime::detail::MimeFolders({folder}, watch).source(0),
            vostrel::mime::detail::MimeFolders::Source::Cache);
  EXPECT_EQ(vostrel::mime::detail::MimeFolders({dir / "none"}, watch).source(0),
            vostrel::mime::detail::MimeFolders::Source::Nothing);
}

// Caches with bytes changed at random after a valid header: every answer
// comes from within the file (the sanitizers and valgrind see any read
// outside it), none hangs.
TEST(MimeTypes, HostileCachesAnswerWithinTheirBytes) {
  Fixture f;
  const std::string good = slurp(f.high + "/mime.cache");
  vostrel::testing::TempDir dir;
  const std::string folder = dir / "mime";
  std::mt19937 random(17);
  for (int round = 0; round < 200; ++round) {
    std::string bytes = good;
    const int changes = 1 + round % 16;
    for (int i = 0; i < changes; ++i) {
      const std::size_t at = 40 + random() % (bytes.size() - 40);
      // Mostly the low and high bytes of words: counts and offsets.
      bytes[at] = static_cast<char>(round % 3 == 0 ? 0xff : random() % 256);
    }
    if (round % 5 == 0) bytes.resize(40 + random() % (bytes.size() - 40));
    putBytes(folder + "/mime.cache", bytes);
    vostrel::files::FolderWatch watch;
    const vostrel::mime::detail::MimeFolders read({folder}, watch);
    for (const char* name : {"x.tar.vz", "README.vostrel", "vostrel-a", "x.VC", "x.vw", "Core.V"}) read.typesOfName(name);
    for (const char* type : {"application/x-vostrel-doc", "application/x-vostrel-alias", "image/x-vostrel-picture"}) {
      read.isA(type, "text/plain");
      read.isA(type, "application/x-vostrel-child");
      read.icon(type);
      read.genericIcon(type);
    }
  }
}

// A hostile text file: long lines, no separators, a parent chain that
// loops.
TEST(MimeTypes, HostileTextFiles) {
  vostrel::testing::TempDir dir;
  const std::string folder = dir / "mime";
  writeFile(folder + "/globs2", std::string(100000, ':') + "\n50:a/b\n:::\n50::*.x\n" + std::string(70000, '*') +
                                     "\n50:a/loop:*.loop\n50:a/b:" + std::string(5000, '*') + "x\n");
  writeFile(folder + "/subclasses", "a/loop a/back\na/back a/loop\na/self a/self\n \n  \nx\n");
  writeFile(folder + "/aliases", "a/one a/two\na/two a/one\n");
  vostrel::files::FolderWatch watch;
  const vostrel::mime::detail::MimeFolders read({folder}, watch);
  ASSERT_EQ(read.typesOfName("y.loop").size(), 1u);
  EXPECT_EQ(read.typesOfName("y.loop").front().type, "a/loop");
  EXPECT_EQ(read.typesOfName(std::string(100000, 'x')).size(), 1u);  // "*...*x"
  EXPECT_FALSE(read.isA("a/loop", "a/other"));
  EXPECT_TRUE(read.isA("a/loop", "a/back"));
  EXPECT_FALSE(read.isA("a/one", "text/plain"));
}

// A folder's change is seen at the next call: a cache rebuilt with another
// glob, and a cache removed (the text files then count).
TEST(MimeTypes, ChangesAreSeen) {
  vostrel::testing::TempDir dir;
  const std::string folder = dir / "mime";
  build(folder, R"(<mime-type type="application/x-vostrel-first"><glob pattern="*.vchange"/></mime-type>)");
  mime::useFolders({folder});
  EXPECT_EQ(mime::typeOfName("x.vchange"), "application/x-vostrel-first");
  build(folder, R"(<mime-type type="application/x-vostrel-second"><glob pattern="*.vchange"/></mime-type>)");
  EXPECT_EQ(mime::typeOfName("x.vchange"), "application/x-vostrel-second");
  fs::remove(folder + "/mime.cache");
  writeFile(folder + "/globs2", "50:application/x-vostrel-third:*.vchange\n");
  EXPECT_EQ(mime::typeOfName("x.vchange"), "application/x-vostrel-third");
  // The settings' folders again, as every other test expects.
  mime::useFolders(mime::defaultFolders());
}

bool gioMapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("/libvostrel-launchservices-mime.so") != std::string::npos) return true;
  return false;
}

// In a process of its own: a file whose name decides its type leaves the
// MIME module (and GIO) unmapped; one whose name does not brings it in
// for its bytes.
TEST(MimeTypes, GioOnlyForContent) {
  vostrel::testing::TempDir dir;
  writeFile(dir / "notes.txt", "words\n");
  writeFile(dir / "notes", "words\n");
  auto run = vostrel::testing::runIsolated("MimeTypes.GioOnlyForContentChild",
                                           {{"VOSTREL_FILES", dir.path()},
                                            {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"}});
  EXPECT_TRUE(run.passed()) << run.describe();
}

TEST(MimeTypes, GioOnlyForContentChild) {
  const char* files = std::getenv("VOSTREL_FILES");
  if (!files) GTEST_SKIP() << "run by MimeTypes.GioOnlyForContent";
  const std::string notes = std::string(files) + "/notes";
  {
    mime::OpeningAhead ahead(notes + ".txt");
    EXPECT_EQ(mime::typeOfFile(notes + ".txt"), "text/plain");
  }
  EXPECT_EQ(mime::typeOfFile(files), "inode/directory");
  EXPECT_TRUE(mime::isA("text/x-csrc", "text/plain"));
  EXPECT_FALSE(mime::iconNames("text/plain").empty());
  EXPECT_FALSE(gioMapped());
  EXPECT_EQ(mime::typeOfFile(notes), "text/plain");
  EXPECT_TRUE(gioMapped());
}

}  // namespace
