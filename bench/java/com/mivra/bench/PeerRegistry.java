package com.mivra.bench;

import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.StandardWatchEventKinds;
import java.nio.file.WatchKey;
import java.nio.file.WatchService;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.Set;
import javax.xml.parsers.DocumentBuilder;
import javax.xml.parsers.DocumentBuilderFactory;
import org.w3c.dom.Element;
import org.w3c.dom.Node;

/**
 * The Java peers' bundle registry: the work of the platform's Launch
 * Services done by a Java program that keeps what it read, as the platform
 * does. It holds the application folders of VOSTREL_APPLICATION_DIRS
 * (searched in order) with their listings, each bundle's Info.plist
 * (LSHasLocalizedDisplayName, its document types' extensions and icon
 * files) and the InfoPlist.strings of each .lproj folder asked for; each is
 * kept until a WatchService on the folder it came from (registered before
 * it is read) reports a change, or, where no watch can be had, checked at
 * each use with one stat, as the platform does. Every query first takes
 * the changes reported, without blocking, as the platform takes its
 * inotify events.
 * The languages are LANGUAGE's, then "en", each with its old .lproj name.
 *
 * <p>One thread at a time.
 *
 * <p>Left out: binary plists; an .lproj folder made later for a language
 * that had none (its Resources folder is not watched).
 */
final class PeerRegistry {
    static final Set<String> PACKAGE_EXTENSIONS = Set.of("app", "bundle", "framework", "plugin", "kext", "pkg",
        "mpkg", "xpc", "appex", "qlgenerator", "mdimporter", "prefPane", "saver", "wdgt", "component", "docset",
        "action", "service", "menu", "rtfd", "xcodeproj");
    static final Map<String, String> OLD_NAMES = Map.of("en", "English", "fr", "French", "de", "German",
        "ja", "Japanese", "es", "Spanish", "it", "Italian", "nl", "Dutch");
    static final String[] NAME_KEYS = {"CFBundleDisplayName", "CFBundleName"};

    static final class Bundle {
        final String path;
        final boolean localizedName;
        final Map<String, String> documentIcons;  // extension -> icon file
        final Map<String, Kept<Map<String, String>>> strings = new HashMap<>();  // by .lproj; empty when missing

        Bundle(String path, boolean localizedName, Map<String, String> documentIcons) {
            this.path = path;
            this.localizedName = localizedName;
            this.documentIcons = documentIcons;
        }
    }

    private final List<Path> folders = new ArrayList<>();
    private final WatchService watcher;
    private final Map<WatchKey, List<Runnable>> onChange = new HashMap<>();
    private final Map<Path, Kept<Map<String, Path>>> listings = new HashMap<>();
    private final Map<String, Kept<Optional<Bundle>>> bundles = new HashMap<>();
    private final DocumentBuilder xml;
    private Map<String, Optional<String>> documentIcons;  // by extension, over every application
    private String languagesAsked;
    private List<String> lprojs;
    private int unwatched;

    PeerRegistry(String applicationDirs) throws Exception {
        for (String dir : applicationDirs.split(":")) if (!dir.isEmpty()) folders.add(Path.of(dir));
        watcher = FileSystems.getDefault().newWatchService();
        DocumentBuilderFactory factory = DocumentBuilderFactory.newInstance();
        factory.setFeature("http://apache.org/xml/features/nonvalidating/load-external-dtd", false);
        factory.setExpandEntityReferences(false);
        xml = factory.newDocumentBuilder();
    }

    /** Forgets what the changes reported since the last query touched. */
    private void drain() {
        for (WatchKey key; (key = watcher.poll()) != null; ) {
            key.pollEvents();
            key.cancel();
            List<Runnable> forget = onChange.remove(key);
            if (forget != null) forget.forEach(Runnable::run);
            documentIcons = null;
        }
    }

    /**
     * A value read from the file system, kept while the watch taken before
     * it was read holds or, where no watch could be had (a full watch
     * table), while the file `checked` keeps the stamp it had then.
     */
    record Kept<T>(T value, Path checked, Object stamp) {
        boolean current() {
            return stamp == null || stamp.equals(stampOf(checked));
        }
    }

    /** What one stat says of a file: device, inode, size, modification and change times. */
    static Object stampOf(Path file) {
        try {
            return Files.readAttributes(file, "unix:dev,ino,size,lastModifiedTime,ctime", LinkOption.NOFOLLOW_LINKS);
        } catch (IOException e) {
            return "missing";
        }
    }

    /** Watches the folder, to forget what was read from it: null; where it cannot, the stamp of `checked`. */
    private Object watch(Path folder, Path checked, Runnable forget) {
        try {
            WatchKey key = folder.register(watcher, StandardWatchEventKinds.ENTRY_CREATE,
                StandardWatchEventKinds.ENTRY_DELETE, StandardWatchEventKinds.ENTRY_MODIFY);
            onChange.computeIfAbsent(key, k -> new ArrayList<>()).add(forget);
            return null;
        } catch (IOException e) {
            unwatched++;
            return stampOf(checked);
        }
    }

    /** How many folders could not be watched (their files are checked with stat instead). */
    int unwatched() {
        return unwatched;
    }

    /** The path of the application of this name in the first folder that has one, or null. */
    String findApplication(String name) {
        drain();
        if (name == null || name.isEmpty() || name.indexOf('/') >= 0) return null;
        String file = name.endsWith(".app") ? name : name + ".app";
        for (Path folder : folders) {
            Path entry = listing(folder).get(file);
            if (entry != null && bundleAt(entry.toString()) != null) return entry.toString();
        }
        return null;
    }

    /** Whether the path is a package: a bundle kept, or a folder with a package extension or an Info.plist. */
    boolean isPackage(String path) {
        drain();
        Kept<Optional<Bundle>> kept = bundles.get(path);
        if (kept != null && kept.value().isPresent() && kept.current()) return true;
        Path p = Path.of(path);
        if (!Files.isDirectory(p)) return false;
        String name = p.getFileName() == null ? "" : p.getFileName().toString();
        int dot = name.lastIndexOf('.');
        return (dot > 0 && PACKAGE_EXTENSIONS.contains(name.substring(dot + 1)))
            || Files.isRegularFile(p.resolve("Contents/Info.plist"));
    }

    /** The name the user sees: a bundle's localized name where it has one, else the file name without ".app". */
    String displayName(String path) {
        drain();
        if (path == null || path.isEmpty()) return null;
        Bundle bundle = bundleAt(path);
        if (bundle != null && bundle.localizedName) {
            List<String> tried = lprojs();
            for (String key : NAME_KEYS) {
                for (String lproj : tried) {
                    String value = strings(bundle, lproj).get(key);
                    if (value != null && !value.isEmpty()) return value;
                }
            }
        }
        Path file = Path.of(path).getFileName();
        String name = file == null ? path : file.toString();
        return name.endsWith(".app") && isPackage(path) ? name.substring(0, name.length() - 4) : name;
    }

    /** The document icon file that the first application claiming the extension names, or null. */
    String documentIcon(String extension) {
        drain();
        if (documentIcons == null) {
            documentIcons = new HashMap<>();
            for (Path folder : folders) {
                for (Path entry : listing(folder).values()) {
                    Bundle b = bundleAt(entry.toString());
                    if (b == null) continue;
                    b.documentIcons.forEach((ext, icon) -> documentIcons.putIfAbsent(ext,
                        Optional.of(b.path + "/Contents/Resources/" + icon)));
                }
            }
        }
        return documentIcons.getOrDefault(extension, Optional.empty()).orElse(null);
    }

    private Map<String, Path> listing(Path folder) {
        Kept<Map<String, Path>> kept = listings.get(folder);
        if (kept != null && kept.current()) return kept.value();
        Map<String, Path> names = new HashMap<>();
        if (!Files.isDirectory(folder)) return names;  // looked at again next time
        Object stamp = watch(folder, folder, () -> listings.remove(folder));
        try (var list = Files.list(folder)) {
            for (Path p : (Iterable<Path>) list::iterator) names.put(p.getFileName().toString(), p);
        } catch (IOException e) {
            return names;
        }
        listings.put(folder, new Kept<>(names, folder, stamp));
        return names;
    }

    private Bundle bundleAt(String path) {
        Kept<Optional<Bundle>> kept = bundles.get(path);
        if (kept != null && kept.current()) return kept.value().orElse(null);
        Path contents = Path.of(path, "Contents");
        if (!Files.isDirectory(contents)) return null;
        Path plist = contents.resolve("Info.plist");
        Object stamp = watch(contents, plist, () -> bundles.remove(path));
        Bundle bundle;
        try {
            bundle = readInfoPlist(path, plist);
        } catch (IOException e) {
            return null;
        }
        bundles.put(path, new Kept<>(Optional.ofNullable(bundle), plist, stamp));
        return bundle;
    }

    private Bundle readInfoPlist(String path, Path plist) throws IOException {
        if (!Files.isRegularFile(plist) || Files.size(plist) > (1 << 20)) return null;
        Element dict;
        try {
            Element root = xml.parse(new ByteArrayInputStream(Files.readAllBytes(plist))).getDocumentElement();
            dict = firstElement(root.getFirstChild());
        } catch (org.xml.sax.SAXException e) {
            return null;
        }
        if (dict == null || !dict.getTagName().equals("dict")) return null;
        boolean localized = false;
        Map<String, String> icons = new HashMap<>();
        for (Element key = firstElement(dict.getFirstChild()); key != null; ) {
            Element value = firstElement(key.getNextSibling());
            if (value == null) break;
            String name = key.getTextContent();
            if (name.equals("LSHasLocalizedDisplayName")) localized = value.getTagName().equals("true");
            if (name.equals("CFBundleDocumentTypes")) documentTypes(value, icons);
            key = firstElement(value.getNextSibling());
        }
        return new Bundle(path, localized, icons);
    }

    private static void documentTypes(Element array, Map<String, String> icons) {
        for (Element type = firstElement(array.getFirstChild()); type != null; type = firstElement(type.getNextSibling())) {
            List<String> extensions = new ArrayList<>();
            String icon = null;
            for (Element key = firstElement(type.getFirstChild()); key != null; ) {
                Element value = firstElement(key.getNextSibling());
                if (value == null) break;
                if (key.getTextContent().equals("CFBundleTypeIconFile")) icon = value.getTextContent();
                if (key.getTextContent().equals("CFBundleTypeExtensions")) {
                    for (Element e = firstElement(value.getFirstChild()); e != null; e = firstElement(e.getNextSibling()))
                        extensions.add(e.getTextContent());
                }
                key = firstElement(value.getNextSibling());
            }
            if (icon != null) for (String e : extensions) icons.putIfAbsent(e, icon);
        }
    }

    private static Element firstElement(Node node) {
        while (node != null && node.getNodeType() != Node.ELEMENT_NODE) node = node.getNextSibling();
        return (Element) node;
    }

    private Map<String, String> strings(Bundle bundle, String lproj) {
        Kept<Map<String, String>> kept = bundle.strings.get(lproj);
        if (kept != null && kept.current()) return kept.value();
        Map<String, String> table = Map.of();
        Path folder = Path.of(bundle.path, "Contents/Resources", lproj);
        Path file = folder.resolve("InfoPlist.strings");
        Object stamp = Files.isDirectory(folder) ? watch(folder, file, () -> bundle.strings.remove(lproj)) : null;
        try {
            if (Files.isRegularFile(file) && Files.size(file) <= (1 << 20)) {
                Map<String, String> read = StringsFile.parse(Files.readAllBytes(file));
                if (read != null) table = read;
            }
        } catch (IOException e) {
            // unreadable: no strings
        }
        bundle.strings.put(lproj, new Kept<>(table, file, stamp));
        return table;
    }

    /** The .lproj folders to try, best first: for each language its code, its base code and old name. */
    private List<String> lprojs() {
        String asked = System.getenv("LANGUAGE");
        if (lprojs != null && java.util.Objects.equals(asked, languagesAsked)) return lprojs;
        List<String> out = new ArrayList<>();
        List<String> languages = new ArrayList<>();
        if (asked != null) for (String l : asked.split(":")) if (!l.isEmpty()) languages.add(l);
        languages.add("en");
        for (String language : languages) {
            String base = language.split("[-_.@]")[0];
            for (String candidate : new String[] {language, base, OLD_NAMES.get(base)}) {
                if (candidate != null && !out.contains(candidate + ".lproj")) out.add(candidate + ".lproj");
            }
        }
        languagesAsked = asked;
        lprojs = out;
        return out;
    }
}
