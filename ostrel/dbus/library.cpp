#include "library.h"

#include "busrule.h"
#include "ostrel_dbus/wire.h"

namespace ostrel_dbus {
namespace {

// How long GetInstance waits for a listing. A listing does not wait for participants that
// stopped answering (ParticipantList::kRoundPatienceUsec), so this is reached only when
// the daemon itself does not answer; the instance is then handed out not ready, and
// becomes ready when the listing completes.
constexpr uint64_t kFirstListingWaitUsec = BusConnection::kCallTimeoutUsec;

}  // namespace

Library& Library::get() {
  static Library* library = new Library;
  return *library;
}

BusChoice Library::busChoice() {
  return chooseBusForProcess();
}

api5::OstrelMessageErrorCode Library::setConfig(const char* appId, const char* appVersion) {
  const std::string id = appId != nullptr ? appId : "";
  const std::string version = appVersion != nullptr ? appVersion : "";
  // Both texts travel as D-Bus strings in every message.
  if (id.empty() || !wire::isValidUtf8(id) || !wire::isValidUtf8(version)) {
    return api5::OSTREL_ERROR_INVALID_ARGUMENT;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // A running instance keeps the texts it was opened with; these apply to the next one.
  appId_ = id;
  appVersion_ = version;
  configured_ = true;
  return api5::OSTREL_OK;
}

api5::OstrelMessageErrorCode Library::getInstance(api5::IOstrelMessageDispatcher** instance) {
  if (instance == nullptr) return api5::OSTREL_ERROR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> lock(mutex_);
  if (instance_) {
    // A new holder gets a list as fresh as the first holder did: a round made now, whose
    // result answers the holder's first RefreshEndPoints at once.
    instance_->listFor(kFirstListingWaitUsec);
    ++references_;
    *instance = instance_.get();
    return api5::OSTREL_OK;
  }
  if (!configured_) return api5::OSTREL_ERROR_NOT_CONFIGURED;
  const BusChoice choice = busChoice();
  if (choice.address.empty()) return api5::OSTREL_ERROR_NOT_CONNECTED;
  // The session bus passed over as another user's is said (once while it stays so); the private bus
  // chosen instead is checked again when it is connected to.
  if (!choice.refused.empty()) reportForeignBus(choice.refused);
  std::shared_ptr<BusDispatcher> opened;
  const api5::OstrelMessageErrorCode code =
      BusDispatcher::open(Settings{appId_, appVersion_, choice.address, choice.own}, &opened);
  if (code != api5::OSTREL_OK) return code;
  opened->start();
  // Handed out ready, with its list complete: its holder need not wait for it.
  opened->waitUntilSettled(kFirstListingWaitUsec);
  instance_ = std::move(opened);
  references_ = 1;
  *instance = instance_.get();
  return api5::OSTREL_OK;
}

void Library::releaseInstance() {
  std::shared_ptr<BusDispatcher> ending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (references_ == 0 || --references_ > 0) return;
    ending = std::move(instance_);
  }
  // `ending` keeps the dispatcher alive until its thread has been joined.
  ending->shutdown();
}

}  // namespace ostrel_dbus

namespace quorlen {
namespace ostrel {
namespace api5 {

OstrelMessageErrorCode IOstrelMessageDispatcher::SetConfig(const char* appId,
                                                           const char* appVersion) {
  return ostrel_dbus::Library::get().setConfig(appId, appVersion);
}

OstrelMessageErrorCode IOstrelMessageDispatcher::GetInstance(IOstrelMessageDispatcher** instance) {
  return ostrel_dbus::Library::get().getInstance(instance);
}

void IOstrelMessageDispatcher::ReleaseInstance() {
  ostrel_dbus::Library::get().releaseInstance();
}

}  // namespace api5
}  // namespace ostrel
}  // namespace quorlen
