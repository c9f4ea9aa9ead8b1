// OstrelAdapter: the script class of the module, its bridge to the messaging library and
// its cache of the endpoints on the bus.
//
// Threads: the script thread of the adapter's environment runs construction (with the
// start-up in initSelf), the script methods and destruction. The messaging library's
// thread runs Receive (with the answers it sends at once) and the endpoint refresh
// callback, possibly while the script thread runs a method; the answer thread of
// answers_ sends the answers that had to wait for their sender's budget.
//
// Locks: the process-wide `cacheMutex` guards endPointCache_, selfEndPoint_ and
// cacheRebuilds_ of every adapter; `detailsMutex_` guards serverDetails_. Neither is held across a
// call into the messaging library or into script: values are copied out under the lock and used
// after it is released. cacheStale_ and serviceStarted_ are atomic. ostrel_ is written only on the
// script thread, at start-up and at shutdown, while no library thread and no answer thread can
// reach the adapter. closed_, listening_, refed_, pinned_, ownsCallback_ and hold_ belong to the
// script thread.
//
// Lifetime as a handle: while the adapter has a started service (setServerDetails(true)
// until setServerDetails(false)) or owns its environment's getServicePort callback, it
// holds a strong reference to its script object, so that the collector does not take it
// off the bus; the started service also keeps the event loop alive unless unref() was
// called (the callback's handle does the same for the callback). close() ends all of it.
//
// Ownership: script owns the adapter through its script object. The adapter owns its
// texts, its cache and its own endpoint by value. It holds one count on the library's
// dispatcher instance (given back at shutdown or close()) and never owns the
// process-wide service port listener; it owns its answer scheduler (whose thread it stops
// before it gives the dispatcher back) and its loop hold.
#ifndef CORVELLE_OSTRELADAPTER_H
#define CORVELLE_OSTRELADAPTER_H

#include <napi.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "answerlimiter.h"
#include "answerscheduler.h"
#include "loophold.h"
#include "ostrel/OstrelMessage5.h"
#include "senderratelimit.h"
#include "serviceportlistener.h"

namespace corvelle {

namespace api5 = quorlen::ostrel::api5;

// Message types of the developer-tools protocol and the service's application id.
extern const char* const kHostReadyType;
extern const char* const kServerReadyType;
extern const char* const kServerTerminatedType;
extern const char* const kClientConnectedType;
extern const char* const kServerInfoType;
extern const char* const kServiceAppId;
// Most endpoints the cache learns from incoming messages between two refreshes.
constexpr size_t kEndPointCacheLimit = 200;

class OstrelAdapter : public Napi::ObjectWrap<OstrelAdapter>,
                      public api5::IOstrelMessageListener,
                      private AnswerSink,
                      private ServicePortOwner {
 public:
  static Napi::Object Init(Napi::Env env, Napi::Object exports);

  explicit OstrelAdapter(const Napi::CallbackInfo& info);
  // How many adapters of the process hold a count on the library's dispatcher; while one
  // does, a new adapter joins the bus that dispatcher is on. Any thread.
  static int libraryHolders();
  ~OstrelAdapter() override;

  OstrelAdapter(const OstrelAdapter&) = delete;
  OstrelAdapter& operator=(const OstrelAdapter&) = delete;

  // Messaging library thread.
  void Receive(const api5::OstrelMessage& message) override;

 private:
  // The fuzz harness (fuzz/adapter/) reads the cache and the stale flag to check them
  // against its model of the cache rules.
  friend struct OstrelAdapterProbe;

  // Script methods.
  Napi::Value getAppsList(const Napi::CallbackInfo& info);
  Napi::Value setServerDetails(const Napi::CallbackInfo& info);
  Napi::Value getServicePort(const Napi::CallbackInfo& info);
  Napi::Value disconnect(const Napi::CallbackInfo& info);
  Napi::Value close(const Napi::CallbackInfo& info);
  Napi::Value ref(const Napi::CallbackInfo& info);
  Napi::Value unref(const Napi::CallbackInfo& info);
  Napi::Value identity(const Napi::CallbackInfo& info);
  // Throws the coded error of a closed adapter.
  void checkOpen(Napi::Env env) const;
  // Runs a script method so that no C++ exception escapes into the host.
  template <Napi::Value (OstrelAdapter::*Method)(const Napi::CallbackInfo&)>
  Napi::Value entry(const Napi::CallbackInfo& info);

  // Start-up and shutdown of the bridge.
  void initSelf();
  // Removes the adapter from the dispatcher and gives the dispatcher back. Idempotent.
  void shutdownBridge();
  static void envCleanup(void* env);
  // Warns once per process when the bus knows this adapter by another identity than the
  // one it was made with (the process's connection was opened by another adapter).
  void warnOfSharedIdentity(Napi::Env env);
  // Brings the strong reference and the loop hold in line with the adapter's state.
  void updateHold();
  // ServicePortOwner: the callback this adapter set was replaced or stopped.
  void servicePortReleased() override;
  // Reads string argument `index` as a text without zero bytes; `name` is its name in the
  // TypeError otherwise.
  static std::string textArgument(const Napi::CallbackInfo& info, size_t index, const char* name);

  // Outgoing and incoming messages.
  void sendSuiteMessage(const std::string& messageType, const std::string& payload,
                        const std::string& appId, const std::string& appVersion);
  // The same to `destinations` (everybody when there are none).
  void sendSuiteMessageTo(const std::string& messageType, const std::string& payload,
                          const std::vector<api5::EndPoint>& destinations);
  // Takes the texts by value: a delivered message keeps them without another copy.
  // `sender` is the endpoint id of the message's source.
  void handleKnownMessage(std::string type, std::string appId, std::string appVersion,
                          std::string payload, const std::string& sender);
  // Another participant announced that its service ended.
  void handleServiceEnded(const std::string& sender);
  // Answers `sender` with `answer` now or once its budget allows (logged when it has to
  // wait or cannot be answered).
  void answerWithinBudget(const std::string& sender, Answer answer);
  std::string serverDetails();
  // AnswerSink: an answer of kind `answer.kind` (see AnswerKind in the source) measured
  // and sent; any thread. Nothing is sent once the service has stopped.
  size_t answerCost(const Answer& answer) override;
  bool sendAnswer(Answer& answer) override;
  // The destinations of the next part of `answer` (see AnswerSink), and whether it is the
  // last part.
  std::vector<api5::EndPoint> answerPart(const Answer& answer, bool* last);
  // Most payload bytes that server details may have to fit in one bus message.
  size_t maxServerDetailsBytes();

  // Endpoint cache.
  static void endPointsRefreshedCallback(void* context);
  void refreshEndPointsOstrelWillCallback();
  // Swaps in a cache built from `endPoints` unless a rebuild newer than `seen` (a count
  // of cacheRebuilds_) already did. Any thread.
  void rebuildCache(const api5::EndPoint& self, const std::vector<api5::EndPoint>& endPoints,
                    const uint64_t* seen);
  uint64_t cacheRebuilds();
  bool insertIfNotAlreadyCached(const api5::EndPoint& endPoint);
  std::vector<api5::EndPoint> selectDestinations(const std::string& appId,
                                                 const std::string& appVersion);
  void requestEndPointsRefresh();
  std::vector<api5::EndPoint> currentEndPoints();
  api5::EndPoint selfEndPoint();

  std::string configArg1_;
  std::string configArg2_;
  std::string targetAppId_;
  std::mutex detailsMutex_;
  std::string serverDetails_;  // guarded by detailsMutex_
  // True from setServerDetails(true, ...) until setServerDetails(false, ...) or close():
  // only then does this adapter answer as the service.
  std::atomic<bool> serviceStarted_{false};
  api5::IOstrelMessageDispatcher* ostrel_ = nullptr;
  std::atomic<bool> cacheStale_{false};
  std::multimap<std::string, api5::EndPoint> endPointCache_;  // guarded by cacheMutex
  api5::EndPoint selfEndPoint_;                               // guarded by cacheMutex
  uint64_t cacheRebuilds_ = 0;                                // guarded by cacheMutex

  // Server information answered per sender (see AnswerLimiter).
  AnswerLimiter serverInfoAnswers_;
  // Answers of every kind per sender and second (see SenderRateLimit).
  SenderRateLimit answerRate_;
  // When each answer goes (see AnswerScheduler); its thread is stopped by shutdownBridge.
  AnswerScheduler answers_;

  bool closed_ = false;
  // Registered as listener by setServerDetails or getServicePort, until disconnect.
  bool listening_ = false;
  bool refed_ = true;
  // Holds the strong reference to the script object (Ref()).
  bool pinned_ = false;
  // This adapter set its environment's current getServicePort callback.
  bool ownsCallback_ = false;
  LoopHold hold_;

  napi_env env_ = nullptr;
  bool installedLogger_ = false;
};

}  // namespace corvelle

#endif  // CORVELLE_OSTRELADAPTER_H
