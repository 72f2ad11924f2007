// Document claims: the type identifiers of files and the matching of an
// application's CFBundleDocumentTypes against an item.
//
// The type table holds the common identifiers, each with its one parent,
// so that conformance is a walk up a tree; the platform's graph has more
// edges (plain text is also "content") that no claim here needs.
//
// Left out: LSHandlerRank, CFBundleTypeOSTypes and MIME types, identifiers
// declared by applications (UTExportedTypeDeclarations), and any type
// guessed from a file's contents.
#include <launchservices/DocumentClaims.h>

#include <sys/stat.h>

#include <array>
#include <cctype>

namespace vostrel::ls {
namespace {

// One node of the type tree. walkLineage follows `parent` until it is empty, which marks the root.
struct TypeRow {
  std::string_view identifier;
  std::string_view parent;
};

// Each parent needs a row of its own, or the chain ends early at the child. A cycle among the
// parents would keep walkLineage looping and growing its chain for ever.
constexpr std::array<TypeRow, 44> kTypes = {{
    {"public.item", ""},
    {"public.data", "public.item"},
    {"public.directory", "public.item"},
    {"public.folder", "public.directory"},
    {"com.apple.package", "public.directory"},
    {"com.apple.bundle", "com.apple.package"},
    {"com.apple.application-bundle", "com.apple.bundle"},
    {"public.text", "public.data"},
    {"public.plain-text", "public.text"},
    {"public.utf8-plain-text", "public.plain-text"},
    {"public.source-code", "public.plain-text"},
    {"public.c-source", "public.source-code"},
    {"public.c-header", "public.source-code"},
    {"public.c-plus-plus-source", "public.source-code"},
    {"public.objective-c-source", "public.source-code"},
    {"com.sun.java-source", "public.source-code"},
    {"public.script", "public.source-code"},
    {"public.shell-script", "public.script"},
    {"public.python-script", "public.script"},
    {"public.html", "public.text"},
    {"public.xml", "public.text"},
    {"public.json", "public.text"},
    {"public.rtf", "public.text"},
    {"public.comma-separated-values-text", "public.text"},
    {"com.adobe.pdf", "public.data"},
    {"public.image", "public.data"},
    {"public.jpeg", "public.image"},
    {"public.png", "public.image"},
    {"com.compuserve.gif", "public.image"},
    {"public.tiff", "public.image"},
    {"com.microsoft.bmp", "public.image"},
    {"public.svg-image", "public.image"},
    {"public.audiovisual-content", "public.data"},
    {"public.movie", "public.audiovisual-content"},
    {"public.mpeg-4", "public.movie"},
    {"com.apple.quicktime-movie", "public.movie"},
    {"public.audio", "public.audiovisual-content"},
    {"public.mp3", "public.audio"},
    {"com.microsoft.waveform-audio", "public.audio"},
    {"public.archive", "public.data"},
    {"public.zip-archive", "public.archive"},
    {"org.gnu.gnu-zip-archive", "public.archive"},
    {"public.tar-archive", "public.archive"},
    {"com.apple.property-list", "public.data"},
}};

struct ExtensionRow {
  std::string_view extension;
  std::string_view identifier;
};

// Keys are in lower case because itemTypeAtPath lowers an item's extension and then compares
// exactly. An identifier absent from kTypes would give the item an empty lineage, which no content
// type claim can match.
constexpr std::array<ExtensionRow, 36> kExtensions = {{
    {"txt", "public.plain-text"}, {"text", "public.plain-text"}, {"c", "public.c-source"},
    {"h", "public.c-header"},     {"cpp", "public.c-plus-plus-source"}, {"cc", "public.c-plus-plus-source"},
    {"cxx", "public.c-plus-plus-source"}, {"m", "public.objective-c-source"}, {"java", "com.sun.java-source"},
    {"sh", "public.shell-script"}, {"py", "public.python-script"}, {"html", "public.html"},
    {"htm", "public.html"},       {"xml", "public.xml"},        {"json", "public.json"},
    {"rtf", "public.rtf"},        {"csv", "public.comma-separated-values-text"}, {"pdf", "com.adobe.pdf"},
    {"jpg", "public.jpeg"},       {"jpeg", "public.jpeg"},      {"png", "public.png"},
    {"gif", "com.compuserve.gif"}, {"tif", "public.tiff"},      {"tiff", "public.tiff"},
    {"bmp", "com.microsoft.bmp"}, {"svg", "public.svg-image"},  {"mp4", "public.mpeg-4"},
    {"mov", "com.apple.quicktime-movie"}, {"mp3", "public.mp3"}, {"wav", "com.microsoft.waveform-audio"},
    {"zip", "public.zip-archive"}, {"gz", "org.gnu.gnu-zip-archive"}, {"tar", "public.tar-archive"},
    {"plist", "com.apple.property-list"}, {"app", "com.apple.application-bundle"}, {"bundle", "com.apple.bundle"},
}};

// The identifier and the types it conforms to, nearest first, up the
// table's parents; empty for an identifier the table does not have.
std::vector<std::string_view> walkLineage(std::string_view identifier) {
  std::vector<std::string_view> chain;
  // For "public.png" the chain becomes public.png, public.image, public.data, public.item; the
  // empty parent of public.item then ends the loop.
  while (!identifier.empty()) {
    const TypeRow* row = nullptr;
    for (const auto& r : kTypes)
      if (r.identifier == identifier) row = &r;
    if (!row) break;
    // The row's own identifier is kept, not the argument: it views a string literal, so the chain
    // stays valid after the caller's string is gone.
    chain.push_back(row->identifier);
    identifier = row->parent;
  }
  return chain;
}

// walkLineage of every identifier of the table, walked once.
const std::vector<std::string_view>& lineage(std::string_view identifier) {
  // Built by the first call, which the language makes safe between threads, and never freed, so
  // references handed out stay good even while other statics are destroyed at exit.
  static const auto* const lineages = [] {
    auto* all = new std::vector<std::pair<std::string_view, std::vector<std::string_view>>>;
    for (const auto& row : kTypes) all->emplace_back(row.identifier, walkLineage(row.identifier));
    return all;
  }();
  // Gives unknown identifiers something lasting to refer to, since the function returns a
  // reference.
  static const std::vector<std::string_view> none;
  for (const auto& [id, chain] : *lineages)
    if (id == identifier) return chain;
  return none;
}

// The casts to unsigned char matter: std::tolower is undefined for a negative value other than
// EOF, which a plain char above 127 can be.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

// Works from the name and one look at the file system, never the contents. A directory's type
// comes from whether the registry calls it a package, and any other path's from its extension.
ItemType itemTypeAtPath(std::string_view path) {
  ItemType item;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  std::size_t dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension: ".profile" has none, while "a.tar.GZ"
  // gives "gz".
  if (dot != std::string_view::npos && dot > 0)
    for (char c : name.substr(dot + 1)) item.extension += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  struct stat st;
  // stat follows symbolic links, so a link to a folder counts as a folder. A path that cannot be
  // examined is not a directory and is typed by its extension like a file. The copy supplies the
  // NUL that a string_view need not have.
  item.directory = !path.empty() && stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  // Stays for a file whose extension is missing or not in the table.
  std::string_view identifier = "public.data";
  if (item.directory) {
    bool package = BundleRegistry::isPackageAtPath(path);
    identifier = !package ? "public.folder" : item.extension == "app" ? "com.apple.application-bundle" : "com.apple.package";
  } else {
    // The two bundle types are passed over because they describe directories: a regular file named
    // "x.app" stays public.data.
    for (const auto& row : kExtensions)
      if (row.extension == item.extension && row.identifier != "com.apple.application-bundle" &&
          row.identifier != "com.apple.bundle")
        identifier = row.identifier;
  }
  item.conformsTo = lineage(identifier);
  return item;
}

// One bit for each role, so that a caller can ask for several at once: a mask of 6 accepts Viewer
// or Editor. An unknown role gives 0, which no mask matches, so claims() skips that document type.
std::uint32_t roleBits(std::string_view role) {
  if (role == "None") return 1;
  if (role == "Viewer") return 2;
  if (role == "Editor") return 4;
  if (role == "Shell") return 8;
  return 0;
}

// True at the first document type that has a wanted role and matches the item, by content type
// where it lists some and by extension otherwise.
bool claims(const BundleInfo& application, const ItemType& item, std::uint32_t roleMask) {
  // A plain folder is claimed by the types it conforms to alone: a name
  // like "x.txt" does not make it a text document.
  const bool folder = !item.conformsTo.empty() && item.conformsTo.front() == "public.folder";
  for (const DocumentType& type : application.documentTypes) {
    if ((roleBits(type.role) & roleMask) == 0) continue;
    // Content types, once listed, replace the extensions: without the `continue` a type could
    // still match by an extension it lists beside them. Since the whole lineage is compared, a
    // claim on public.text also takes a "main.c".
    if (!type.contentTypes.empty()) {
      for (const std::string& claimed : type.contentTypes)
        for (std::string_view conforms : item.conformsTo)
          if (claimed == conforms) return true;
      continue;
    }
    if (folder) continue;
    for (const std::string& extension : type.extensions) {
      // "*" takes any item but a directory, even one without an extension. A package can still be
      // claimed, by naming its extension.
      if (extension == "*" ? !item.directory : equalsIgnoringCase(extension, item.extension)) return true;
    }
  }
  return false;
}

// Either sign is enough, so a bundle named ".app" counts whatever package type it declares. The
// suffix is compared with case, and an absent package type simply compares unequal.
bool isApplication(const Bundle& bundle) {
  return bundle.info.packageType == "APPL" || bundle.fileName().ends_with(".app");
}

}  // namespace vostrel::ls
