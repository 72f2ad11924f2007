// AESendMessage and the server end of the transport: the round trip with
// what a handler's result puts in the reply and the event's return ID
// whatever it is, kAENoReply, the time-out, the targets that are gone
// (before the event, or while handling it), a target that is still
// starting, connections from another user, malformed messages and replies,
// failing system calls, and the arguments it refuses.
//
// Tests internal pieces: an application's registration and the server end
// it listens with (processes/Registration.h), and the system call seam
// (processes/SystemCalls.h).
#include <processes/Registration.h>
#include <processes/SystemCalls.h>

#include <vostrel-fixtures/LoginItems.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

namespace vostrel::testing {
namespace {

// Two signatures for two kinds of target: this process registers under kSelf, and the peer
// processes are scripted with kPeer.
constexpr OSType kSelf = FOUR_CHAR_CODE("tstS");
constexpr OSType kPeer = FOUR_CHAR_CODE("tstP");
constexpr AEEventClass kClass = FOUR_CHAR_CODE("test");

using Desc = vostrel::ae::ScopedDesc;

// An empty optional means that the reply has no error number that reads as an SInt32, so a reply
// without errn can be told from one that carries errn 0.
std::optional<SInt32> errorNumber(const AEDesc& reply) {
  SInt32 n = 0;
  if (AEGetParamPtr(&reply, keyErrorNumber, typeSInt32, nullptr, &n, sizeof n, nullptr) != noErr) return std::nullopt;
  return n;
}

// The text goes in as typeUnicodeText, so the UTF-8 given here is converted first. A failing
// ASSERT_EQ leaves only this function: the failure is recorded, but the caller runs on.
void putText(AEDesc& event, AEKeyword key, const std::string& utf8) {
  Desc text;
  ASSERT_EQ(AECoercePtr(typeUTF8Text, utf8.data(), static_cast<Size>(utf8.size()), typeUnicodeText, &text.d), noErr);
  ASSERT_EQ(AEPutParamDesc(&event, key, &text.d), noErr);
}

// This process, registered and answering with `handler`.
struct Self {
  // Declared before the registration, so it is set up first and, as members are destroyed in
  // reverse order, torn down last. The registration is made and undone while the sandbox exists.
  Sandbox sandbox;
  std::unique_ptr<proc::Registration> registration;
  explicit Self(proc::EventHandler handler) {
    // EXPECT_EQ and not ASSERT_EQ, because a fatal assertion cannot be used in a constructor.
    EXPECT_EQ(proc::registerApplication(kSelf, std::move(handler), &registration), noErr);
  }
  // Needs a registration that succeeded, since it dereferences the pointer.
  ProcessSerialNumber psn() const { return registration->entry().psn; }
};

// Gives a connected descriptor that the caller has to close, or -1 when nothing accepts
// connections at the path.
int connectTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  // The address was zeroed, and at most all but the last byte of sun_path is copied, so the path
  // is terminated whatever its length.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Builds the bytes of a message as the transport carries them: a length of four bytes, the highest
// first, then the flattened descriptor. A body of 300 bytes (0x12C) starts with 00 00 01 2C. The
// malformed cases below are made by altering such a frame.
std::vector<std::uint8_t> framed(const AEDesc& desc) {
  std::vector<std::uint8_t> body;
  EXPECT_EQ(vostrel::ae::flatten(desc, body), noErr);
  const auto n = static_cast<std::uint32_t>(body.size());
  std::vector<std::uint8_t> out;
  out.reserve(body.size() + 4);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Everything the other end sends until it closes.
std::string readToEnd(int fd) {
  // A failing read ends the loop just as the end of the stream does, so a connection that is reset
  // before any data arrives gives an empty string too.
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// One handler serves every case: `which` selects the row, and the row decides what the handler
// returns and whether it puts an errn itself. The reply is then checked for its class, ID, return
// ID, direct object and errn.
TEST(Transport, TheReplyCarriesTheHandlersParametersAndResult) {
  struct Case {
    const char* what;
    OSErr result;                   // what the handler returns
    // With paramErr returned and 5 put by the handler, the reply must hold 5: the result is used
    // for errn only where the handler has put none.
    std::optional<SInt32> ownErrn;  // an errn the handler puts itself
    std::optional<SInt32> expected; // errn in the reply
  };
  const std::vector<Case> cases = {
      {"success", noErr, std::nullopt, std::nullopt},
      {"an error returned", errAENoSuchObject, std::nullopt, errAENoSuchObject},
      {"an error of its own wins", paramErr, 5, 5},
      {"not handled", errAEEventNotHandled, std::nullopt, errAEEventNotHandled},
  };
  // Atomic because the handler reads it on the server end's side while the test's thread sets it.
  std::atomic<std::size_t> which{0};
  Self self([&](const AppleEvent& event, AppleEvent& reply) -> OSErr {
    // Echo the direct object back, reversed in case, to show both ways.
    std::string text = textOf(event, keyDirectObject);
    // The prefix shows that the text went through the handler and is not simply the event's own
    // parameter handed back.
    putText(reply, keyDirectObject, "echo: " + text);
    const Case& c = cases[which];
    if (c.ownErrn) AEPutParamPtr(&reply, keyErrorNumber, typeSInt32, &*c.ownErrn, sizeof *c.ownErrn);
    return c.result;
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    // Set before the send. With kAEWaitReply the call returns after the handler is done, so the
    // handler never sees the row of another pass.
    which = i;
    Desc event(makeEvent(self.psn(), kClass, FOUR_CHAR_CODE("echo")));
    // One character takes two bytes in UTF-8 and another takes four, which UTF-16 holds as a
    // surrogate pair, so the conversions both ways are tested beyond ASCII.
    putText(event.d, keyDirectObject, "caf\xC3\xA9 \xF0\x9F\x98\x80");
    // Read back from the event, so the comparison below does not depend on which return ID
    // makeEvent chose.
    AEReturnID sentID = 0;
    AEGetAttributePtr(&event.d, keyReturnIDAttr, typeSInt16, nullptr, &sentID, sizeof sentID, nullptr);
    Desc reply;
    // The time-out is in ticks of a sixtieth of a second: 600 are ten seconds, ample for a handler
    // that answers at once.
    ASSERT_EQ(AESendMessage(&event.d, &reply.d, kAEWaitReply, 600), noErr);
    EXPECT_EQ(reply.d.descriptorType, typeAppleEvent);
    AEEventClass cls = 0;
    AEEventID id = 0;
    AEReturnID replyID = 0;
    AEGetAttributePtr(&reply.d, keyEventClassAttr, typeType, nullptr, &cls, sizeof cls, nullptr);
    AEGetAttributePtr(&reply.d, keyEventIDAttr, typeType, nullptr, &id, sizeof id, nullptr);
    AEGetAttributePtr(&reply.d, keyReturnIDAttr, typeSInt16, nullptr, &replyID, sizeof replyID, nullptr);
    EXPECT_EQ(cls, kCoreEventClass);
    EXPECT_EQ(id, kAEAnswer);
    EXPECT_EQ(replyID, sentID);
    EXPECT_EQ(textOf(reply.d, keyDirectObject), "echo: caf\xC3\xA9 \xF0\x9F\x98\x80");
    // In the success case both sides are empty optionals: a result of noErr must add no errn at
    // all, not an errn of 0.
    EXPECT_EQ(errorNumber(reply.d), cases[i].expected);
  }
}

// Whatever return ID an event carries comes back in its reply, -1 (which
// asks AECreateAppleEvent for a fresh one) and 0 included.
TEST(Transport, TheReplyCarriesTheEventsReturnIDWhateverItIs) {
  Self self([](const AppleEvent&, AppleEvent&) -> OSErr { return noErr; });
  // Besides the special values, the two ends of the signed 16-bit range, where a conversion to
  // another width or sign would show.
  for (const AEReturnID id : {AEReturnID{1}, AEReturnID{0}, AEReturnID{-1}, AEReturnID{32767}, AEReturnID{-32768}}) {
    SCOPED_TRACE(id);
    Desc event(makeEvent(self.psn(), kClass, FOUR_CHAR_CODE("rtid")));
    // Written over the attribute after the event is made: passing -1 when creating it would have a
    // new ID generated instead of keeping -1.
    ASSERT_EQ(AEPutAttributePtr(&event.d, keyReturnIDAttr, typeSInt16, &id, sizeof id), noErr);
    Desc reply;
    ASSERT_EQ(AESendMessage(&event.d, &reply.d, kAEWaitReply, 600), noErr);
    AEReturnID replyID = 0;
    AEGetAttributePtr(&reply.d, keyReturnIDAttr, typeSInt16, nullptr, &replyID, sizeof replyID, nullptr);
    EXPECT_EQ(replyID, id);
  }
}

TEST(Transport, NoReplyHandsTheEventOverAndReturns) {
  // The handler holds references to these three. They are declared before `self`, so they are
  // destroyed after it and outlive the registration.
  std::mutex mutex;
  std::condition_variable arrived;
  std::string got;
  Self self([&](const AppleEvent& event, AppleEvent&) -> OSErr {
    std::lock_guard lock(mutex);
    got = textOf(event, keyDirectObject);
    arrived.notify_all();
    return noErr;
  });
  Desc event(makeEvent(self.psn(), kClass, FOUR_CHAR_CODE("post")));
  putText(event.d, keyDirectObject, "no answer wanted");
  // The descriptor starts with a made-up type, so the typeNull found afterwards can only have been
  // set by AESendMessage.
  AEDesc reply{FOUR_CHAR_CODE("junk"), nullptr};
  ASSERT_EQ(AESendMessage(&event.d, &reply, kAENoReply, kAEDefaultTimeout), noErr);
  EXPECT_EQ(reply.descriptorType, typeNull);
  std::unique_lock lock(mutex);
  // The predicate is tested before the first wait, so an event handled before this thread took the
  // lock is not missed. The ten seconds only bound a failing run.
  ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] { return !got.empty(); }));
  EXPECT_EQ(got, "no answer wanted");
}

TEST(Transport, ATargetThatNeverAnswersTimesOut) {
  Sandbox sandbox;
  PeerProcess peer(sandbox, PeerScript(kPeer).silent(), "silent");
  Desc event(makeEvent(peer.entry().psn, kClass, FOUR_CHAR_CODE("wait")));
  AEDesc reply{FOUR_CHAR_CODE("junk"), nullptr};
  // 30 ticks are half a second. The peer's script stays silent, so the wait can end only through
  // the time-out.
  EXPECT_EQ(AESendMessage(&event.d, &reply, kAEWaitReply, 30), errAETimeout);
  EXPECT_EQ(reply.descriptorType, typeNull);
  EXPECT_EQ(reply.dataHandle, nullptr);
  // The event did arrive: the target is slow, not unreachable.
  auto recorded = recordedEvents(peer.recordFolder());
  // Exactly one event: the sender must not deliver it again while it waits. The descriptors
  // returned belong to the test, which disposes of each.
  EXPECT_EQ(recorded.size(), 1u);
  for (auto& e : recorded) AEDisposeDesc(&e);
}

TEST(Transport, ATargetThatIsGoneIsReportedAsSuch) {
  struct Case {
    const char* what;
    PeerScript script;
    // With 0 the target is alive when the event is sent and exits while it has it. That must give
    // connectionInvalid, where a target gone beforehand gives procNotFound.
    int killBefore;  // a signal sent before the event, or 0
    OSStatus expected;
  };
  const std::vector<Case> cases = {
      {"killed before the event", PeerScript(kPeer), SIGKILL, procNotFound},
      {"quit in order before the event", PeerScript(kPeer), SIGTERM, procNotFound},
      {"quits while handling it", PeerScript(kPeer).exitWithoutReply(), 0, connectionInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sandbox;
    PeerProcess peer(sandbox, c.script, "peer");
    // Copied before the signal is sent, so the event is addressed to the process as it was
    // registered while it ran.
    const ProcessSerialNumber psn = peer.entry().psn;
    if (c.killBefore) peer.kill(c.killBefore);
    Desc event(makeEvent(psn, kClass, FOUR_CHAR_CODE("gone")));
    Desc reply;
    EXPECT_EQ(AESendMessage(&event.d, &reply.d, kAEWaitReply, 600), c.expected);
    EXPECT_EQ(reply.d.descriptorType, typeNull);
  }
  // A serial number no process ever had.
  Sandbox sandbox;
  ProcessSerialNumber never{static_cast<UInt32>(::getpid()), 7};
  Desc event(makeEvent(never, kClass, FOUR_CHAR_CODE("gone")));
  Desc reply;
  EXPECT_EQ(AESendMessage(&event.d, &reply.d, kAEWaitReply, 60), procNotFound);
}

TEST(Transport, ATargetStillStartingGetsTheEventOnceItListens) {
  // Both peers use this sandbox and the same signature. Each lives in a block of its own, so the
  // first has ended before the second starts.
  Sandbox sandbox;
  {
    // The peer listens after 0.4 seconds and the sender waits up to ten, so the send has to
    // outlast the time in which there is nobody to connect to.
    PeerProcess peer(sandbox, PeerScript(kPeer).listenAfter(std::chrono::milliseconds(400)), "starting");
    Desc event(makeEvent(peer.entry().psn, kClass, FOUR_CHAR_CODE("hurr")));
    Desc reply;
    EXPECT_EQ(AESendMessage(&event.d, &reply.d, kAEWaitReply, 600), noErr);
    auto recorded = recordedEvents(peer.recordFolder());
    EXPECT_EQ(recorded.size(), 1u);
    for (auto& e : recorded) AEDisposeDesc(&e);
  }
  {
    // Not within the time-out.
    PeerProcess peer(sandbox, PeerScript(kPeer).listenAfter(std::chrono::seconds(30)), "late");
    Desc event(makeEvent(peer.entry().psn, kClass, FOUR_CHAR_CODE("hurr")));
    Desc reply;
    // Six ticks are a tenth of a second, far less than the 30 seconds until this peer listens. A
    // target that is registered but not yet listening gives a time-out and not procNotFound.
    EXPECT_EQ(AESendMessage(&event.d, &reply.d, kAEWaitReply, 6), errAETimeout);
  }
}

TEST(Transport, ConnectionsFromAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::atomic<int> handled{0};
  Self self([&](const AppleEvent&, AppleEvent&) -> OSErr {
    ++handled;
    return noErr;
  });
  // Another user cannot even look into the private runtime folder; give the
  // socket a second name in a public folder so that only the peer check
  // stands in the way.
  const std::string open = self.sandbox.root() + "/public";
  std::filesystem::create_directory(open);
  ::chmod(open.c_str(), 0777);
  ::chmod(self.sandbox.root().c_str(), 0755);
  const std::string link = open + "/sock";
  // A hard link is another name for the same socket, so connecting through it reaches the listener
  // that the registration made.
  ASSERT_EQ(::link(self.registration->entry().socketPath.c_str(), link.c_str()), 0);
  ::chmod(link.c_str(), 0777);
  Desc event(makeEvent(self.psn(), kClass, FOUR_CHAR_CODE("evil")));
  // Framed before the fork, so the child has only to write the finished bytes.
  const auto message = framed(event.d);

  const pid_t child = ::fork();
  // The child leaves only through _exit. Returning would run the rest of the tests a second time,
  // and the destructors of its copied objects, `self` among them, would undo what the parent still
  // uses.
  if (child == 0) {
    // The group has to change first: once the user is no longer root, setgid would be refused.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = connectTo(link);
    if (fd < 0) ::_exit(4);
    // The server may refuse and close before the message is written (a slow
    // child): that write fails with EPIPE, which is the refusal too.
    ::signal(SIGPIPE, SIG_IGN);
    if (::write(fd, message.data(), message.size()) != static_cast<ssize_t>(message.size()) && errno != EPIPE &&
        errno != ECONNRESET)
      ::_exit(5);
    ::_exit(readToEnd(fd).empty() ? 0 : 6);  // closed without a reply
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code below has a meaning only when the child ended by itself and not through a
  // signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no other user, 4: cannot connect, 5: cannot write, 6: got a reply";
  EXPECT_EQ(handled, 0);

  // This user still gets through.
  Desc reply;
  // The event is the one the child sent, so what differs is the user. It also shows that the
  // refused connection did not stop the server.
  EXPECT_EQ(AESendMessage(&event.d, &reply.d, kAEWaitReply, 600), noErr);
  EXPECT_EQ(handled, 1);
}

TEST(Transport, MalformedMessagesAreRefusedAndTheServerGoesOn) {
  std::atomic<int> handled{0};
  Self self([&](const AppleEvent&, AppleEvent&) -> OSErr {
    ++handled;
    return noErr;
  });
  AEDescList list;
  ASSERT_EQ(AECreateList(nullptr, 0, false, &list), noErr);
  // The frame and the stream inside it are well formed and only the descriptor's type is wrong.
  // framed() copies the bytes, so the list can be disposed of right away.
  const auto notAnEvent = framed(list);
  AEDisposeDesc(&list);
  Desc event(makeEvent(self.psn(), kClass, FOUR_CHAR_CODE("good")));
  auto truncated = framed(event.d);
  // The length in front is left as it was and now promises three bytes that never come.
  truncated.resize(truncated.size() - 3);
  auto trailing = framed(event.d);
  // The length is raised together with the body, so the two agree and the extra byte shows only
  // when the stream is unflattened.
  trailing[3] += 1;  // one byte more than the stream has
  trailing.push_back(0);

  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"a length past the limit", {0x7F, 0xFF, 0xFF, 0xFF, 1, 2, 3}},
      {"bytes that are no stream", {0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'}},
      {"a list, not an event", notAnEvent},
      {"an event with a byte after it", trailing},
      {"cut short", truncated},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    const int fd = connectTo(self.registration->entry().socketPath);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::shutdown(fd, SHUT_WR);
    // The writing side has been shut, which gives the server the end of the stream. Without that,
    // the message cut short would leave it waiting for the missing bytes and this read waiting for
    // the server.
    EXPECT_EQ(readToEnd(fd), "") << "no reply";
    ::close(fd);
  }
  EXPECT_EQ(handled, 0);
  Desc reply;
  EXPECT_EQ(AESendMessage(&event.d, &reply.d, kAEWaitReply, 600), noErr);
  EXPECT_EQ(handled, 1);
}

TEST(Transport, RepliesThatAreNoAnswersAreRefused) {
  Sandbox sandbox;
  // This process registers without listening, and a raw socket of the
  // test's own takes the registered socket's place.
  std::unique_ptr<proc::Registration> self;
  // registerProcess gives an entry with a serial number and a socket path, so events can be
  // addressed here while the test decides what answers them.
  ASSERT_EQ(proc::registerProcess(kSelf, &self), noErr);
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, self->entry().socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(server, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
  // Listening starts before any thread does, so the sender's connection is queued even if it comes
  // before the thread has reached accept.
  ASSERT_EQ(::listen(server, 4), 0);

  AppleEvent notAnswer, wrongID;
  ASSERT_EQ(AECreateAppleEvent(kClass, FOUR_CHAR_CODE("what"), nullptr, 1, 0, &notAnswer), noErr);
  // It has the class and ID of a real answer, so only the return ID 9999 shows that it belongs to
  // another event.
  ASSERT_EQ(AECreateAppleEvent(kCoreEventClass, kAEAnswer, nullptr, 9999, 0, &wrongID), noErr);
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"bytes that are no stream", {0, 0, 0, 3, 'x', 'y', 'z'}},
      {"an event that is no answer", framed(notAnswer)},
      {"an answer to another event", framed(wrongID)},
  };
  AEDisposeDesc(&notAnswer);
  AEDisposeDesc(&wrongID);
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    // `bytes` is a structured binding, which a C++17 lambda cannot capture by reference, hence the
    // copy under the same name.
    std::thread answer([&, bytes = bytes] {
      const int fd = ::accept(server, nullptr, nullptr);
      std::uint8_t header[4];
      if (::read(fd, header, 4) == 4) {
        // Undoes the length that framed() describes: 00 00 01 2C gives 256 + 44 = 300. The whole
        // event is read before the answer is written, so the sender is done writing when the
        // connection closes.
        std::vector<std::uint8_t> rest((std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                       (std::uint32_t{header[2]} << 8) | header[3]);
        std::size_t got = 0;
        while (got < rest.size()) {
          // A stream may deliver fewer bytes than asked for, so the reading goes on from `got`
          // until the body is complete or the sender has closed.
          const ssize_t n = ::read(fd, rest.data() + got, rest.size() - got);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        ssize_t ignored = ::write(fd, bytes.data(), bytes.size());
        (void)ignored;
      }
      ::close(fd);
    });
    Desc event(makeEvent(self->entry().psn, kClass, FOUR_CHAR_CODE("ask ")));
    Desc reply;
    EXPECT_EQ(AESendMessage(&event.d, &reply.d, kAEWaitReply, 600), errAEReplyNotValid);
    EXPECT_EQ(reply.d.descriptorType, typeNull);
    // Joined in every pass: destroying a thread that is still joinable would end the program, and
    // the next pass needs `server` for its own thread.
    answer.join();
  }
  ::close(server);
}

// System calls that fail on the test's thread only: the server end runs in
// this process too and must not be touched.
class FailingCalls : public proc::SystemCalls {
 public:
  // The first three fail each time they are called on the chosen thread, RecvOnceEINTR only the
  // first time. Calls that are not selected go to the base class.
  enum class Which { Socket, Connect, Send, RecvOnceEINTR };
  // The thread that constructs the object is the one whose calls fail, so it has to be made on the
  // thread that sends.
  FailingCalls(Which which, int error) : which_(which), error_(error), thread_(std::this_thread::get_id()) {}
  int socket(int d, int t, int p) override {
    if (mine() && which_ == Which::Socket) return fail();
    return SystemCalls::socket(d, t, p);
  }
  int connect(int fd, const struct sockaddr* a, socklen_t l) override {
    if (mine() && which_ == Which::Connect) return fail();
    return SystemCalls::connect(fd, a, l);
  }
  ssize_t send(int fd, const void* b, std::size_t l, int f) override {
    if (mine() && which_ == Which::Send) return fail();
    return SystemCalls::send(fd, b, l, f);
  }
  ssize_t recv(int fd, void* b, std::size_t l, int f) override {
    // The order matters: the flag is set only when the first two conditions hold, so a recv of the
    // server end cannot use up the one interruption. exchange gives the old value, false for the
    // first call alone.
    if (mine() && which_ == Which::RecvOnceEINTR && !interrupted_.exchange(true)) return fail();
    return SystemCalls::recv(fd, b, l, f);
  }

 private:
  bool mine() const { return std::this_thread::get_id() == thread_; }
  int fail() const {
    // A failing system call shows itself by -1 with the reason in errno, so both are set here.
    errno = error_;
    return -1;
  }
  Which which_;
  int error_;
  std::thread::id thread_;
  std::atomic<bool> interrupted_{false};
};

TEST(Transport, FailingSystemCallsGiveTheirStatus) {
  struct Case {
    const char* what;
    FailingCalls::Which which;
    int error;
    OSStatus expected;
  };
  const std::vector<Case> cases = {
      {"no descriptor left", FailingCalls::Which::Socket, EMFILE, -42},
      {"connect refused for good", FailingCalls::Which::Connect, EACCES, connectionInvalid},
      {"the peer went away while writing", FailingCalls::Which::Send, EPIPE, connectionInvalid},
      {"a read interrupted by a signal is read again", FailingCalls::Which::RecvOnceEINTR, EINTR, noErr},
  };
  // Registered before the failing calls are installed, so that nothing the registration does on
  // this thread is made to fail.
  Self self([](const AppleEvent&, AppleEvent&) -> OSErr { return noErr; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new object for each case, so interrupted_ starts as false again; it is in force until the
    // end of this pass.
    proc::ScopedSystemCalls failing(std::make_shared<FailingCalls>(c.which, c.error));
    Desc event(makeEvent(self.psn(), kClass, FOUR_CHAR_CODE("fail")));
    Desc reply;
    EXPECT_EQ(AESendMessage(&event.d, &reply.d, kAEWaitReply, 600), c.expected);
    // A reply descriptor is filled on success only; after each failure it must be null.
    EXPECT_EQ(reply.d.descriptorType, c.expected == noErr ? typeAppleEvent : typeNull);
  }
}

TEST(Transport, RefusesWhatItCannotSend) {
  Self self([](const AppleEvent&, AppleEvent&) -> OSErr { return noErr; });
  // A valid, addressed event. The calls below that use it each get one other argument wrong, so
  // the status can be put down to that argument.
  Desc event(makeEvent(self.psn(), kClass, FOUR_CHAR_CODE("args")));
  AppleEvent unaddressed, byPid;
  ASSERT_EQ(AECreateAppleEvent(kClass, FOUR_CHAR_CODE("args"), nullptr, kAutoGenerateReturnID, 0, &unaddressed), noErr);
  // The pid of a running and registered process, so the refusal further down is about the type of
  // the address and not about a missing target.
  const SInt32 pid = ::getpid();
  AEDesc pidAddress;
  ASSERT_EQ(AECreateDesc(typeKernelProcessID, &pid, sizeof pid, &pidAddress), noErr);
  ASSERT_EQ(AECreateAppleEvent(kClass, FOUR_CHAR_CODE("args"), &pidAddress, kAutoGenerateReturnID, 0, &byPid), noErr);
  AEDisposeDesc(&pidAddress);
  AEDescList list;
  ASSERT_EQ(AECreateList(nullptr, 0, false, &list), noErr);

  Desc reply;
  EXPECT_EQ(AESendMessage(&list, &reply.d, kAEWaitReply, 60), errAENotAppleEvent);
  EXPECT_EQ(AESendMessage(nullptr, &reply.d, kAEWaitReply, 60), paramErr);
  EXPECT_EQ(AESendMessage(&event.d, nullptr, kAEWaitReply, 60), paramErr);
  EXPECT_EQ(AESendMessage(&event.d, &reply.d, kAEQueueReply, 60), errAEUnknownSendMode);
  // A valid mode with one unknown bit must be refused as a whole, while kAENeverInteract at the
  // end is accepted.
  EXPECT_EQ(AESendMessage(&event.d, &reply.d, kAEWaitReply | 0x00010000, 60), errAEUnknownSendMode);
  // A negative time-out is valid only as kAEDefaultTimeout (-1) or kNoTimeOut (-2).
  EXPECT_EQ(AESendMessage(&event.d, &reply.d, kAEWaitReply, -5), paramErr);
  EXPECT_EQ(AESendMessage(&unaddressed, &reply.d, kAEWaitReply, 60), errAEUnknownAddressType);
  EXPECT_EQ(AESendMessage(&byPid, &reply.d, kAEWaitReply, 60), errAEUnknownAddressType);
  EXPECT_EQ(reply.d.descriptorType, typeNull);
  // The interaction flags change nothing; kCurrentProcess is this process.
  AEDesc current;
  const ProcessSerialNumber currentPSN{0, kCurrentProcess};
  ASSERT_EQ(AECreateDesc(typeProcessSerialNumber, &currentPSN, sizeof currentPSN, &current), noErr);
  AppleEvent toCurrent;
  ASSERT_EQ(AECreateAppleEvent(kClass, FOUR_CHAR_CODE("args"), &current, kAutoGenerateReturnID, 0, &toCurrent), noErr);
  AEDisposeDesc(&current);
  // Succeeds only if kCurrentProcess is resolved to this process's registration. There is no
  // time-out here, so the test relies on the handler of `self` to answer.
  EXPECT_EQ(AESendMessage(&toCurrent, &reply.d, kAEWaitReply | kAENeverInteract, kNoTimeOut), noErr);
  AEDisposeDesc(&toCurrent);
  AEDisposeDesc(&unaddressed);
  AEDisposeDesc(&byPid);
  AEDisposeDesc(&list);
}

}  // namespace
}  // namespace vostrel::testing
