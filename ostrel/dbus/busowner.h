// Whether a bus that the bus rule picks by itself (the per-user private bus, the session
// bus at $XDG_RUNTIME_DIR/bus) is this user's own, and the folder of the private bus.
//
// Such a bus is used only when its folder is a real directory (not a link) owned by the
// user with mode 0700, its socket is a socket owned by the user, and the server at the
// other end of the connection runs as the user (SO_PEERCRED), checked before anything is
// sent on it. An address the user names is taken as given and never checked here.
//
// Stateless functions, safe from any thread; FolderLock is owned by whoever holds it.
#ifndef OSTREL_DBUS_BUSOWNER_H
#define OSTREL_DBUS_BUSOWNER_H

#include <sys/types.h>

#include <string>

namespace ostrel_dbus {

// The folder and the socket that must be the user's own.
struct OwnSocket {
  std::string dir;
  std::string path;
};

// The process at the other end of a connected Unix socket.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
};

// What a check found: the bus is the user's own; there is no socket (nothing runs
// there, not a refusal); or the folder, the socket or the server is not the user's.
enum class Ownership { kOwn, kNoSocket, kForeign };

// Empty when `dir` is a real directory owned by `uid` with no access for others, in a
// folder of `uid` or root that others cannot write in unless it is sticky (as /tmp), else
// what is wrong, in words. With `entries`, also every entry in it must belong to `uid`.
std::string checkOwnFolder(const std::string& dir, uid_t uid, bool entries);

// Connects to the socket of `own` after checking its folder and the socket file, then
// checks the server's uid. kOwn: `*fd` is the connected, non-blocking socket (the
// caller closes it) and `*server` the server's credentials. Otherwise `*why` says why.
// Gives up at `timeoutMs` (kNoSocket, "no answer") when the server does not accept.
Ownership connectOwnSocket(const OwnSocket& own, uid_t uid, int timeoutMs, int* fd,
                           PeerCredentials* server, std::string* why);

// The words of every refusal of a bus that is not the user's own: what is wrong and
// what to do.
std::string foreignBusText(const std::string& address, const std::string& detail);

// Writes "ostrel: <text>" on standard error, once for as long as the text stays the same
// (the library tries again and again while it waits for its bus). Thread-safe.
void reportForeignBus(const std::string& text);

// Makes the folder of the private bus when it is missing (its parents as usual, itself
// with mode 0700), then checks it and its entries. Empty when it can be used, else why;
// `*foreign` tells whether it is someone else's (else it could not be made).
std::string prepareOwnFolder(const std::string& dir, uid_t uid, bool* foreign);

// Opens `name` in `dir` without following a link and checks that it is a regular file of
// `uid`: the descriptor (O_CLOEXEC) or -1 with `*why`. `create`: made (mode 0600) when
// missing; `exclusive`: only made, never opened when present.
int openOwnFile(const std::string& dir, const std::string& name, int flags, uid_t uid,
                std::string* why);

// An exclusive flock on the file "lock" in a checked folder, held until destroyed.
class FolderLock {
 public:
  // Waits for the lock at most `timeoutMs`; valid() tells whether it was taken, why()
  // why not.
  FolderLock(const std::string& dir, uid_t uid, int timeoutMs);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  bool valid() const { return fd_ >= 0; }
  const std::string& why() const { return why_; }
  void release();

 private:
  int fd_ = -1;
  std::string why_;
};

}  // namespace ostrel_dbus

#endif  // OSTREL_DBUS_BUSOWNER_H
