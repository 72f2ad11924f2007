package com.mivra.platform;

/**
 * The native entry points of libVostrel, as Mivra declares them.
 *
 * <p>Every method is static native: the library never reads the receiver.
 * The class loads the library when it is first used: from the absolute path
 * in the system property {@value #LIBRARY_PROPERTY} when that is set, else
 * from beside the jar, else from the library folder of the installed tree
 * the jar is in ({@code share/java/vostrel.jar} finds
 * {@code lib/libVostrel.jnilib}), else by name ("Vostrel") through
 * {@code java.library.path}. A method the loaded library does not export
 * throws UnsatisfiedLinkError at its first call; this class does not hide
 * that, callers decide what it means. Nothing here checks arguments: null
 * and any string go to the library as they are, because the library's
 * answer to them is what Mivra sees.
 *
 * <p>The lines the methods log go to standard error, each with the time, the
 * process and the thread. Every method may be called on any thread and
 * concurrently with the others; only the chooser and the administrator
 * command wait for a person.
 */
public final class JNIWrapper {
    /** System property naming the library file to load instead of searching for it. */
    public static final String LIBRARY_PROPERTY = "vostrel.library";

    static {
        LibraryLoader.load();
    }

    private JNIWrapper() {
    }

    /**
     * Where the library was loaded from, for a host's diagnostics. Loads the
     * library first if no call has yet. Logs nothing, does not block.
     *
     * @return the library file's absolute path, or a description of the
     *     search through {@code java.library.path} when it was found there
     */
    public static String libraryLocation() {
        return LibraryLoader.location();
    }

    /**
     * Says whether the host already runs a Cocoa application. In a plain host
     * (the default, {@code false}) the other calls (all but
     * {@link #addMivraLoginItem}) first make sure the application services
     * are loaded (NSApplicationLoad), and log
     * "NSApplicationLoad() was not successful :(" when they cannot be; in a
     * Cocoa host that step is skipped. Logs nothing, does not block, may be
     * called on any thread at any time; the last value set holds for every
     * thread.
     *
     * @param cocoaHost {@code true} when the host is a Cocoa application
     */
    public static native void setCocoa(boolean cocoaHost);

    /**
     * Whether the path names a file package: a folder the user sees as one
     * item, such as an application bundle ({@code /Applications/TextPad.app}). Logs
     * nothing; may be called on any thread, concurrently with other calls;
     * reads the file system only and does not wait for a person.
     *
     * @param path an absolute POSIX path
     * @return {@code true} for a package; {@code false} for anything else,
     *     including a missing file or a plain folder. For a {@code null}
     *     path, or when the VM cannot hand the string to the library, the
     *     answer is {@code true} (the library's historical failure value)
     */
    public static native boolean isBundle(String path);

    /**
     * The full path of the application of that name, looked up in the
     * application folders ({@code VOSTREL_APPLICATION_DIRS}, then the
     * platform's CoreServices). Logs "entered getPathForApplication" and
     * "leaving getPathForApplication" on standard error. May be called on
     * any thread; reads the file system only.
     *
     * @param applicationName the application's name, with or without
     *     ".app" ({@code "TextPad"})
     * @return the bundle's absolute path, or {@code null} when no
     *     application has that name. A {@code null} name, or one the VM
     *     cannot hand over, logs "out of memory!" and answers {@code null}
     */
    public static native String getPathForApplication(String applicationName);

    /**
     * The name under which the user sees the item at the path: an
     * application's localized name in the user's language
     * ({@code LANGUAGE}, {@code LC_ALL}, {@code LC_MESSAGES}, {@code LANG}),
     * without ".app"; for any other item its file name. Logs
     * "entered getLocalizedAppName" and "leaving getLocalizedAppName". May be
     * called on any thread; reads the file system only.
     *
     * @param itemPath an absolute POSIX path
     * @return the display name, or {@code null} when nothing is at the path.
     *     A {@code null} path, or one the VM cannot hand over, logs
     *     "out of memory!" and answers {@code null}
     */
    public static native String getLocalizedAppName(String itemPath);

    /**
     * The icon of a file type as a JPEG image. Logs nothing. May be called
     * on any thread; needs no display and does not block beyond reading and
     * decoding the icon theme's file (icons are cached, so later calls for
     * the same type are quick).
     *
     * @param fileType a filename extension without the dot ({@code "txt"},
     *     {@code "pdf"}), or exactly {@code "/usr/"} for the icon of a folder;
     *     not a file's path
     * @param sizeInPixels the width and height of the square image
     * @return the JPEG bytes; {@code null} for a {@code null} type, one the
     *     VM cannot hand over, a type without an icon or when the VM cannot
     *     make the array; an empty array when the image could not be encoded
     */
    public static native byte[] getIcon(String fileType, int sizeInPixels);

    /**
     * Which of the given localizations the user prefers, by the user's
     * language settings ({@code LANGUAGE}, {@code LC_ALL},
     * {@code LC_MESSAGES}, {@code LANG}). Logs nothing; may be called on any
     * thread and does not block.
     *
     * @param availableLocalizations the localizations on offer, as language
     *     codes ({@code "en"}, {@code "de"}, {@code "pt_BR"})
     * @return the one of them ranked first; {@code null} for a {@code null}
     *     or empty array, an array with a {@code null} element, or an element
     *     the VM cannot hand over
     */
    public static native String getLocale(String[] availableLocalizations);

    /**
     * Asks for the user's attention once (an informational request: the
     * desktop marks the host's window as wanting attention). Without a
     * display, or when the toolkit cannot be loaded, it does nothing.
     * Answers at once, does not wait for the user; may be
     * called on any thread.
     */
    public static native void bounceDock();

    /**
     * The applications that can open the file as viewer or editor, by the
     * document types the applications declare, sorted by the names under which the user sees them. Logs
     * "entered getAppsForFile" and "leaving getAppsForFile". May be called on
     * any thread; reads the file system only.
     *
     * @param filePath the absolute POSIX path of the file
     * @return the applications' absolute paths, an empty array when none can
     *     open it; {@code null} for a {@code null} path or one the VM cannot
     *     hand over (logged as "out of memory!"), for a path that makes no
     *     file URL ("url is NULL!!"), or when the VM cannot make the array
     *     or one of its strings (an OutOfMemoryError is then pending)
     */
    public static native String[] getAppsForFile(String filePath);

    /**
     * Shows the modal application chooser for a file and answers the
     * application the user picks. The panel opens on /Applications and
     * shows applications and folders; a pop-up under the list switches
     * between the applications that can open the file (its first entry,
     * selected at the start) and every application (its second entry).
     * Where there is no /Applications (on Linux) the panel shows every
     * registered application instead, bundles and desktop entries, under
     * their display names; the second entry takes only paths ending in
     * ".app", so it shows the bundles and no desktop entry. The answer is
     * the bundle's directory or the desktop entry's file. The panel's Home
     * button leads to the folders.
     * Logs "entered chooseAppForFile" and "leaving chooseAppForFile".
     *
     * <p>Blocks the calling thread until the user picks an application or
     * cancels: call it on a thread that may wait for a person (not the AWT
     * event dispatch thread). The panel's questions are answered on the
     * calling thread; other threads may go on calling this class meanwhile.
     * Without a display it answers {@code null} at once.
     *
     * @param filePath the absolute POSIX path of the file to open
     * @param recommendedTitle the pop-up's first entry, the filter that shows
     *     the applications that can open the file ("Recommended Applications")
     * @param allApplicationsTitle the pop-up's second entry, the filter that
     *     shows every application ("All Applications")
     * @return the chosen application's absolute path; {@code null} when the
     *     user cancels, without a display, or when any of the three strings
     *     is {@code null} or cannot be handed over (logged as "out of memory!",
     *     and no panel is shown)
     */
    public static native String chooseAppForFile(String filePath, String recommendedTitle,
            String allApplicationsTitle);

    /**
     * Adds the host application ("Mivra", looked up as
     * {@link #getPathForApplication} does) to the end of the user's login
     * items, so that the session starts it at login; logs
     * "addedd 'Mivra' to login items" when it is added. When no Mivra is
     * found nothing is added and nothing is logged. Writes the user's login
     * items (the desktop's autostart folder) under their lock; waits for no
     * person.
     */
    public static native void addMivraLoginItem();

    /**
     * Removes every login item that resolves to the host application's path;
     * logs "entered removeLoginItem", "removing Mivra from Login Items" for
     * each one removed, and "leaving removeLoginItem". Other programs' items
     * are left alone. Writes the user's login items under their lock; waits
     * for no person.
     */
    public static native void removeMivraLoginItem();

    /**
     * Whether the host application is among the user's login items. Logs
     * "entered checkLoginItem" and "leaving checkLoginItem". Asks System
     * Events for the login items (through the login item module, starting
     * System Events when it is not running) and blocks until it answers or
     * its time-out passes; waits for no person.
     *
     * @return {@code true} when a login item resolves to the host
     *     application's path; {@code false} when none does, when no Mivra is
     *     found, or when System Events cannot be reached or does not answer
     */
    public static native boolean checkMivraLoginItem();

    /**
     * Runs a shell script ({@code /bin/sh -c script}) as administrator, after
     * the user authenticates in the platform's password dialog (sudo with its
     * askpass; a cached credential asks again only when it has expired), and
     * copies the script's standard output to this process's standard output.
     * Nothing is returned: failures are logged with the status of the step
     * that failed ("Error Creating Initial Authorization: N",
     * "Copy Rights Unsuccessful: N", "Error: N"), a cancelled dialog or a
     * refused password among them. The password is neither logged nor
     * stored.
     *
     * <p>Blocks the calling thread until the user has answered the dialog and
     * the script has ended: call it on a thread that may wait for a person.
     *
     * @param shellScript the script's text; {@code null} runs
     *     {@code /bin/sh -c} without a script, which fails in the shell
     */
    public static native void executeScriptWithAdminRights(String shellScript);
}
