// The server end of the transport: a few threads that take turns at owning
// every connection to a registered process's socket and call its handler.
//
// The thread that owns the connections at a time (the connection thread)
// accepts, checks the peer (SO_PEERCRED: this user only), reads each
// connection's event and writes its reply, all without blocking, in one
// poll loop: a connection that sends a length and then
// nothing, sends slowly or does not take its reply holds no thread and
// delays no other. A connection has kReadLimit from its accept to deliver
// its whole event and kReplyLimit to take its whole reply; one that misses
// its limit is closed. At most kMaxConnections are open at once: past that
// a new one takes the place of the oldest that is still sending its event
// (one whose event is being handled or answered is never dropped), and
// while every place holds an event being handled, new connections wait in
// the socket's queue. The lengths of the events being read or handled add
// up to at most kMaxPendingBytes; a connection whose header would pass
// that is closed.
//
// A whole event is handled by another thread (at most kHandlerThreads at
// once, so that an event waiting for the login item store's lock does not
// hold up one that only reads), in the order the events became whole; the
// handling thread writes as much of its reply as the socket takes at once,
// and the rest comes back to the connection thread to be written. While the
// handler runs, senderHasGone() looks at the event's connection.
//
// Which thread handles it: when a thread is idle, the connection thread
// hands its connections over to that one and handles the first event
// itself, so the event is not waiting while a sleeping thread wakes (the
// idle one wakes meanwhile, to own the connections); with no idle thread,
// the events wait for the handling threads, and the connection thread stays.
// One thread always owns the connections, so I/O never waits for a handler.
//
// What connections do wrong is logged, at most one line a second with the
// count of the lines left out, so that a flood of them cannot flood the log.
//
// Left out: several events on one connection, and an order of handling per
// sender.
#include "Server.h"

#include "Messages.h"
#include "Registry.h"

#include <platform/Foundation.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vostrel::proc {

namespace {

// The connection of the event this thread's handler is handling, or -1.
thread_local int t_senderFd = -1;

}  // namespace

bool senderHasGone() {
  if (t_senderFd < 0) return false;
  // Reported whatever is asked: both ends closed (POLLHUP), or broken.
  struct pollfd p {t_senderFd, 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

namespace detail {

namespace {

using Clock = std::chrono::steady_clock;
using Desc = vostrel::ae::ScopedDesc;

// Log lines, at most one a second.
class Complaints {
 public:
  void log(const std::string& text) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    if (logged_ && now - last_ < std::chrono::seconds(1)) {
      ++left_;
      return;
    }
    if (left_)
      NSLog(CFSTR("Apple events: %s (%u lines like it left out since the last one)"), text.c_str(), left_);
    else
      NSLog(CFSTR("Apple events: %s"), text.c_str());
    logged_ = true;
    last_ = now;
    left_ = 0;
  }

 private:
  std::mutex mutex_;
  bool logged_ = false;
  Clock::time_point last_;
  unsigned left_ = 0;
};

struct Connection {
  enum class Phase { Reading, Handling, Writing };
  UniqueFd fd;
  Phase phase = Phase::Reading;
  Clock::time_point deadline;
  MessageReader reader;
  std::size_t claimed = 0;  // counted in the pending bytes
  std::vector<std::uint8_t> reply;
  std::size_t sent = 0;
};

struct Job {
  std::uint64_t id;
  int fd;
  std::vector<std::uint8_t> message;
};

// A handled event's reply, past the `sent` bytes its handler thread wrote
// at once; empty: close without one.
struct Answer {
  std::uint64_t id;
  std::vector<std::uint8_t> reply;
  std::size_t sent = 0;
};

using Connections = std::map<std::uint64_t, Connection>;  // in the order accepted

}  // namespace

struct EventServer::State {
  explicit State(std::atomic<Clock::rep>& activity) : lastActivity(activity) {}

  UniqueFd listenFd;
  std::string socketPath;
  EventHandler handler;
  std::atomic<Clock::rep>& lastActivity;
  UniqueFd stopRead, stopWrite;  // the owner tells the connection thread to stop
  UniqueFd wakeRead, wakeWrite;  // a handler thread tells it an answer is there
  Complaints complaints;

  // The connection thread's own (handed over under the mutex).
  Connections connections;
  std::uint64_t nextId = 1;
  std::size_t pendingBytes = 0;
  bool stopping = false;
  bool eventWhole = false;  // an event became whole since the accepting began

  // Shared by the threads.
  std::mutex mutex;
  std::condition_variable work;
  std::deque<Job> jobs;
  std::vector<Answer> answers;
  bool owned = false;        // a thread owns the connections
  std::size_t idle = 0;      // threads waiting for work
  std::size_t handling = 0;  // threads handling an event
  bool finished = false;

  std::vector<std::thread> threads;

  void serve();
  // Owns the connections; the event to handle once they are handed over,
  // or none once they are all served after a stop.
  std::optional<Job> run();
  void handle(Job job);
  void stopAccepting();
  bool acceptOne();
  void progress(Connections::iterator it);
  void read(Connections::iterator it);
  void write(Connections::iterator it);
  void takeAnswers();
  void expire();
  Connections::iterator close(Connections::iterator it);

  std::vector<std::uint8_t> answer(const Job& job);
};

// Owns the connections until they are all served after a stop, or until
// an event is whole while a thread is idle to take them over.
std::optional<Job> EventServer::State::run() {
  std::vector<struct pollfd> polled;
  std::vector<std::uint64_t> polledIds;
  while (!stopping || !connections.empty()) {
    polled.clear();
    polledIds.clear();
    polled.push_back({stopping ? -1 : stopRead.get(), POLLIN, 0});
    polled.push_back({wakeRead.get(), POLLIN, 0});
    bool anySending = false;
    std::optional<Clock::time_point> next;
    for (const auto& [id, c] : connections) {
      if (c.phase == Connection::Phase::Handling) continue;
      anySending = anySending || c.phase == Connection::Phase::Reading;
      polled.push_back({c.fd.get(), static_cast<short>(c.phase == Connection::Phase::Reading ? POLLIN : POLLOUT), 0});
      polledIds.push_back(id);
      if (!next || c.deadline < *next) next = c.deadline;
    }
    const bool accepting = !stopping && (connections.size() < kMaxConnections || anySending);
    polled.push_back({accepting ? listenFd.get() : -1, POLLIN, 0});
    int timeout = -1;
    if (next) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    const int r = ::poll(polled.data(), polled.size(), timeout);
    if (r < 0 && errno != EINTR) {
      complaints.log(std::string("cannot wait for connections: ") + std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    try {
      if (r > 0) {
        if (polled[0].revents) {
          stopping = true;
          stopAccepting();
        }
        if (polled[1].revents) takeAnswers();
        for (std::size_t i = 0; i < polledIds.size(); ++i) {
          if (!polled[i + 2].revents) continue;
          const auto it = connections.find(polledIds[i]);
          if (it != connections.end()) progress(it);
        }
        // A few at a time, so that the connections under way get their
        // turn; none after one whose event is whole, so that the event is
        // handled without waiting for a look at the queue that finds it
        // empty (the next look takes the others).
        if (polled.back().revents & POLLIN) {
          eventWhole = false;
          for (int n = 0; n < 16 && !eventWhole && acceptOne(); ++n) {
          }
        }
      }
    } catch (...) {
      // Out of memory: the connections that need it are tried again, and
      // closed at their deadline.
      complaints.log("out of memory while serving connections");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    expire();
    // Events wait for a thread that is done handling unless one is idle:
    // then that one takes the connections and this one the first event.
    std::unique_lock lock(mutex);
    if (!jobs.empty() && idle > 0 && handling < kHandlerThreads) {
      Job job = std::move(jobs.front());
      jobs.pop_front();
      ++handling;
      owned = false;
      const bool more = !jobs.empty();
      // Told once the lock is let go: a thread woken under it would at once
      // wait for it, and letting it go would then have to wake it again.
      lock.unlock();
      if (more) work.notify_all();  // the other events too
      else work.notify_one();
      return job;
    }
  }
  std::lock_guard lock(mutex);
  owned = false;
  finished = true;
  work.notify_all();
  return std::nullopt;
}

// Every thread: owns the connections when no other does, else handles the
// events that wait, else waits.
void EventServer::State::serve() {
  std::unique_lock lock(mutex);
  while (true) {
    if (!owned && !finished) {
      owned = true;
      lock.unlock();
      std::optional<Job> job = run();
      if (job) handle(std::move(*job));
      lock.lock();
      if (job) --handling;
      continue;
    }
    if (!jobs.empty() && handling < kHandlerThreads) {
      Job job = std::move(jobs.front());
      jobs.pop_front();
      ++handling;
      lock.unlock();
      handle(std::move(job));
      lock.lock();
      --handling;
      continue;
    }
    if (finished && jobs.empty()) return;
    ++idle;
    work.wait(lock);
    --idle;
  }
}

// No new connection can reach the socket once its name is gone; the ones
// already waiting are taken, then the socket closes.
void EventServer::State::stopAccepting() {
  ::unlink(socketPath.c_str());
  while (acceptOne()) {
  }
  listenFd.reset();
}

// Takes one waiting connection; false when there is none, or no place for
// it.
bool EventServer::State::acceptOne() {
  if (!listenFd) return false;
  const auto sending = [](const auto& entry) { return entry.second.phase == Connection::Phase::Reading; };
  if (connections.size() >= kMaxConnections && std::none_of(connections.begin(), connections.end(), sending))
    return false;
  UniqueFd fd(systemCalls()->accept(listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!fd) {
    const int e = errno;
    if (e == EINTR || e == ECONNABORTED) return true;
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
      // The connection stays queued; wait for descriptors to come free
      // rather than spin.
      complaints.log(std::string("cannot take a connection: ") + std::strerror(e));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  const long uid = peerUid(fd.get());
  if (uid != static_cast<long>(::geteuid())) {
    complaints.log("refused a connection from uid " + std::to_string(uid) + " (only uid " +
                   std::to_string(::geteuid()) + " may send here)");
    return true;
  }
  const std::uint64_t id = nextId++;
  Connection& c = connections[id];
  c.fd = std::move(fd);
  c.deadline = Clock::now() + kReadLimit;
  if (connections.size() > kMaxConnections) {
    const auto oldest = std::find_if(connections.begin(), connections.end(), sending);
    complaints.log(std::to_string(kMaxConnections) + " connections are open: closed the oldest still sending its event");
    close(oldest);
  }
  // Its event is usually there already.
  progress(connections.find(id));
  return true;
}

void EventServer::State::progress(Connections::iterator it) {
  if (it->second.phase == Connection::Phase::Reading) read(it);
  else if (it->second.phase == Connection::Phase::Writing) write(it);
}

void EventServer::State::read(Connections::iterator it) {
  Connection& c = it->second;
  // At most 1 MiB in one turn.
  for (int pieces = 0; pieces < 16; ++pieces) {
    const auto space = c.reader.space();
    const ssize_t n = systemCalls()->recv(c.fd.get(), space.data(), space.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      close(it);  // the sender gave up before its event was whole, or the connection broke
      return;
    }
    const bool hadLength = c.reader.knowsLength();
    const MessageReader::State state = c.reader.received(static_cast<std::size_t>(n));
    if (state == MessageReader::State::TooLong) {
      complaints.log("refused a message of " + std::to_string(c.reader.length()) + " bytes (at most " +
                     std::to_string(kMaxMessage) + ")");
      close(it);
      return;
    }
    if (!hadLength && c.reader.knowsLength()) {
      if (pendingBytes + c.reader.length() > kMaxPendingBytes) {
        complaints.log("refused a message of " + std::to_string(c.reader.length()) + " bytes: the events under way "
                       "already take " + std::to_string(pendingBytes));
        close(it);
        return;
      }
      c.claimed = c.reader.length();
      pendingBytes += c.claimed;
    }
    if (state == MessageReader::State::Whole) {
      c.phase = Connection::Phase::Handling;
      eventWhole = true;
      std::lock_guard lock(mutex);
      jobs.push_back(Job{it->first, c.fd.get(), c.reader.take()});
      return;
    }
  }
}

void EventServer::State::write(Connections::iterator it) {
  Connection& c = it->second;
  while (c.sent < c.reply.size()) {
    const ssize_t n = systemCalls()->send(c.fd.get(), c.reply.data() + c.sent, c.reply.size() - c.sent, MSG_NOSIGNAL);
    if (n > 0) {
      c.sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    break;  // the sender is gone
  }
  close(it);
}

void EventServer::State::takeAnswers() {
  char drained[64];
  while (::read(wakeRead.get(), drained, sizeof drained) > 0) {
  }
  std::vector<Answer> taken;
  {
    std::lock_guard lock(mutex);
    taken.swap(answers);
  }
  for (Answer& a : taken) {
    const auto it = connections.find(a.id);
    if (it == connections.end()) continue;
    Connection& c = it->second;
    pendingBytes -= c.claimed;
    c.claimed = 0;
    if (a.reply.empty()) {
      close(it);
      continue;
    }
    c.reply = std::move(a.reply);
    c.sent = a.sent;
    c.phase = Connection::Phase::Writing;
    c.deadline = Clock::now() + kReplyLimit;
    write(it);
  }
}

void EventServer::State::expire() {
  const auto now = Clock::now();
  for (auto it = connections.begin(); it != connections.end();) {
    const Connection& c = it->second;
    if (c.phase == Connection::Phase::Handling || c.deadline > now) {
      ++it;
      continue;
    }
    complaints.log(c.phase == Connection::Phase::Reading
                       ? "closed a connection that sent no whole event within " + std::to_string(kReadLimit.count()) + " s"
                       : "closed a connection that took no reply within " + std::to_string(kReplyLimit.count()) + " s");
    it = close(it);
  }
}

Connections::iterator EventServer::State::close(Connections::iterator it) {
  pendingBytes -= it->second.claimed;
  return connections.erase(it);
}

void EventServer::State::handle(Job job) {
  Answer done{job.id, {}};
  try {
    done.reply = answer(job);
  } catch (...) {
    complaints.log("out of memory while handling an event");  // closed without a reply
  }
  // What the socket takes now goes at once, without waiting for the
  // connection thread to wake; it writes the rest, and closes.
  while (done.sent < done.reply.size()) {
    const ssize_t n = systemCalls()->send(job.fd, done.reply.data() + done.sent, done.reply.size() - done.sent,
                                          MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) done.sent += static_cast<std::size_t>(n);
    else if (n < 0 && errno == EINTR) continue;
    else break;  // full (the connection thread waits for room) or broken (its send says so)
  }
  {
    std::lock_guard lock(mutex);
    answers.push_back(std::move(done));
  }
  // A full pipe has woken the connection thread already.
  const char wake = 1;
  while (::write(wakeWrite.get(), &wake, 1) < 0 && errno == EINTR) {
  }
}

std::vector<std::uint8_t> EventServer::State::answer(const Job& job) {
  Desc event;
  OSErr err = vostrel::ae::unflatten(job.message.data(), job.message.size(), &event.d);
  if (err == noErr && event.d.descriptorType != typeAppleEvent) err = errAENotAppleEvent;
  if (err) {
    complaints.log("refused a malformed message of " + std::to_string(job.message.size()) + " bytes (status " +
                   std::to_string(err) + ")");
    return {};
  }
  AEReturnID returnID = 0;
  AETransactionID transactionID = 0;
  AEGetAttributePtr(&event.d, keyReturnIDAttr, typeSInt16, nullptr, &returnID, sizeof returnID, nullptr);
  AEGetAttributePtr(&event.d, keyTransactionIDAttr, typeSInt32, nullptr, &transactionID, sizeof transactionID,
                    nullptr);
  // The return ID put in after: as an argument, kAutoGenerateReturnID (-1)
  // would give the reply a fresh one, which its sender would refuse.
  Desc reply;
  if (AECreateAppleEvent(kCoreEventClass, kAEAnswer, nullptr, 0, transactionID, &reply.d) != noErr ||
      AEPutAttributePtr(&reply.d, keyReturnIDAttr, typeSInt16, &returnID, sizeof returnID) != noErr)
    return {};

  OSErr handled;
  t_senderFd = job.fd;
  try {
    handled = handler ? handler(event.d, reply.d) : errAEEventNotHandled;
  } catch (...) {
    handled = errAEEventNotHandled;
  }
  t_senderFd = -1;
  if (handled != noErr && AESizeOfParam(&reply.d, keyErrorNumber, nullptr, nullptr) == errAEDescNotFound) {
    const SInt32 number = handled;
    AEPutParamPtr(&reply.d, keyErrorNumber, typeSInt32, &number, sizeof number);
  }
  lastActivity.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  std::vector<std::uint8_t> out;
  if (frame(reply.d, out) != noErr) {
    complaints.log("cannot send a reply: it is longer than " + std::to_string(kMaxMessage) + " bytes");
    out.clear();
  }
  return out;
}

EventServer::EventServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<EventServer> EventServer::start(UniqueFd listenFd, std::string socketPath, EventHandler handler,
                                                std::atomic<Clock::rep>& lastActivity) {
  auto state = std::make_unique<State>(lastActivity);
  state->listenFd = std::move(listenFd);
  state->socketPath = std::move(socketPath);
  state->handler = std::move(handler);
  int stop[2], wake[2];
  if (::pipe2(stop, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  state->stopRead.reset(stop[0]);
  state->stopWrite.reset(stop[1]);
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  state->wakeRead.reset(wake[0]);
  state->wakeWrite.reset(wake[1]);
  State& s = *state;
  std::unique_ptr<EventServer> server(new EventServer(std::move(state)));
  // One thread for the connections and kHandlerThreads for the events; at
  // least two, so that an event never waits for the one owning the
  // connections.
  try {
    for (std::size_t i = 0; i <= kHandlerThreads; ++i) s.threads.emplace_back([&s] { s.serve(); });
  } catch (...) {
  }
  if (s.threads.size() < 2) return nullptr;
  return server;
}

EventServer::~EventServer() {
  State& s = *state_;
  if (!s.threads.empty()) {
    // The thread that owns the connections stops them, then all finish.
    const char stop = 1;
    while (::write(s.stopWrite.get(), &stop, 1) < 0 && errno == EINTR) {
    }
  } else {
    ::unlink(s.socketPath.c_str());
  }
  for (auto& t : s.threads) t.join();
}

}  // namespace detail
}  // namespace vostrel::proc
