/*
 * Decides which D-Bus address to connect to, and checks whether a bus answers there. A probe opens
 * a non-blocking Unix (path or abstract) or TCP connection, sends the opening of the
 * authentication and sorts the outcome into a BusState. chooseBus keeps an address given by
 * variable without probing it. Otherwise it takes the session bus when the SessionCheck says it
 * answers or cannot be tried, and falls back to privateBusChoice. An OwnSocket built by the rule
 * makes probeBus go through connectOwnSocket, which checks the socket's owner before anything is
 * sent.
 */
#include "busrule.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "busaddress.h"
#include "ostrel_dbus/wire.h"

namespace ostrel_dbus {
namespace {

using Clock = std::chrono::steady_clock;

// An unset variable and one set to the empty string both come back as "", so every caller treats
// them alike as absent.
std::string nonEmpty(const EnvironmentLookup& environment, const char* name) {
  const char* value = environment(name);
  return value != nullptr ? value : "";
}

// A folder name without trailing slashes ("/" stays "/").
std::string folderName(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// The folder, then "/" and `name`.
std::string join(const std::string& dir, const std::string& name) {
  // Trailing slashes are dropped first, so join("/run/user/1000/", "bus") gives
  // "/run/user/1000/bus" and join("/", "bus") gives "/bus", never a doubled slash.
  const std::string folder = folderName(dir);
  if (folder == "/") return "/" + name;
  return folder + "/" + name;
}

// Closes the descriptor when it goes out of scope.
class FileDescriptor {
 public:
  // Takes over `fd`; a negative value from a failed socket() is kept but never closed.
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Clamped at 0 because poll with a negative timeout waits without end; a deadline 5 ms in the past
// gives 0, so poll returns at once.
int millisecondsUntil(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Each retry after EINTR recomputes the time left, so interruptions never stretch the deadline.
// Any returned event counts, including POLLERR or POLLHUP; callers then learn the real outcome
// from SO_ERROR or recv.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int r = ::poll(&entry, 1, millisecondsUntil(deadline));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

// Connects `fd` to `address` within the deadline.
bool connectWithin(int fd, const sockaddr* address, socklen_t length, Clock::time_point deadline,
                   std::string* why) {
  for (;;) {
    // The socket is non-blocking, so this returns at once: 0 when connected, or an errno that the
    // lines below sort out.
    if (::connect(fd, address, length) == 0) return true;
    if (errno == EINTR) continue;
    // A Unix listener whose backlog is full takes no connection now: try again shortly.
    if (errno == EAGAIN && millisecondsUntil(deadline) > 0) {
      // A poll on zero descriptors serves as a sleep of at most 10 ms, never past the deadline.
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, std::min(10, millisecondsUntil(deadline)));
      continue;
    }
    break;
  }
  // errno still holds the last connect's result. Only EINPROGRESS means a connection is pending.
  // ENOENT, and EAGAIN once the deadline has passed, get the words that stateOf recognises.
  // Anything else, such as ECONNREFUSED, becomes strerror text and so kNoBus.
  if (errno != EINPROGRESS) {
    *why = errno == ENOENT ? "no socket" : errno == EAGAIN ? "no answer" : std::strerror(errno);
    return false;
  }
  if (!waitFor(fd, POLLOUT, deadline)) {
    *why = "no answer";
    return false;
  }
  // Once the socket is writable, SO_ERROR holds the result of the pending connect; 0 means it
  // succeeded.
  int error = 0;
  socklen_t size = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
  if (error != 0) {
    *why = std::strerror(error);
    return false;
  }
  return true;
}

// Speaks the opening of the authentication on a connected socket: a NUL byte and "AUTH"
// without mechanism, which every D-Bus server answers (REJECTED with its mechanisms).
bool speaksDbus(int fd, Clock::time_point deadline, std::string* why) {
  // sizeof counts the literal's terminating NUL, so sizeof - 1 sends exactly the 7 bytes written.
  // MSG_NOSIGNAL turns a peer that already closed into a failed send instead of SIGPIPE.
  static const char kOpening[] = "\0AUTH\r\n";
  if (::send(fd, kOpening, sizeof kOpening - 1, MSG_NOSIGNAL) != sizeof kOpening - 1) {
    *why = "closed without answer";
    return false;
  }
  std::string reply;
  // Reads until the first CRLF, in chunks of up to 256 bytes, on the same deadline that the
  // connect used.
  while (reply.find("\r\n") == std::string::npos) {
    if (!waitFor(fd, POLLIN, deadline)) {
      *why = "no answer";
      return false;
    }
    char buffer[256];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      *why = "closed without answer";
      return false;
    }
    reply.append(buffer, static_cast<size_t>(got));
  }
  // The first word must stand alone: "REJECTED EXTERNAL\r\n" or "OK\r\n" match, but "OKAY\r\n"
  // does not. Any other reply becomes "not a D-Bus server".
  for (const char* answer : {"REJECTED", "OK", "ERROR"}) {
    const size_t n = std::strlen(answer);
    if (reply.compare(0, n, answer) == 0 &&
        (reply.size() == n || reply[n] == ' ' || reply[n] == '\r')) {
      return true;
    }
  }
  *why = "not a D-Bus server";
  return false;
}

// A connection that failed says whether nothing is there or something is there that
// does not speak: the first is "no bus", the second "silent".
BusState stateOf(const std::string& why) {
  // Works only because these exact strings are the ones the helpers above write. Any other text,
  // strerror messages included, reads as kNoBus.
  return why == "no answer" || why == "closed without answer" || why == "not a D-Bus server"
             ? BusState::kSilent
             : BusState::kNoBus;
}

// An abstract name goes after a leading zero byte, which comes from the value-initialised address,
// and its length counts no terminator. A path counts its terminating NUL: "/run/user/1000/bus" (18
// characters) gives offsetof(sun_path) + 19. A name that does not fit returns with the default
// state kNoBus.
BusProbe tryUnix(const std::string& name, bool abstract, int timeoutMs) {
  BusProbe probe;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t offset = abstract ? 1 : 0;
  if (name.size() + offset >= sizeof address.sun_path) {
    probe.why = "socket path too long";
    return probe;
  }
  std::memcpy(address.sun_path + offset, name.data(), name.size());
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                                  name.size() + (abstract ? 0 : 1));
  FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    probe.why = std::strerror(errno);
    return probe;
  }
  // One deadline covers both the connect and the authentication exchange.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (!connectWithin(fd.get(), reinterpret_cast<const sockaddr*>(&address), length, deadline,
                     &probe.why)) {
    probe.state = stateOf(probe.why);
    return probe;
  }
  ucred credentials{};
  socklen_t size = sizeof credentials;
  // The peer's credentials are read before anything is sent. If getsockopt fails, serverPid stays
  // 0 and serverUid stays -1.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) {
    probe.serverPid = credentials.pid;
    probe.serverUid = static_cast<long>(credentials.uid);
  }
  probe.state =
      speaksDbus(fd.get(), deadline, &probe.why) ? BusState::kAnswers : stateOf(probe.why);
  return probe;
}

// The ownership check happens inside connectOwnSocket; a foreign socket is left before any byte is
// sent. The exchange then gets a fresh deadline of timeoutMs, counted from after connectOwnSocket
// returns.
BusProbe tryOwnSocket(const OwnSocket& own, int timeoutMs, uid_t uid) {
  BusProbe probe;
  int raw = -1;
  PeerCredentials server;
  const Ownership ownership = connectOwnSocket(own, uid, timeoutMs, &raw, &server, &probe.why);
  if (ownership == Ownership::kForeign) {
    probe.state = BusState::kForeign;
    return probe;
  }
  if (ownership == Ownership::kNoSocket) {
    probe.state = stateOf(probe.why);
    return probe;
  }
  FileDescriptor fd(raw);
  probe.serverPid = server.pid;
  probe.serverUid = static_cast<long>(server.uid);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  probe.state =
      speaksDbus(fd.get(), deadline, &probe.why) ? BusState::kAnswers : stateOf(probe.why);
  return probe;
}

// hints leave the family unspecified, so every address getaddrinfo lists is tried in order, all
// under one shared deadline. Unless one answers, the result is that of the last address tried. A
// lookup failure returns kNoBus with the gai_strerror text.
BusProbe tryTcp(const std::string& host, const std::string& port, int timeoutMs) {
  BusProbe probe;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int r = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (r != 0) {
    probe.why = ::gai_strerror(r);
    return probe;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (addrinfo* each = found; each != nullptr; each = each->ai_next) {
    FileDescriptor fd(::socket(each->ai_family, each->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                               each->ai_protocol));
    if (fd.get() < 0) continue;
    if (!connectWithin(fd.get(), each->ai_addr, each->ai_addrlen, deadline, &probe.why)) {
      probe.state = stateOf(probe.why);
      continue;
    }
    probe.state =
        speaksDbus(fd.get(), deadline, &probe.why) ? BusState::kAnswers : stateOf(probe.why);
    if (probe.state == BusState::kAnswers) break;
  }
  ::freeaddrinfo(found);
  return probe;
}

}  // namespace

// The final return covers a value outside the listed enumerators.
const char* busStateName(BusState state) {
  switch (state) {
    case BusState::kAnswers:
      return "answers";
    case BusState::kNoBus:
      return "no bus";
    case BusState::kSilent:
      return "silent";
    case BusState::kInvalid:
      return "invalid";
    case BusState::kForeign:
      return "foreign";
    case BusState::kUntried:
      return "untried";
  }
  return "no bus";
}

// A parse failure gives kInvalid. With an own socket, only that socket is tried and the parsed
// entries are not used. Otherwise, unix and tcp entries are tried in their order and the first
// that answers wins. Other transports are skipped, and if none was tried the result is kUntried
// with no reason.
BusProbe probeBus(const std::string& address, int timeoutMs, const OwnSocket& own, uid_t uid) {
  BusProbe probe;
  std::vector<AddressEntry> entries;
  if (!readBusAddress(address, &entries, &probe.why)) {
    probe.state = BusState::kInvalid;
    return probe;
  }
  if (!own.path.empty()) {
    probe = tryOwnSocket(own, timeoutMs, uid);
    if (probe.state == BusState::kForeign) probe.why = foreignBusText(address, probe.why);
    if (probe.state == BusState::kAnswers) probe.why.clear();
    return probe;
  }
  bool tried = false;
  BusProbe last;
  last.why = "no answer";
  for (const AddressEntry& entry : entries) {
    const auto& keys = entry.keys;
    if (entry.transport == "unix") {
      tried = true;
      const bool abstract = keys.count("abstract") != 0;
      last = tryUnix(abstract ? keys.at("abstract") : keys.at("path"), abstract, timeoutMs);
    } else if (entry.transport == "tcp") {
      tried = true;
      last = tryTcp(keys.at("host"), keys.at("port"), timeoutMs);
    } else {
      continue;
    }
    if (last.state == BusState::kAnswers) {
      last.why.clear();
      return last;
    }
  }
  if (!tried) {
    last.state = BusState::kUntried;
    last.why.clear();
  }
  return last;
}

namespace {

// The folder of the private bus for an XDG_RUNTIME_DIR (empty: none) and TMPDIR.
std::string privateDir(const std::string& runtime, std::string temporary, uid_t uid) {
  // For uid 1000: with XDG_RUNTIME_DIR=/run/user/1000 this gives /run/user/1000/corvelle. Without
  // it and without TMPDIR it gives /tmp/corvelle-1000.
  if (temporary.empty()) temporary = "/tmp";
  return runtime.empty()
             ? join(temporary, "corvelle-" + std::to_string(static_cast<unsigned long>(uid)))
             : join(runtime, "corvelle");
}

}  // namespace

// A given address is returned without any probe. It gets an OwnSocket only when it equals the
// private bus address or XDG_RUNTIME_DIR's "bus" socket, so those two are checked for ownership
// later.
BusChoice chooseBus(const EnvironmentLookup& environment, uid_t uid, const SessionCheck& check) {
  const std::string given = nonEmpty(environment, wire::kAddressVariable);
  const std::string runtime = nonEmpty(environment, "XDG_RUNTIME_DIR");
  if (!given.empty()) {
    // Taken as given. When it is the very address the rule would find by itself (the
    // module and its command hand their choice over here), its socket is checked as then.
    OwnSocket own;
    const BusChoice privateBus = privateBusChoice(environment, uid);
    if (given == privateBus.address) {
      own = privateBus.own;
    } else if (!runtime.empty() && given == unixPathAddress(join(runtime, "bus"))) {
      own = {folderName(runtime), join(runtime, "bus")};
    }
    return {
        given, wire::kAddressVariable, std::string(wire::kAddressVariable) + " is set", own, {}};
  }
  std::string session = nonEmpty(environment, "DBUS_SESSION_BUS_ADDRESS");
  const char* from = "DBUS_SESSION_BUS_ADDRESS";
  OwnSocket sessionOwn;
  // Only the socket the rule derives from XDG_RUNTIME_DIR gets an OwnSocket. An address from
  // DBUS_SESSION_BUS_ADDRESS keeps an empty one and is probed without an ownership check.
  if (session.empty() && !runtime.empty()) {
    sessionOwn = {folderName(runtime), join(runtime, "bus")};
    session = unixPathAddress(sessionOwn.path);
    from = "XDG_RUNTIME_DIR";
  }
  std::string skipped =
      "no session bus (neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set)";
  std::string refused;
  if (!session.empty()) {
    const BusProbe probe = check(session, sessionOwn);
    // kUntried is accepted: a session address whose transports cannot be tried from here is still
    // used rather than replaced.
    if (probe.state == BusState::kAnswers || probe.state == BusState::kUntried) {
      return {session,
              "session bus",
              std::string("the session bus answers (from ") + from + ")",
              sessionOwn,
              {}};
    }
    // Only a foreign session bus fills `refused`. Its why text already holds the foreignBusText
    // wording, so `skipped` leaves it out.
    if (probe.state == BusState::kForeign) refused = probe.why;
    skipped =
        "the session bus at " + session + " (from " + from + ") " +
        (probe.state == BusState::kForeign   ? "is not this user's own"
         : probe.state == BusState::kInvalid ? "is not a usable address"
                                             : "does not answer") +
        (probe.why.empty() || probe.state == BusState::kForeign ? "" : " (" + probe.why + ")");
  }
  // Falls back to the private bus, prefixing the private bus's own reason with why the variable
  // and the session bus were passed over.
  BusChoice choice = privateBusChoice(environment, uid);
  choice.reason =
      std::string("no ") + wire::kAddressVariable + ", and " + skipped + ": " + choice.reason;
  choice.refused = refused;
  return choice;
}

// Computes the address only; nothing is connected to or checked here.
BusChoice privateBusChoice(const EnvironmentLookup& environment, uid_t uid) {
  const std::string dir =
      privateDir(nonEmpty(environment, "XDG_RUNTIME_DIR"), nonEmpty(environment, "TMPDIR"), uid);
  const std::string socket = join(dir, "bus");
  return {unixPathAddress(socket),
          "private bus",
          "the per-user private bus of `corvelle start`, in " + dir,
          {dir, socket},
          {}};
}

// Reads the real environment through getenv, and probes the session bus as the calling user within
// kSessionProbeMs.
BusChoice chooseBusForProcess() {
  const uid_t uid = ::getuid();
  return chooseBus([](const char* name) { return std::getenv(name); }, uid,
                   [uid](const std::string& address, const OwnSocket& own) {
                     return probeBus(address, kSessionProbeMs, own, uid);
                   });
}

// Tries three candidate folders in order, each probed with the ownership check and `timeoutMs`.
// The socket already chosen is skipped. The first that answers yields the hint; for uid 1000 the
// first candidate is /run/user/1000/corvelle/bus.
std::string otherPrivateBusHint(const EnvironmentLookup& environment, uid_t uid,
                                const std::string& chosenSocket, int timeoutMs) {
  const std::string id = std::to_string(static_cast<unsigned long>(uid));
  const std::string temporary = nonEmpty(environment, "TMPDIR");
  // Where another shell of the same user would put it: the usual XDG_RUNTIME_DIR, this
  // TMPDIR without an XDG_RUNTIME_DIR, and /tmp.
  const struct {
    std::string dir;
    std::string setting;
  } places[] = {
      {join("/run/user/" + id, "corvelle"), "XDG_RUNTIME_DIR=/run/user/" + id},
      {privateDir("", temporary, uid), "XDG_RUNTIME_DIR unset"},
      {privateDir("", "/tmp", uid), "XDG_RUNTIME_DIR and TMPDIR unset"},
  };
  for (const auto& place : places) {
    const OwnSocket own{place.dir, join(place.dir, "bus")};
    if (own.path == chosenSocket) continue;
    const std::string address = unixPathAddress(own.path);
    if (probeBus(address, timeoutMs, own, uid).state != BusState::kAnswers) continue;
    return "a private bus of this user runs at " + own.path + " (where " + place.setting +
           " puts it); to use it, pass --bus " + address + " (or the address option), or set " +
           wire::kAddressVariable + "=" + address + " (or " + place.setting + ")";
  }
  return "";
}

}  // namespace ostrel_dbus
