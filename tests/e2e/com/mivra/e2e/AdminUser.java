/*
 * A throw-away administrator for the end-to-end tests of
 * executeScriptWithAdminRights, and the scripted askpass that answers for it.
 *
 * Made as root: a user with a random password (useradd, chpasswd), the
 * sudoers rule "NAME ALL=(ALL) ALL", which asks for the password, a folder
 * of root's (mode 0755) holding the scripted askpass and a home of the
 * user's. close() removes user, rule, sudo's timestamps and folder. A
 * guardian process started first does the same when this JVM ends in any
 * other way (it waits for the end of a pipe only this JVM holds), so that a
 * failed or killed run leaves no administrator behind.
 *
 * The scripted askpass takes the first word off the queue file and answers
 * with it: "right" prints the password (handed to it in the environment, so
 * no file holds it), "wrong" a wrong one, "cancel" reports "cancelled" on the
 * descriptor VOSTREL_ASKPASS_FD and prints nothing; an empty queue answers
 * like an unreported cancel. Each run appends "APPLICATION|PROMPT" to the
 * file of questions asked.
 */
package com.mivra.e2e;

import java.io.IOException;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipalLookupService;
import java.security.SecureRandom;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

final class AdminUser implements AutoCloseable {
    private static final String ASKPASS = String.join("\n",
            "#!/bin/sh",
            "queue=$VOSTREL_TEST_ANSWERS",
            "answer=$(head -n 1 \"$queue\")",
            "tail -n +2 \"$queue\" > \"$queue.rest\" && mv \"$queue.rest\" \"$queue\"",
            "printf '%s|%s\\n' \"$VOSTREL_ASKPASS_APPLICATION\" \"$1\" >> \"$VOSTREL_TEST_ASKED\"",
            "case $answer in",
            "  right) printf '%s\\n' \"$VOSTREL_TEST_PASSWORD\" ;;",
            "  wrong) printf '%s\\n' surely-not-the-password ;;",
            "  cancel)",
            "    if [ -n \"$VOSTREL_ASKPASS_FD\" ]; then echo cancelled >&\"$VOSTREL_ASKPASS_FD\"; fi",
            "    exit 1 ;;",
            "  *) exit 1 ;;",
            "esac",
            "");

    final String name;
    final String password;
    /** root's, readable by all: the scripted askpass and the user's home are in it. */
    final Path folder;
    final Path home;
    final Path askpass;
    private final Process guardian;

    private AdminUser(String name, String password, Path folder, Process guardian) {
        this.name = name;
        this.password = password;
        this.folder = folder;
        this.home = folder.resolve(name);
        this.askpass = folder.resolve("scripted-askpass.sh");
        this.guardian = guardian;
    }

    static boolean runningAsRoot() {
        return "root".equals(System.getProperty("user.name"));
    }

    static AdminUser make() throws IOException, InterruptedException {
        String name = "vostrel-e" + ProcessHandle.current().pid();
        Path folder = Files.createTempDirectory("vostrel-e2e-admin-");
        Files.setPosixFilePermissions(folder, PosixFilePermissions.fromString("rwxr-xr-x"));
        String sudoers = "/etc/sudoers.d/" + name;
        String cleanup = "cat >/dev/null; userdel -f " + name + "; rm -f /run/sudo/ts/" + name + " " + sudoers
                + "; rm -rf " + folder;
        Process guardian = new ProcessBuilder("setsid", "sh", "-c", cleanup)
                .redirectOutput(ProcessBuilder.Redirect.DISCARD).redirectError(ProcessBuilder.Redirect.DISCARD).start();
        AdminUser user = new AdminUser(name, randomPassword(), folder, guardian);
        try {
            // useradd waits for the account files' lock, but gives up when many tests make users at once.
            int rc = -1;
            for (int attempt = 0; attempt < 5 && rc != 0; attempt++) {
                if (attempt > 0) {
                    Thread.sleep(1000);
                }
                rc = run(null, "useradd", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin",
                        "--home-dir", user.home.toString(), name);
            }
            check(rc, "useradd " + name);
            check(run(name + ":" + user.password + "\n", "chpasswd"), "chpasswd");
            Files.createDirectory(user.home, PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")));
            user.handOver(user.home);
            Files.writeString(Path.of(sudoers), name + " ALL=(ALL) ALL\n");
            Files.setPosixFilePermissions(Path.of(sudoers), PosixFilePermissions.fromString("r--r-----"));
            check(run(null, "visudo", "-cqf", sudoers), "visudo for the rule " + sudoers);
            Files.deleteIfExists(Path.of("/run/sudo/ts", name));
            Files.writeString(user.askpass, ASKPASS);
            Files.setPosixFilePermissions(user.askpass, PosixFilePermissions.fromString("rwxr-xr-x"));
            return user;
        } catch (IOException | RuntimeException | InterruptedException e) {
            user.close();
            throw e;
        }
    }

    /** Writes a file in the user's home, the user's own. */
    Path write(String fileName, String text) throws IOException {
        Path file = home.resolve(fileName);
        Files.writeString(file, text, StandardCharsets.UTF_8);
        handOver(file);
        return file;
    }

    /** The environment the scripted askpass reads, answering from the queue. */
    List<String[]> askpassEnvironment(Path queue, Path asked) {
        return List.of(new String[] {"SUDO_ASKPASS", askpass.toString()},
                new String[] {"VOSTREL_TEST_ANSWERS", queue.toString()},
                new String[] {"VOSTREL_TEST_ASKED", asked.toString()},
                new String[] {"VOSTREL_TEST_PASSWORD", password});
    }

    /** The files below the folder whose bytes hold the password. */
    List<Path> filesHoldingThePassword() throws IOException {
        // The password is ASCII: any file's bytes read one char each will show it.
        List<Path> found = new ArrayList<>();
        try (Stream<Path> all = Files.walk(folder)) {
            for (Path p : all.filter(Files::isRegularFile).toList()) {
                if (new String(Files.readAllBytes(p), StandardCharsets.ISO_8859_1).contains(password)) {
                    found.add(p);
                }
            }
        }
        return found;
    }

    @Override
    public void close() throws IOException {
        guardian.getOutputStream().close();
        try {
            guardian.waitFor(60, TimeUnit.SECONDS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    private void handOver(Path p) throws IOException {
        UserPrincipalLookupService names = p.getFileSystem().getUserPrincipalLookupService();
        PosixFileAttributeView view = Files.getFileAttributeView(p, PosixFileAttributeView.class);
        view.setOwner(names.lookupPrincipalByName(name));
        view.setGroup(names.lookupPrincipalByGroupName(name));
    }

    private static String randomPassword() {
        String letters = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
        SecureRandom random = new SecureRandom();
        StringBuilder b = new StringBuilder("Vq-");
        for (int i = 0; i < 20; i++) {
            b.append(letters.charAt(random.nextInt(letters.length())));
        }
        return b.toString();
    }

    private static int run(String input, String... command) throws IOException, InterruptedException {
        Process p = new ProcessBuilder(command).redirectErrorStream(true)
                .redirectOutput(ProcessBuilder.Redirect.DISCARD).start();
        try (OutputStream in = p.getOutputStream()) {
            if (input != null) {
                in.write(input.getBytes(StandardCharsets.UTF_8));
            }
        }
        return p.waitFor();
    }

    private static void check(int rc, String what) {
        if (rc != 0) {
            throw new IllegalStateException(what + " failed with " + rc);
        }
    }
}
