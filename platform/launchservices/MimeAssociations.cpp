// mimeapps.list files: where they are, and their Added and Removed
// Associations groups, through GKeyFile.
#include <launchservices/MimeAssociations.h>

#include <files/XdgFolders.h>

#include <files/Paths.h>

#include <glib.h>


namespace vostrel::ls {
namespace {

// Appends to what `into` already holds for a type, keeping the file's order.
void readGroup(GKeyFile* file, const char* group, StringMap<std::vector<std::string>>& into) {
  gsize count = 0;
  // Null when the file lacks the group, which leaves `into` as it was.
  gchar** keys = g_key_file_get_keys(file, group, &count, nullptr);
  if (!keys) return;
  for (gsize i = 0; i < count; ++i) {
    gsize n = 0;
    gchar** ids = g_key_file_get_string_list(file, group, keys[i], &n, nullptr);
    if (!ids) continue;
    auto& list = into[keys[i]];
    for (gsize j = 0; j < n; ++j)
      if (*ids[j]) list.emplace_back(ids[j]);
    // GLib hands over both the array and its strings; the list has its own copies by now.
    g_strfreev(ids);
  }
  g_strfreev(keys);
}

}  // namespace

// The order is the precedence: configuration folders first, without an index, then the
// applications folders, each with its position in the argument.
std::vector<std::pair<std::string, std::optional<std::size_t>>> mimeAppsFiles(
    const std::vector<std::string>& applicationsFolders) {
  std::vector<std::pair<std::string, std::optional<std::size_t>>> out;
  auto add = [&](std::string_view folder, std::optional<std::size_t> of) {
    while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
    // Relative folders are dropped, but the positions of later ones do not shift.
    if (folder.empty() || folder.front() != '/') return;
    std::string path = files::joinPath(folder, "mimeapps.list");
    // The first mention wins, so a folder in both groups stays a configuration folder.
    for (const auto& [p, _] : out)
      if (p == path) return;
    out.emplace_back(std::move(path), of);
  };
  for (const auto& folder : files::xdgConfigFolders()) add(folder, std::nullopt);
  for (std::size_t i = 0; i < applicationsFolders.size(); ++i) add(applicationsFolders[i], i);
  return out;
}

// Data that GKeyFile cannot parse adds nothing to `into`.
void parseMimeAppsList(std::string_view bytes, MimeAssociations::List& into) {
  GKeyFile* file = g_key_file_new();
  if (g_key_file_load_from_data(file, bytes.data(), bytes.size(), G_KEY_FILE_NONE, nullptr)) {
    readGroup(file, "Added Associations", into.added);
    readGroup(file, "Removed Associations", into.removed);
  }
  g_key_file_free(file);
}

}  // namespace vostrel::ls
