// libFuzzer target for the transport's framing: the length-prefixed
// messages of platform/processes/Messages.h, as the server end (Server.cpp)
// and the sender (AESendMessage in Transport.cpp) read them off a real
// socket.
//
// The first byte of an input says which end reads the rest (bit 0: 0 the
// server, 1 the sender) and in pieces of how many bytes it is written (the
// other bits; 0: in one go). The connection then closes for writing.
// - The server is this process's own registration, with a handler that
//   echoes the event's direct object. It answers exactly when the bytes
//   begin with one whole message (a length of at most 64 MiB and as many
//   bytes) that holds an Apple event, and then with one well-formed answer
//   to it, carrying the same direct object and nothing after it; otherwise
//   it closes without a word. Either way at once: a reader that waits five
//   seconds fails the input.
// - The sender gets the bytes as the reply of a process that reads its
//   event first: AESendMessage gives noErr exactly for a whole message
//   holding an answer event ('aevt'/'ansr') with the event's return ID,
//   errAEReplyNotValid for any other whole message or a length past the
//   limit, and connectionInvalid for bytes that end before a whole message.
// The same bytes also go through a MessageReader in the same pieces, which
// must come to the same message.
//
// The runtime folder is in the runner's scratch folder (Scratch.h).
//
// Left out: the time limits of Server.h (no input stalls: the connection
// closes for writing), and several connections at once.
#include "Messages.h"
#include "Registry.h"
#include "Scratch.h"

#include <platform/AESend.h>
#include <platform/Foundation.h>
#include <processes/Registration.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Desc = vostrel::ae::ScopedDesc;
namespace detail = vostrel::proc::detail;

using vostrel::fuzz::fail;

constexpr AEReturnID kReturnID = 1;

vostrel::proc::Registration* g_self = nullptr;
ProcessSerialNumber g_fakePSN{};  // a process of which there is only a socket, g_fakeServer
int g_fakeServer = -1;

// What the bytes hold, read by hand: a whole message, or one whose length
// is past the limit, or neither.
struct Framing {
  bool whole = false, tooLong = false;
  Bytes body;
};

Framing frameOf(const std::uint8_t* data, std::size_t size) {
  Framing f;
  if (size < 4) return f;
  const std::size_t length = (std::size_t{data[0]} << 24) | (std::size_t{data[1]} << 16) |
                             (std::size_t{data[2]} << 8) | std::size_t{data[3]};
  if (length > detail::kMaxMessage) {
    f.tooLong = true;
  } else if (size - 4 >= length) {
    f.whole = true;
    f.body.assign(data + 4, data + 4 + length);
  }
  return f;
}

Bytes flattened(const AEDesc& d) {
  Bytes out;
  if (vostrel::ae::flatten(d, out) != noErr) fail("cannot flatten");
  return out;
}

// Whether the descriptor is an answer event ('aevt'/'ansr') to return ID
// `id`, as a sender checks.
bool isAnswerTo(const AEDesc& d, AEReturnID id) {
  AEEventClass eventClass = 0;
  AEEventID eventID = 0;
  AEReturnID returnID = 0;
  return d.descriptorType == typeAppleEvent &&
         AEGetAttributePtr(&d, keyEventClassAttr, typeType, nullptr, &eventClass, sizeof eventClass, nullptr) == noErr &&
         AEGetAttributePtr(&d, keyEventIDAttr, typeType, nullptr, &eventID, sizeof eventID, nullptr) == noErr &&
         AEGetAttributePtr(&d, keyReturnIDAttr, typeSInt16, nullptr, &returnID, sizeof returnID, nullptr) == noErr &&
         eventClass == kCoreEventClass && eventID == kAEAnswer && returnID == id;
}

// Writes the bytes in pieces of `piece` (0: in one go); false when the
// other end closed first.
bool writeInPieces(int fd, const std::uint8_t* data, std::size_t size, std::size_t piece) {
  for (std::size_t done = 0; done < size;) {
    const std::size_t n = piece ? std::min(piece, size - done) : size - done;
    const ssize_t w = ::send(fd, data + done, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

// Everything the other end sends until it closes; fails the input when it
// neither sends nor closes for five seconds.
Bytes readToEnd(int fd) {
  Bytes out;
  std::uint8_t buffer[65536];
  while (true) {
    struct pollfd p {fd, POLLIN, 0};
    const int r = ::poll(&p, 1, 5000);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) fail("the other end neither answered nor closed");
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.insert(out.end(), buffer, buffer + n);
  }
}

int connectTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0)
    fail("cannot connect to the server");
  return fd;
}

void toServer(const std::uint8_t* data, std::size_t size, std::size_t piece, const Framing& framing) {
  Desc event;
  const bool answers = framing.whole &&
                       vostrel::ae::unflatten(framing.body.data(), framing.body.size(), &event.d) == noErr &&
                       event.d.descriptorType == typeAppleEvent;
  const int fd = connectTo(g_self->entry().socketPath);
  writeInPieces(fd, data, size, piece);  // the server may close first
  ::shutdown(fd, SHUT_WR);
  const Bytes reply = readToEnd(fd);
  ::close(fd);
  if (!answers) {
    if (!reply.empty()) fail("a reply to what is no whole event");
    return;
  }
  const Framing answer = frameOf(reply.data(), reply.size());
  if (!answer.whole || answer.body.size() + 4 != reply.size()) fail("the reply is not one whole message");
  Desc got;
  if (vostrel::ae::unflatten(answer.body.data(), answer.body.size(), &got.d) != noErr) fail("a malformed reply");
  AEReturnID returnID = 0;
  AEGetAttributePtr(&event.d, keyReturnIDAttr, typeSInt16, nullptr, &returnID, sizeof returnID, nullptr);
  if (!isAnswerTo(got.d, returnID)) fail("the reply is no answer to the event");
  Desc sent, echoed;
  const bool hadObject = AEGetParamDesc(&event.d, keyDirectObject, typeWildCard, &sent.d) == noErr;
  const bool hasObject = AEGetParamDesc(&got.d, keyDirectObject, typeWildCard, &echoed.d) == noErr;
  if (hadObject != hasObject || (hadObject && flattened(sent.d) != flattened(echoed.d)))
    fail("the reply does not carry the event's direct object");
}

void toSender(const std::uint8_t* data, std::size_t size, std::size_t piece, const Framing& framing) {
  OSStatus expected = connectionInvalid;
  if (framing.tooLong) {
    expected = errAEReplyNotValid;
  } else if (framing.whole) {
    Desc answer;
    const bool valid = vostrel::ae::unflatten(framing.body.data(), framing.body.size(), &answer.d) == noErr &&
                       isAnswerTo(answer.d, kReturnID);
    expected = valid ? noErr : errAEReplyNotValid;
  }
  // The process at the other end: reads the event, answers with the bytes.
  std::thread peer([&] {
    const int fd = ::accept4(g_fakeServer, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) fail("cannot accept the sender");
    detail::MessageReader event;
    while (event.state() == detail::MessageReader::State::Reading) {
      const auto space = event.space();
      const ssize_t n = ::recv(fd, space.data(), space.size(), 0);
      if (n <= 0) fail("the sender's event did not arrive");
      event.received(static_cast<std::size_t>(n));
    }
    writeInPieces(fd, data, size, piece);
    ::shutdown(fd, SHUT_WR);
    readToEnd(fd);
    ::close(fd);
  });
  Desc target, event, reply;
  if (AECreateDesc(typeProcessSerialNumber, &g_fakePSN, sizeof g_fakePSN, &target.d) != noErr ||
      AECreateAppleEvent(FOUR_CHAR_CODE("fuzz"), FOUR_CHAR_CODE("rply"), &target.d, kReturnID, 0, &event.d) != noErr)
    fail("cannot make the event");
  const OSStatus status = AESendMessage(&event.d, &reply.d, kAEWaitReply, 600);
  peer.join();
  if (status != expected) {
    std::fprintf(stderr, "transport fuzz: AESendMessage gave %d, not %d\n", static_cast<int>(status),
                 static_cast<int>(expected));
    fail("the sender read the reply wrongly");
  }
  if ((status == noErr) != (reply.d.descriptorType == typeAppleEvent)) fail("a reply handed over on failure");
}

void throughReader(const std::uint8_t* data, std::size_t size, std::size_t piece, const Framing& framing) {
  detail::MessageReader reader;
  for (std::size_t done = 0; done < size && reader.state() == detail::MessageReader::State::Reading;) {
    const auto space = reader.space();
    const std::size_t n = std::min({space.size(), size - done, piece ? piece : size});
    std::memcpy(space.data(), data + done, n);
    reader.received(n);
    done += n;
  }
  if ((reader.state() == detail::MessageReader::State::TooLong) != framing.tooLong) fail("the reader's limit");
  if ((reader.state() == detail::MessageReader::State::Whole) != framing.whole) fail("the reader's message");
  if (framing.whole && reader.take() != framing.body) fail("the reader's bytes");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("XDG_RUNTIME_DIR", vostrel::fuzz::scratchFolder("run").c_str(), 1);
  vostrel::setLogSink([](std::string_view) {});  // refusals are the point here

  std::unique_ptr<vostrel::proc::Registration> self;
  const OSStatus registered = vostrel::proc::registerApplication(
      FOUR_CHAR_CODE("fuzz"),
      [](const AppleEvent& event, AppleEvent& reply) -> OSErr {
        Desc object;
        if (AEGetParamDesc(&event, keyDirectObject, typeWildCard, &object.d) == noErr)
          AEPutParamDesc(&reply, keyDirectObject, &object.d);
        return noErr;
      },
      &self);
  if (registered != noErr) fail("cannot register");
  g_self = self.release();  // serves until the process ends

  g_fakePSN = {static_cast<UInt32>(::getpid()), g_self->entry().psn.lowLongOfPSN + 1};
  const std::string folder = vostrel::proc::runtimeFolder();
  const std::string path = folder + "/" + detail::stemOf(g_fakePSN) + ".sock";
  g_fakeServer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ::unlink(path.c_str());
  if (::bind(g_fakeServer, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(g_fakeServer, 4) != 0)
    fail("cannot listen as the other process");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool sender = data[0] & 1;
  const std::size_t piece = data[0] >> 1;
  ++data;
  --size;
  const Framing framing = frameOf(data, size);
  const long before = vostrel::ae::liveDescriptorCount();
  throughReader(data, size, piece, framing);
  if (sender) toSender(data, size, piece, framing);
  else toServer(data, size, piece, framing);
  // The server's threads dispose of what they made before they answer.
  if (vostrel::ae::liveDescriptorCount() != before) fail("descriptors left behind");
  return 0;
}
