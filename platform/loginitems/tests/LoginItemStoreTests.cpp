// The login item store over an autostart folder that other programs share:
// a fixture folder with a GNOME-style, a KDE-style, a disabled, a
// shadowing and a damaged entry; the list (ours in order, theirs by file
// name), adds, removals (deleted, or Hidden=true over a system entry),
// the one move of the old store file, what a transaction refuses and
// leaves behind, and many threads changing the list at once. Nothing of the
// others' is changed unless its item is removed. Also the desktop entry
// reader and the Exec quoting the store writes with. Reads of a folder that
// others change behind the store's back see every change, whether the
// folder watch covers the folder or not.
//
// Tests internal pieces: the store (loginitems/LoginItemStore.h), its
// desktop entry reader (loginitems/DesktopEntry.h) and its old file
// (loginitems/OldListFile.h).
#include <loginitems/DesktopEntry.h>
#include <loginitems/LoginItemStore.h>
#include <loginitems/OldListFile.h>

#include <platform/Foundation.h>

#include <files/FolderWatch.h>

#include <vostrel-fixtures/Files.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace vostrel::loginitems {
namespace {

namespace fs = std::filesystem;
using vostrel::testing::readFile;
using vostrel::testing::TempDir;
using vostrel::testing::writeFile;

// Every file of a folder, by name, with its bytes.
std::map<std::string, std::string> filesOf(const std::string& folder) {
  std::map<std::string, std::string> out;
  std::error_code error;
  for (const auto& e : fs::directory_iterator(folder, error)) out[e.path().filename()] = readFile(e.path());
  return out;
}

std::vector<std::string> pathsOf(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.path);
  return out;
}

// Other programs' entries, as their settings write them.
const std::map<std::string, std::string> kTheirs = {
    {"org.gnome.Weather.desktop",  // GNOME: a program on PATH, localized names, its own keys
     "[Desktop Entry]\nType=Application\nName=Weather\nName[de]=Wetter\nExec=weather-tool --background\n"
     "X-GNOME-Autostart-enabled=true\nX-GNOME-Autostart-Phase=Applications\n"},
    {"kde-notes.desktop",  // KDE: an absolute Exec with a field code, comments, more groups
     "# KDE\n[Desktop Entry]\nExec=/opt/kde/bin/knotes %u\nName=KNotes\nType=Application\n"
     "X-KDE-autostart-after=panel\n\n[Desktop Action New]\nName=New\nExec=/opt/kde/bin/knotes --new\n"},
    {"disabled.desktop",
     "[Desktop Entry]\nType=Application\nName=Off\nExec=/usr/bin/off\nX-GNOME-Autostart-enabled=false\n"},
    {"deleted.desktop", "[Desktop Entry]\nType=Application\nName=Gone\nExec=/usr/bin/gone\nHidden=true\n"},
    {"system-thing.desktop",  // shadows the system entry of the same name
     "[Desktop Entry]\nType=Application\nName=Thing\nExec=/usr/bin/thing --user\n"},
    {"damaged.desktop", "this is no desktop entry\n\x01\xFF\n"},
    {"not-found.desktop", "[Desktop Entry]\nType=Application\nName=Nowhere\nExec=no-such-program-here\n"},
    {"link.desktop", "[Desktop Entry]\nType=Link\nName=Site\nURL=https://example.org/\n"},
    {"relative.desktop", "[Desktop Entry]\nType=Application\nName=Here\nExec=./run-me\n"},
    {"notes.txt", "not an entry at all"},
};

// A configuration folder holding the others' entries, a system autostart
// folder beside it, and PATH with weather-tool in it.
struct Fixture {
  TempDir temp;
  std::string config = temp / "config";
  std::string system = temp / "xdg/autostart";
  std::string autostart = config + "/autostart";
  std::string bin = temp / "bin";
  std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  Store store{config, {system}};

  Fixture() {
    for (const auto& [name, text] : kTheirs) writeFile(autostart + "/" + name, text);
    writeFile(system + "/system-thing.desktop", "[Desktop Entry]\nType=Application\nName=Thing\nExec=/usr/bin/thing\n");
    writeFile(bin + "/weather-tool", "#!/bin/sh\n");
    ::chmod((bin + "/weather-tool").c_str(), 0755);
    ::setenv("PATH", (bin + ":" + savedPath).c_str(), 1);
  }
  ~Fixture() { ::setenv("PATH", savedPath.c_str(), 1); }

  std::vector<Item> list() {
    std::vector<Item> items;
    EXPECT_EQ(store.read(items), noErr);
    return items;
  }
  OSStatus add(const std::string& path, bool hidden = false, std::size_t at = SIZE_MAX) {
    return store.transact([&](std::vector<Item>& items) {
      items.insert(items.begin() + static_cast<std::ptrdiff_t>(std::min(at, items.size())), Item{path, hidden});
      return noErr;
    });
  }
  OSStatus remove(const std::string& path) {
    return store.transact([&](std::vector<Item>& items) {
      std::erase_if(items, [&](const Item& i) { return i.path == path; });
      return noErr;
    });
  }
  // Ours: the entries this store wrote.
  std::map<std::string, std::string> ours() {
    std::map<std::string, std::string> out;
    for (auto& [name, text] : filesOf(autostart))
      if (name.rfind("vostrel-", 0) == 0) out[name] = text;
    return out;
  }
};

TEST(LoginItemStore, ListsTheFoldersEnabledEntriesOursFirstInOrder) {
  Fixture f;
  // Theirs by file name: kde-notes, not-found, org.gnome.Weather, relative,
  // system-thing; a program not found, or not named absolutely, is listed
  // under the entry's own path.
  const std::vector<std::string> byName = {"/opt/kde/bin/knotes", f.autostart + "/not-found.desktop",
                                           f.bin + "/weather-tool", f.autostart + "/relative.desktop",
                                           "/usr/bin/thing"};
  auto items = f.list();
  EXPECT_EQ(pathsOf(items), byName);
  for (const auto& i : items) EXPECT_FALSE(i.ours || i.hidden) << i.path;

  ASSERT_EQ(f.add("/Applications/Mivra.app"), noErr);
  ASSERT_EQ(f.add("/home/me/notes \xE2\x80\x94 today.txt", true), noErr);
  ASSERT_EQ(f.add("/Applications/First.app", false, 0), noErr);  // placed before the others
  ASSERT_EQ(f.add("/Applications/Mivra.app", true), noErr);      // there already: one entry
  items = f.list();
  std::vector<std::string> expected = {"/Applications/First.app", "/Applications/Mivra.app",
                                       "/home/me/notes \xE2\x80\x94 today.txt"};
  expected.insert(expected.end(), byName.begin(), byName.end());
  EXPECT_EQ(pathsOf(items), expected);
  EXPECT_FALSE(items[1].hidden) << "the item there already is kept as it was";
  EXPECT_TRUE(items[2].hidden);
  EXPECT_EQ(f.ours().size(), 3u);
  for (const auto& [name, text] : f.ours()) {
    EXPECT_NE(text.find("\nX-Vostrel-Path="), std::string::npos) << text;
    EXPECT_EQ(text.find("\nHidden="), std::string::npos) << "the hidden flag is ours, not Hidden=: " << text;
  }

  // Nothing of theirs changed, and no temporary file is left.
  auto files = filesOf(f.autostart);
  for (const auto& [name, text] : kTheirs) EXPECT_EQ(files[name], text) << name;
  EXPECT_EQ(files.size(), kTheirs.size() + 3);
}

// No inotify watch can be added: every lease is empty.
struct NoWatches : files::WatchCalls {
  int addWatch(int, const char*, std::uint32_t) override {
    errno = ENOSPC;
    return -1;
  }
};

TEST(LoginItemStore, SeesWhatOthersChangeWithAndWithoutAFolderWatch) {
  for (const bool watched : {true, false}) {
    SCOPED_TRACE(watched ? "watched" : "without a watch");
    std::optional<files::ScopedWatchCalls> noWatches;
    if (!watched) noWatches.emplace(std::make_shared<NoWatches>());
    Fixture f;
    ASSERT_EQ(f.add("/Applications/Mivra.app"), noErr);
    ASSERT_EQ(f.list().size(), 6u);
    // Unchanged, a shared read hands out the list it handed out before
    // when the watch covers the folder.
    std::shared_ptr<const std::vector<Item>> first, second;
    ASSERT_EQ(f.store.readShared(first), noErr);
    ASSERT_EQ(f.store.readShared(second), noErr);
    EXPECT_EQ(*first, f.list());
    if (watched) {
      EXPECT_EQ(first, second);
    }
    // Changed in place, to the same size, right after a read: deleted.
    {
      std::string text = kTheirs.at("org.gnome.Weather.desktop");
      text.replace(text.find("Name=Weather\n"), 13, "Hidden=true\n#");
      std::fstream in(f.autostart + "/org.gnome.Weather.desktop", std::ios::in | std::ios::out | std::ios::binary);
      in.seekp(0);
      in.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    EXPECT_EQ(f.list().size(), 5u);
    ASSERT_EQ(f.store.readShared(second), noErr);
    EXPECT_EQ(second->size(), 5u);
    EXPECT_EQ(first->size(), 6u) << "a list handed out never changes";
    // A new entry, one removed, and ours removed by hand.
    writeFile(f.autostart + "/zz-new.desktop", "[Desktop Entry]\nType=Application\nName=New\nExec=/opt/new\n");
    fs::remove(f.autostart + "/kde-notes.desktop");
    fs::remove(f.autostart + "/" + f.ours().begin()->first);
    EXPECT_EQ(pathsOf(f.list()), (std::vector<std::string>{f.autostart + "/not-found.desktop",
                                                          f.autostart + "/relative.desktop", "/usr/bin/thing",
                                                          "/opt/new"}));
  }
}

TEST(LoginItemStore, RemovingDeletesTheEntryOrHidesTheSystemOneItShadows) {
  Fixture f;
  ASSERT_EQ(f.add("/Applications/Mivra.app"), noErr);
  ASSERT_EQ(f.add("/Applications/Other.app"), noErr);
  ASSERT_EQ(f.remove("/Applications/Mivra.app"), noErr);
  ASSERT_EQ(f.remove("/opt/kde/bin/knotes"), noErr);
  ASSERT_EQ(f.remove("/usr/bin/thing"), noErr);
  EXPECT_EQ(pathsOf(f.list()), (std::vector<std::string>{"/Applications/Other.app", f.autostart + "/not-found.desktop",
                                                        f.bin + "/weather-tool", f.autostart + "/relative.desktop"}));
  auto files = filesOf(f.autostart);
  EXPECT_EQ(f.ours().size(), 1u);
  EXPECT_FALSE(files.count("kde-notes.desktop")) << "deleted";
  // The user's entry stays, disabled, so that the system one stays off too;
  // the rest of it byte for byte.
  EXPECT_EQ(files["system-thing.desktop"],
            "[Desktop Entry]\nType=Application\nName=Thing\nExec=/usr/bin/thing --user\nHidden=true\n");
  for (const auto& name : {"org.gnome.Weather.desktop", "disabled.desktop", "damaged.desktop", "deleted.desktop"})
    EXPECT_EQ(files[name], kTheirs.at(name)) << name;
  EXPECT_EQ(readFile(f.system + "/system-thing.desktop"),
            "[Desktop Entry]\nType=Application\nName=Thing\nExec=/usr/bin/thing\n");
}

TEST(LoginItemStore, KeepsTheOrderOfOursThroughInsertsAndRemovals) {
  TempDir temp;
  const Store store(temp / "config");
  auto change = [&](auto edit) { ASSERT_EQ(store.transact([&](std::vector<Item>& items) { edit(items); return noErr; }), noErr); };
  change([](auto& items) { items = {{"/b"}, {"/d"}}; });
  change([](auto& items) { items.insert(items.begin(), Item{"/a"}); });
  change([](auto& items) { items.insert(items.begin() + 2, Item{"/c"}); });
  change([](auto& items) { items.push_back({"/e", true}); });
  change([](auto& items) { items.erase(items.begin() + 1); });
  change([](auto& items) { std::swap(items[0], items[3]); });
  std::vector<Item> items;
  ASSERT_EQ(store.read(items), noErr);
  EXPECT_EQ(items, (std::vector<Item>{{"/e", true}, {"/c"}, {"/d"}, {"/a"}}));
  // A change that lists a path twice keeps the first.
  change([](auto& items) { items.push_back({"/c", true}); });
  ASSERT_EQ(store.read(items), noErr);
  EXPECT_EQ(items, (std::vector<Item>{{"/e", true}, {"/c"}, {"/d"}, {"/a"}}));
  EXPECT_EQ(filesOf(store.folder()).size(), 4u);
}

TEST(LoginItemStore, MovesTheOldFilesItemsInOnceAndKeepsTheFile) {
  Fixture f;
  ASSERT_EQ(f.add("/Applications/Already.app"), noErr);
  const std::string old = formatOldList({{"/Applications/Mivra.app", false},
                                         {"/Users/me/with space/and%percent", true},
                                         {"/Applications/Already.app", true},
                                         {"/line\nbreak", false}});
  writeFile(f.store.oldFile(), old);
  std::vector<std::string> log;
  auto previous = setLogSink([&](std::string_view line) { log.emplace_back(line); });
  const auto items = f.list();
  setLogSink(previous);
  ASSERT_GE(items.size(), 3u);
  EXPECT_EQ(pathsOf({items.begin(), items.begin() + 3}),
            (std::vector<std::string>{"/Applications/Already.app", "/Applications/Mivra.app",
                                      "/Users/me/with space/and%percent"}));
  EXPECT_TRUE(items[2].hidden);
  EXPECT_FALSE(fs::exists(f.store.oldFile()));
  EXPECT_EQ(readFile(f.store.oldFile() + ".moved-to-autostart"), old) << "kept aside as it was";
  EXPECT_EQ(log.size(), 2u) << "the item no entry can hold, and the move";
  // Once: reading again (or writing) moves nothing more.
  writeFile(f.store.oldFile() + ".moved-to-autostart", formatOldList({{"/again", false}}));
  EXPECT_EQ(f.list().size(), items.size());
  ASSERT_EQ(f.add("/x"), noErr);
  EXPECT_EQ(f.list().size(), items.size() + 1);
  for (const auto& [name, text] : kTheirs) EXPECT_EQ(readFile(f.autostart + "/" + name), text) << name;
}

TEST(LoginItemStore, ADamagedOldFileIsKeptAsideAndReportedOnce) {
  for (const bool byWriter : {false, true}) {
    SCOPED_TRACE(byWriter ? "a writer" : "a reader");
    TempDir temp;
    const Store store(temp / "config");
    const std::string garbage = "<plist>not ours</plist>\n";
    writeFile(store.oldFile(), garbage);
    Damage damage;
    bool changed = false;
    std::vector<Item> items;
    auto previous = setLogSink([](std::string_view) {});
    const OSStatus status =
        byWriter ? store.transact([&](std::vector<Item>&) { changed = true; return noErr; }, &damage)
                 : store.read(items, &damage);
    setLogSink(previous);
    EXPECT_EQ(status, errAECorruptData);
    EXPECT_FALSE(changed);
    EXPECT_FALSE(damage.reason.empty());
    EXPECT_EQ(readFile(damage.keptAs), garbage);
    EXPECT_EQ(damage.keptAs.rfind(store.oldFile() + ".damaged-", 0), 0u) << damage.keptAs;
    EXPECT_EQ(store.read(items), noErr);
    EXPECT_TRUE(items.empty());
  }
}

TEST(LoginItemStore, ATransactionRefusesWhatNoEntryCanHoldAndLeavesNoTemporaryFile) {
  Fixture f;
  ASSERT_EQ(f.add("/Applications/A.app"), noErr);
  struct stat st;
  const std::string entry = f.autostart + "/" + f.ours().begin()->first;
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const ino_t before = st.st_ino;
  // A writer that died mid-write left its temporary file: the next one
  // removes it.
  writeFile(f.autostart + "/.vostrel-x.desktop.tmp.99999.0", "[Desktop Entry]\nType=Appl");
  const std::vector<std::pair<const char*, std::function<void(std::vector<Item>&)>>> refused = {
      {"an empty path", [](auto& items) { items.push_back({""}); }},
      {"a relative path", [](auto& items) { items.push_back({"-x/notes.txt"}); }},
      {"a control character", [](auto& items) { items.push_back({"/tab\there"}); }},
      {"not UTF-8", [](auto& items) { items.push_back({"/caf\xE9"}); }},
      {"another program's item made hidden", [](auto& items) { items.back().hidden = true; }},
  };
  for (const auto& [what, edit] : refused) {
    EXPECT_EQ(f.store.transact([&](std::vector<Item>& items) { edit(items); return noErr; }), paramErr) << what;
  }
  // Nothing changed, nothing failed to change: nothing is written.
  EXPECT_EQ(f.store.transact([](std::vector<Item>&) { return noErr; }), noErr);
  EXPECT_EQ(f.store.transact([](std::vector<Item>& items) {
    items.clear();
    return OSStatus{errAENoSuchObject};
  }), errAENoSuchObject);
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, before) << "the entry was not replaced";
  for (const auto& [name, text] : filesOf(f.autostart)) EXPECT_NE(name.front(), '.') << name;
  EXPECT_EQ(f.list().size(), 6u);
  // With neither XDG_CONFIG_HOME nor HOME there is no store.
  std::vector<Item> items;
  EXPECT_EQ(Store(std::string()).read(items), ioErr);
}

TEST(LoginItemStore, ThreadsChangingTheListAtOnceLoseNothing) {
  TempDir temp;
  const Store store(temp / "config");
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<bool> done{false};
  std::atomic<int> failedReads{0};
  std::thread reader([&] {
    while (!done) {
      std::vector<Item> items;
      if (store.read(items) != noErr) ++failedReads;
      // A pause between reads: a reader that never lets go of the CPU
      // starves the writers where threads take turns on one (valgrind).
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_EQ(store.transact([&](std::vector<Item>& items) {
          items.push_back({"/t" + std::to_string(t) + "/" + std::to_string(i), i % 2 == 1});
          return noErr;
        }), noErr);
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(failedReads, 0);
  std::vector<Item> items;
  ASSERT_EQ(store.read(items), noErr);
  std::set<std::string> paths;
  for (const auto& i : items) paths.insert(i.path);
  EXPECT_EQ(items.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(paths.size(), items.size());
}

TEST(DesktopEntry, ReadsWhatLaunchersReadAndRefusesTheRest) {
  const auto entry = parseDesktopEntry(
      "# comment\n\n[Desktop Entry]\nName = Spaced \nName[de]=Ja\nExec=a\\sb\\\\c\\;d\nName=Later\n"
      "[Other]\nName=Not this\n");
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry->find("Name"), "Later");
  EXPECT_EQ(*entry->find("Name[de]"), "Ja");
  EXPECT_EQ(*entry->find("Exec"), "a b\\c\\;d");
  EXPECT_EQ(entry->find("Type"), nullptr);
  const std::vector<std::pair<const char*, std::string>> damaged = {
      {"another group first", "[Other]\nA=b\n[Desktop Entry]\nA=b\n"},
      {"no group", "A=b\n"},
      {"empty", ""},
      {"a line without '='", "[Desktop Entry]\njust words\n"},
      {"a bad key", "[Desktop Entry]\nA B=c\n"},
      {"an unclosed group", "[Desktop Entry\nA=b\n"},
      {"not UTF-8", "[Desktop Entry]\nName=caf\xE9\n"},
  };
  for (const auto& [what, text] : damaged) {
    std::string why;
    EXPECT_FALSE(parseDesktopEntry(text, &why)) << what;
    EXPECT_FALSE(why.empty()) << what;
  }
}

TEST(DesktopEntry, ExecArgumentsComeBackAsTheyWent) {
  const std::vector<std::string> arguments = {
      "/plain", "/with space", "/quote\"d", "/back\\slash", "/dollar$HOME", "/tick`x`", "/100%", "/%u",
      "/caf\xC3\xA9 \xF0\x9F\x98\x80", "'single'", "semi;colon&amp|pipe<>~*?#()", " lead"};
  std::string exec = "program";
  for (const auto& a : arguments) exec += " " + quoteExecArgument(a);
  // Through the key file's escapes and back.
  const auto entry = parseDesktopEntry("[Desktop Entry]\nExec=" + escapeValue(exec) + "\n");
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry->find("Exec"), exec);
  const auto words = splitExec(exec);
  ASSERT_TRUE(words);
  std::vector<std::string> expected = {"program"};
  expected.insert(expected.end(), arguments.begin(), arguments.end());
  EXPECT_EQ(*words, expected);
  // Field codes go, "%%" stays one '%'; a cut quote or code is no Exec.
  EXPECT_EQ(*splitExec("app %U --x=%% \"%f\" %k"), (std::vector<std::string>{"app", "--x=%", ""}));
  EXPECT_FALSE(splitExec("app \"open"));
  EXPECT_FALSE(splitExec("app %"));
}

}  // namespace
}  // namespace vostrel::loginitems
