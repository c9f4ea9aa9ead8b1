/*
 * Implements the checks that decide whether a bus found without a user-given address belongs to
 * this user, and the handling of the private bus folder. checkOwnFolder uses lstat to check the
 * folder itself (not a link, owned by the user, no group or other bits), then its parent, and
 * optionally every entry. connectOwnSocket runs that folder check and then checks the socket file.
 * It connects with short retries until a deadline, and keeps the descriptor only if SO_PEERCRED
 * shows the same uid. prepareOwnFolder, openOwnFile and FolderLock build on the same checks, and
 * reportForeignBus drops repeated messages by remembering the last text.
 */
#include "busowner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace ostrel_dbus {
namespace {

using Clock = std::chrono::steady_clock;

std::string octalMode(mode_t mode) {
  char text[8];
  // The mask keeps the permission bits plus setuid, setgid and sticky, and drops the file type.
  // For example, a directory with st_mode 040755 gives "0755".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string uidText(uid_t uid) {
  return "uid " + std::to_string(static_cast<unsigned long>(uid));
}

// Closes the directory stream when it goes out of scope.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Returns a description of the first entry whose owner is not `uid`, or empty when every entry
// matches. AT_SYMLINK_NOFOLLOW makes a link's own owner count, not its target's. Entries that fail
// fstatat, such as ones removed meanwhile, are skipped.
std::string foreignEntry(const std::string& dir, uid_t uid) {
  std::unique_ptr<DIR, DirCloser> stream(::opendir(dir.c_str()));
  if (!stream) return dir + " cannot be read (" + std::strerror(errno) + ")";
  while (const dirent* entry = ::readdir(stream.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(::dirfd(stream.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (info.st_uid != uid) {
      return dir + " holds " + name + ", which belongs to " + uidText(info.st_uid);
    }
  }
  return "";
}

int millisecondsUntil(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A deadline already passed gives 0, never a negative poll or sleep value.
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

std::string checkOwnFolder(const std::string& dir, uid_t uid, bool entries) {
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0)
    return dir + " cannot be read (" + std::strerror(errno) + ")";
  if (S_ISLNK(info.st_mode)) return dir + " is a symbolic link, not a folder";
  if (!S_ISDIR(info.st_mode)) return dir + " is not a folder";
  if (info.st_uid != uid) {
    return dir + " belongs to " + uidText(info.st_uid) + ", not to this user (" + uidText(uid) +
           ")";
  }
  // Any group or other bit fails, so 0750 and 0701 are both refused.
  if ((info.st_mode & 077) != 0) {
    return dir + " is open to other users (mode " + octalMode(info.st_mode) + ", not 0700)";
  }
  // Whoever may rename entries of the folder around it could put another folder in its
  // place: that folder must be the user's or root's, and closed to others' writes unless
  // it is sticky (as /tmp is).
  const size_t slash = dir.find_last_of('/', dir.size() > 1 ? dir.size() - 2 : 0);
  // The search starts before the last character, so a trailing slash is ignored. "/a/b/" gives
  // "/a", while "/tmp" and "relative" give "/".
  const std::string parent = slash == std::string::npos || slash == 0 ? "/" : dir.substr(0, slash);
  struct stat around {};
  if (::stat(parent.c_str(), &around) == 0) {
    if (around.st_uid != uid && around.st_uid != 0) {
      return dir + " is in " + parent + ", which belongs to " + uidText(around.st_uid);
    }
    // A parent writable by group or others passes only when its sticky bit stops them renaming
    // entries they do not own.
    if ((around.st_mode & 022) != 0 && (around.st_mode & S_ISVTX) == 0) {
      return dir + " is in " + parent + ", which others may write in (mode " +
             octalMode(around.st_mode) + ", not sticky)";
    }
  }
  return entries ? foreignEntry(dir, uid) : "";
}

Ownership connectOwnSocket(const OwnSocket& own, uid_t uid, int timeoutMs, int* fd,
                           PeerCredentials* server, std::string* why) {
  *fd = -1;
  struct stat dirInfo {};
  // Only a missing path counts as no socket here. Any other lstat error falls through to
  // checkOwnFolder, which reports it as kForeign.
  if (::lstat(own.dir.c_str(), &dirInfo) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    // No folder: nothing runs there (yet).
    *why = "no socket";
    return Ownership::kNoSocket;
  }
  const std::string folder = checkOwnFolder(own.dir, uid, false);
  if (!folder.empty()) {
    *why = folder;
    return Ownership::kForeign;
  }
  struct stat info {};
  if (::lstat(own.path.c_str(), &info) != 0) {
    *why = errno == ENOENT ? "no socket" : std::strerror(errno);
    return Ownership::kNoSocket;
  }
  // The owner is checked before the type: another user's file of any type is kForeign, while the
  // user's own non-socket is only kNoSocket.
  if (info.st_uid != uid) {
    *why = (S_ISSOCK(info.st_mode) ? "the socket " : "") + own.path + " belongs to " +
           uidText(info.st_uid);
    return Ownership::kForeign;
  }
  if (!S_ISSOCK(info.st_mode)) {
    // The user's own leftover (a crashed run's file): no bus there.
    *why = "no socket (" + own.path + " is not a socket)";
    return Ownership::kNoSocket;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address is zero-filled and memcpy copies no terminator, so the path must be shorter than
  // sun_path to stay NUL-terminated.
  if (own.path.size() >= sizeof address.sun_path) {
    *why = "socket path too long";
    return Ownership::kNoSocket;
  }
  std::memcpy(address.sun_path, own.path.data(), own.path.size());
  // Non-blocking, so a listener with a full backlog makes connect fail with EAGAIN instead of
  // blocking past the deadline.
  const int socketFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (socketFd < 0) {
    *why = std::strerror(errno);
    return Ownership::kNoSocket;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (::connect(socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
      break;
    const int error = errno;
    // A listener whose backlog is full takes no connection now: try again shortly.
    if ((error == EAGAIN || error == EINTR) && Clock::now() < deadline) {
      // Sleeps between 1 and 10 ms. With 4 ms left it sleeps 5, so the next check sees the
      // deadline passed instead of spinning with zero sleeps.
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::min(10, millisecondsUntil(deadline) + 1)));
      continue;
    }
    ::close(socketFd);
    *why = error == ENOENT ? "no socket" : error == EAGAIN ? "no answer" : std::strerror(error);
    return Ownership::kNoSocket;
  }
  ucred credentials{};
  socklen_t size = sizeof credentials;
  // SO_PEERCRED gives the server's credentials as of connect, before anything has been written on
  // the socket.
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    *why = std::string("the server's user cannot be read (") + std::strerror(errno) + ")";
    ::close(socketFd);
    return Ownership::kForeign;
  }
  if (credentials.uid != uid) {
    *why = "the server at " + own.path + " runs as " + uidText(credentials.uid) + " (pid " +
           std::to_string(credentials.pid) + ")";
    ::close(socketFd);
    return Ownership::kForeign;
  }
  // The descriptor is handed out only on this path; every refusal above closes it first.
  server->pid = credentials.pid;
  server->uid = credentials.uid;
  *fd = socketFd;
  return Ownership::kOwn;
}

std::string foreignBusText(const std::string& address, const std::string& detail) {
  return "refused the bus at " + address + ": it is not this user's own (" + detail +
         "); remove what is there if you did not make it, or name the bus to use (--bus " +
         "<address>, the address option, or OSTREL_BUS_ADDRESS)";
}

void reportForeignBus(const std::string& text) {
  // These statics are shared by all callers; the mutex makes the compare and the update one step.
  static std::mutex mutex;
  static std::string last;
  std::lock_guard<std::mutex> lock(mutex);
  if (text == last) return;
  last = text;
  std::fprintf(stderr, "ostrel: %s\n", text.c_str());
}

std::string prepareOwnFolder(const std::string& dir, uid_t uid, bool* foreign) {
  *foreign = false;
  // The parents as any program makes them; the folder itself closed to others from the
  // start. An existing one is only checked, never opened up or taken over.
  for (size_t slash = dir.find('/', 1); slash != std::string::npos;
       slash = dir.find('/', slash + 1)) {
    ::mkdir(dir.substr(0, slash).c_str(), 0777);
  }
  // Failures in making the parents are ignored, since any real problem shows up here. EEXIST is
  // accepted, and the existing folder is then judged by the check below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return "cannot make " + dir + " (" + std::strerror(errno) + ")";
  }
  const std::string why = checkOwnFolder(dir, uid, true);
  *foreign = !why.empty();
  return why;
}

int openOwnFile(const std::string& dir, const std::string& name, int flags, uid_t uid,
                std::string* why) {
  const std::string path = dir + "/" + name;
  // O_NOFOLLOW makes a link in the last component fail with ELOOP. Mode 0600 applies only when
  // O_CREAT actually creates the file.
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = errno == ELOOP ? path + " is a symbolic link"
                          : "cannot open " + path + " (" + std::strerror(errno) + ")";
    return -1;
  }
  struct stat info {};
  // fstat on the opened descriptor checks the very file that was opened, not whatever the path
  // names afterwards.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != uid) {
    *why = path + " is not a file of this user";
    ::close(fd);
    return -1;
  }
  return fd;
}

FolderLock::FolderLock(const std::string& dir, uid_t uid, int timeoutMs) {
  // On failure `why_` is filled and `fd_` stays -1, so valid() reports false.
  const int fd = openOwnFile(dir, "lock", O_RDWR | O_CREAT, uid, &why_);
  if (fd < 0) return;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // A non-blocking attempt is retried every 20 ms, so the wait is bounded by `timeoutMs` instead
    // of blocking in flock.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_ = fd;
      return;
    }
    // EWOULDBLOCK and EINTR retry until the deadline; any other error gives up at once with its
    // errno text.
    if ((errno != EWOULDBLOCK && errno != EINTR) || Clock::now() >= deadline) {
      why_ = "the lock " + dir + "/lock is held by another process (" +
             (errno == EWOULDBLOCK ? std::string("still after ") + std::to_string(timeoutMs) + " ms"
                                   : std::string(std::strerror(errno))) +
             ")";
      ::close(fd);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

FolderLock::~FolderLock() {
  release();
}

void FolderLock::release() {
  // Can be called more than once. Closing the descriptor drops the flock, and the destructor calls
  // this too.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace ostrel_dbus
