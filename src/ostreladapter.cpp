#include "ostreladapter.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>

#include "cachemutex.h"
#include "librarytext.h"
#include "platformpause.h"
#include "serviceportlistener.h"
#include "teststreamlogger.h"

namespace corvelle {

const char* const kHostReadyType = "zem.devtools.host.ready";
const char* const kServerReadyType = "zem.devtools.server.ready";
const char* const kServerTerminatedType = "zem.devtools.server.terminated";
const char* const kClientConnectedType = "zem.devtools.cli.client.connected";
const char* const kServerInfoType = "zem.devtools.server.info";
const char* const kServiceAppId = "QOVR";

namespace {

const char kLogCategory[] = "ostreladapter";

// Incoming types the adapter acts on, in the order they are looked for.
const char* const kHandledMessageTypes[] = {kHostReadyType, kClientConnectedType, kServerInfoType};

const char kDestinationUnreachable[] = "DestinationUnreachable";

// Start-up limits.
constexpr int kGetInstanceAttempts = 100;
constexpr api5::OstrelMessageErrorCode kTryAgainLater = 4;
constexpr unsigned kGetInstancePauseMs = 6000;
constexpr int kWaitPauses = 20;
constexpr unsigned kWaitPauseMs = 50;

// Server information from one sender is answered again only after this much quiet from
// it (see AnswerLimiter); the table of recent senders holds at most this many.
constexpr std::chrono::milliseconds kServerInfoQuietPeriod{1000};
constexpr size_t kServerInfoSenders = 1024;

// Announcements and requests answered per sender: a burst of this many, then this many
// a second (see SenderRateLimit); the table holds as many senders as the shipped bus
// allows connections.
constexpr double kAnswersPerSecond = 5;
constexpr double kAnswerBurst = 10;
constexpr size_t kAnswerSenders = 4096;
// ... and bytes times destinations: a burst of 256 KiB, then 256 KiB a second per sender. An
// answer to many destinations goes in parts of at most the burst (see answerPart); a
// part larger than it (one destination, large details) goes when the budget is full.
constexpr double kAnswerBytesPerSecond = 256 << 10;
constexpr double kAnswerByteBurst = 256 << 10;

// The code of the error that a method of a closed adapter throws.
const char kClosedCode[] = "ERR_CORVELLE_CLOSED";
// The code of the warning about an adapter that is on the bus under another identity.
const char kIdentityWarningCode[] = "CORVELLE_SHARED_IDENTITY";

// What the adapter answers; each sender has at most one pending answer of each kind.
enum AnswerKind : int {
  kHostAnswer,        // to a host announcement: server ready
  kClientAnswer,      // to a client request: server information
  kServerInfoAnswer,  // to server information, without a callback: server information
  kAnnouncement,      // to another service's end: server ready, to everybody
};

const char* answerType(int kind) {
  return kind == kHostAnswer || kind == kAnnouncement ? kServerReadyType : kServerInfoType;
}

struct HostApp {
  std::string shortCode;
  std::string displayName;
};

// The host applications that getAppsList reports, by application id.
const std::unordered_map<std::string, HostApp>& knownHostApps() {
  static const auto* apps = new std::unordered_map<std::string, HostApp>{
      {"RSTN", {"RS", "Quorlen Rasterine"}}, {"WRLM", {"WL", "Quorlen WL"}},
      {"VCTR", {"VC", "Quorlen Vectrine"}},  {"FOLM", {"FO", "Quorlen Folium"}},
      {"ZEMD", {"ZEMD", "ZEM Demo App"}},
  };
  return *apps;
}

// The bus type prefix of every outgoing message; built once, safely across threads.
const std::string& busTypePrefix() {
  static const std::string* prefix = new std::string("ostrel.SuiteMessage.");
  return *prefix;
}

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// Live adapters by environment, so that an ending environment can stop their bridges
// before its finalisers run. Touched only on script threads.
std::mutex registryMutex;
std::multimap<napi_env, OstrelAdapter*>& adapterRegistry() {
  static auto* registry = new std::multimap<napi_env, OstrelAdapter*>;
  return *registry;
}

// Environments whose cleanup hook is registered (one hook per environment).
std::set<napi_env>& hookedEnvironments() {
  static auto* environments = new std::set<napi_env>;
  return *environments;
}

// Logs an exception that reached an entry point the host calls, where it must not escape.
void logEscaped(const char* where) {
  try {
    throw;
  } catch (const std::exception& e) {
    CORVELLE_LOG(LOG_INFO, kLogCategory, where, "EXCEPTION in " << where << ": " << e.what());
  } catch (...) {
    CORVELLE_LOG(LOG_INFO, kLogCategory, where, "EXCEPTION in " << where);
  }
}

void unregisterAdapter(napi_env env, OstrelAdapter* adapter) {
  std::lock_guard<std::mutex> lock(registryMutex);
  auto range = adapterRegistry().equal_range(env);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == adapter) {
      adapterRegistry().erase(it);
      return;
    }
  }
}

// Adapters holding a count on the dispatcher, across every environment.
std::atomic<int> dispatcherHolders{0};

}  // namespace

int OstrelAdapter::libraryHolders() {
  return dispatcherHolders.load();
}

// ---------------------------------------------------------------------------------------
// Module entry and construction

Napi::Object OstrelAdapter::Init(Napi::Env env, Napi::Object exports) {
  Napi::Function cls = DefineClass(
      env, "OstrelAdapter",
      {
          InstanceMethod("getAppsList", &OstrelAdapter::entry<&OstrelAdapter::getAppsList>),
          InstanceMethod("setServerDetails",
                         &OstrelAdapter::entry<&OstrelAdapter::setServerDetails>),
          InstanceMethod("getServicePort", &OstrelAdapter::entry<&OstrelAdapter::getServicePort>),
          InstanceMethod("disconnect", &OstrelAdapter::entry<&OstrelAdapter::disconnect>),
          InstanceMethod("close", &OstrelAdapter::entry<&OstrelAdapter::close>),
          InstanceMethod("ref", &OstrelAdapter::entry<&OstrelAdapter::ref>),
          InstanceMethod("unref", &OstrelAdapter::entry<&OstrelAdapter::unref>),
          InstanceAccessor("identity", &OstrelAdapter::entry<&OstrelAdapter::identity>, nullptr,
                           napi_enumerable),
          StaticValue("MAX_MESSAGE_BYTES",
                      Napi::Number::New(env, double(api5::OSTREL_MAX_CONTENT_BYTES)),
                      napi_enumerable),
      });
  // The class function lives as long as its environment; a repeated initialisation in
  // the same environment replaces the reference it held.
  if (auto* constructor = env.GetInstanceData<Napi::FunctionReference>()) {
    *constructor = Napi::Persistent(cls);
  } else {
    env.SetInstanceData(new Napi::FunctionReference(Napi::Persistent(cls)));
  }
  cacheMutex();
  bool firstInEnv;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    firstInEnv = hookedEnvironments().insert(env).second;
  }
  if (firstInEnv) {
    const napi_status status = napi_add_env_cleanup_hook(env, &OstrelAdapter::envCleanup, env);
    if (status != napi_ok) throw Napi::Error::New(env);
  }
  exports.Set("OstrelAdapter", cls);
  return exports;
}

OstrelAdapter::OstrelAdapter(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<OstrelAdapter>(info),
      serverInfoAnswers_(kServerInfoQuietPeriod, kServerInfoSenders),
      answerRate_(kAnswersPerSecond, kAnswerBurst, kAnswerBytesPerSecond, kAnswerByteBurst,
                  kAnswerSenders),
      answers_(*this, answerRate_),
      hold_(info.Env()),
      env_(info.Env()) {
  try {
    if (info.Length() < 2) {
      throw Napi::TypeError::New(info.Env(), "Wrong number of arguments");
    }
    configArg1_ = textArgument(info, 0, "appId");
    configArg2_ = textArgument(info, 1, "appVersion");
    // An explicit undefined is the same as leaving the target out.
    targetAppId_ = info.Length() >= 3 && !info[2].IsUndefined()
                       ? textArgument(info, 2, "targetAppId")
                       : std::string();

    moduleStreamLogger().setLevel(LOG_INFO);
    setCurrentLogger(&moduleStreamLogger());
    installedLogger_ = true;

    {
      std::lock_guard<std::mutex> lock(registryMutex);
      adapterRegistry().emplace(env_, this);
    }
    initSelf();
    warnOfSharedIdentity(info.Env());
  } catch (const Napi::Error&) {
    // Reaches script as the constructor's exception (or, in an ending environment, is
    // dropped by the host's wrapper instead of ending the process).
    throw;
  } catch (...) {
    // Anything else (an allocation that failed, say) must not escape into the host: the
    // adapter stays off the bus, and its destructor undoes what was done.
    logEscaped("OstrelAdapter::OstrelAdapter");
  }
}

// The library takes texts up to their first zero byte: a text with one inside would
// silently become another text (a target that never matches, another application id, a
// payload cut short for every host and client), so it is refused rather than cut.
std::string OstrelAdapter::textArgument(const Napi::CallbackInfo& info, size_t index,
                                        const char* name) {
  std::string text = info[index].As<Napi::String>().Utf8Value();
  if (text.find('\0') != std::string::npos) {
    throw Napi::TypeError::New(
        info.Env(), std::string("Expected ") + name + " to be a string without zero bytes");
  }
  return text;
}

OstrelAdapter::~OstrelAdapter() {
  try {
    // Only an adapter that got as far as installing the logger removes it; the logger is
    // shared, so this removes it for every adapter of the process.
    if (installedLogger_) setCurrentLogger(nullptr);
    ServicePortListener::instance().forgetOwner(env_, this);
    shutdownBridge();
    hold_.release();
    unregisterAdapter(env_, this);
  } catch (...) {
    logEscaped("OstrelAdapter::~OstrelAdapter");
  }
}

// Every script method runs inside this: a Napi::Error or a library failure becomes the
// call's exception; in an environment that is ending, where nothing can be thrown into
// script any more, it is dropped or logged. Nothing escapes into the host.
template <Napi::Value (OstrelAdapter::*Method)(const Napi::CallbackInfo&)>
Napi::Value OstrelAdapter::entry(const Napi::CallbackInfo& info) {
  try {
    return (this->*Method)(info);
  } catch (const Napi::Error& error) {
    try {
      napi_throw(info.Env(), error.Value());
    } catch (...) {
      // The environment is ending: there is nobody left to throw to.
    }
  } catch (const std::exception& e) {
    // A failure inside the library reaches script as an Error with its text; in an
    // ending environment the throw does not take and the failure is only logged.
    if (napi_throw_error(info.Env(), nullptr, e.what()) != napi_ok) {
      logEscaped("OstrelAdapter script method");
    }
  } catch (...) {
    logEscaped("OstrelAdapter script method");
  }
  return Napi::Value();
}

// ---------------------------------------------------------------------------------------
// Start-up and shutdown

void OstrelAdapter::initSelf() {
  if (ostrel_ != nullptr) return;
  try {
    const api5::OstrelMessageErrorCode configured =
        api5::IOstrelMessageDispatcher::SetConfig(configArg1_.c_str(), configArg2_.c_str());
    if (configured != api5::OSTREL_OK) {
      CORVELLE_LOG(LOG_INFO, kLogCategory, "OstrelAdapter::initSelf",
                   "WARNING Not on the bus: the messaging library refused the configuration"
                   " (SetConfig answered "
                       << configured << "); this adapter sends and receives nothing");
      return;
    }
    api5::OstrelMessageErrorCode code = kTryAgainLater;
    for (int attempt = 0; attempt < kGetInstanceAttempts; ++attempt) {
      api5::IOstrelMessageDispatcher* dispatcher = nullptr;
      code = api5::IOstrelMessageDispatcher::GetInstance(&dispatcher);
      if (code == api5::OSTREL_OK) {
        ostrel_ = dispatcher;
        ++dispatcherHolders;
        break;
      }
      if (code != kTryAgainLater) break;
      platformPause(kGetInstancePauseMs);
    }
    if (ostrel_ == nullptr) {
      if (code == kTryAgainLater) {
        CORVELLE_LOG(LOG_INFO, kLogCategory, "OstrelAdapter::initSelf",
                     "WARNING Not on the bus: the messaging library was still not available"
                     " after "
                         << kGetInstanceAttempts
                         << " attempts; this adapter sends and receives nothing");
      } else {
        CORVELLE_LOG(LOG_INFO, kLogCategory, "OstrelAdapter::initSelf",
                     "WARNING Not on the bus: the messaging library gave no dispatcher"
                     " (GetInstance answered "
                         << code << "); this adapter sends and receives nothing");
      }
      return;
    }

    for (int pauses = 0; !ostrel_->IsReady() && pauses < kWaitPauses; ++pauses) {
      platformPause(kWaitPauseMs);
    }
    ostrel_->AddEndPointsRefreshCallback(&OstrelAdapter::endPointsRefreshedCallback, this);
    if (!ostrel_->IsReady()) return;

    const uint64_t rebuildsBefore = cacheRebuilds();
    ostrel_->RefreshEndPoints();
    bool pending = ostrel_->IsRefreshPending();
    for (int pauses = 0; pending && pauses < kWaitPauses; ++pauses) {
      platformPause(kWaitPauseMs);
      pending = ostrel_->IsRefreshPending();
    }
    // The refresh is done, but its callback runs on the library's thread and may not have
    // filled the cache yet: a request made right after construction would then go to
    // everybody. The completed list is taken here, unless the callback was quicker.
    if (!pending) {
      rebuildCache(ostrel_->GetSelf(), currentEndPoints(), &rebuildsBefore);
    }
  } catch (...) {
    CORVELLE_LOG(LOG_INFO, kLogCategory, "OstrelAdapter::initSelf",
                 "WARNING Likely fatal exception in construction ");
  }
}

void OstrelAdapter::shutdownBridge() {
  if (ostrel_ == nullptr) {
    answers_.stop();
    return;
  }
  // Removal first: once these return, the library's thread no longer reaches this
  // adapter, even while another holder keeps the dispatcher alive. Each removal is tried
  // on its own: one that fails must not leave the others undone.
  try {
    ostrel_->RemoveListener(this);
  } catch (...) {
  }
  try {
    ostrel_->RemoveErrorListener(this);
  } catch (...) {
  }
  try {
    ostrel_->RemoveEndPointsRefreshCallback(&OstrelAdapter::endPointsRefreshedCallback, this);
  } catch (...) {
  }
  // No new request reaches the scheduler now; its thread ends before the dispatcher goes.
  answers_.stop();
  ostrel_ = nullptr;
  try {
    api5::IOstrelMessageDispatcher::ReleaseInstance();
  } catch (...) {
  }
  --dispatcherHolders;
}

// The library keeps one connection per process, under the application id and version of
// the adapter that opened it; an adapter made with another identity while it is open is on
// the bus under that one. That is said once per process (with the identity the bus knows),
// not refused: several adapters of one process (tools, tests, a service and its own client)
// are common and worked before; `identity` tells each adapter what it really is.
void OstrelAdapter::warnOfSharedIdentity(Napi::Env env) {
  static std::atomic<bool> warned{false};
  if (ostrel_ == nullptr) return;
  const api5::EndPoint self = ostrel_->GetSelf();
  const std::string appId = endPointAppId(self);
  const std::string appVersion = endPointAppVersion(self);
  // An empty identity: the library does not tell this instance's yet.
  if (appId.empty() || (appId == configArg1_ && appVersion == configArg2_)) return;
  if (warned.exchange(true)) return;
  Napi::Value process = env.Global().Get("process");
  if (!process.IsObject()) return;
  Napi::Value emitWarning = process.As<Napi::Object>().Get("emitWarning");
  if (!emitWarning.IsFunction()) return;
  Napi::Object options = Napi::Object::New(env);
  options.Set("type", "CorvelleWarning");
  options.Set("code", kIdentityWarningCode);
  options.Set("detail",
              "All adapters of a process share its one connection to the bus, which keeps the "
              "identity of the adapter that opened it until every adapter has been closed. "
              "Further adapters with another identity are not warned about again; their "
              "`identity` property tells what they are.");
  const std::string message = "An adapter made as " + configArg1_ + " " + configArg2_ +
                              " is on the bus as " + appId + " " + appVersion +
                              ", the identity of this process's connection";
  emitWarning.As<Napi::Function>().Call(process, {Napi::String::New(env, message), options});
}

void OstrelAdapter::updateHold() {
  const bool serving = !closed_ && ostrel_ != nullptr && listening_ && serviceStarted_;
  const bool pin = serving || (!closed_ && ownsCallback_);
  if (pin != pinned_) {
    if (pin) {
      Ref();
    } else {
      Unref();
    }
    pinned_ = pin;
  }
  if (serving && refed_) {
    hold_.set(true);
  } else if (serving || !closed_) {
    hold_.set(false);
  } else {
    hold_.release();
  }
}

void OstrelAdapter::servicePortReleased() {
  ownsCallback_ = false;
  updateHold();
}

// Runs on the script thread when an environment ends (process exit, end of a worker),
// before its finalisers: nothing of the library may reach the dying environment.
//
// Only what belongs to this environment is touched: its adapters and its handles. The
// adapters and callbacks of other environments go on as before.
void OstrelAdapter::envCleanup(void* arg) {
  try {
    napi_env env = static_cast<napi_env>(arg);
    std::vector<OstrelAdapter*> adapters;
    {
      std::lock_guard<std::mutex> lock(registryMutex);
      hookedEnvironments().erase(env);
      auto range = adapterRegistry().equal_range(env);
      for (auto it = range.first; it != range.second; ++it) adapters.push_back(it->second);
    }
    for (OstrelAdapter* adapter : adapters) adapter->shutdownBridge();
    ServicePortListener::instance().endEnvironment(env);
  } catch (...) {
    logEscaped("OstrelAdapter::envCleanup");
  }
}

// ---------------------------------------------------------------------------------------
// Script methods

void OstrelAdapter::checkOpen(Napi::Env env) const {
  if (!closed_) return;
  Napi::Error error = Napi::Error::New(env, "The adapter is closed");
  error.Set("code", Napi::String::New(env, kClosedCode));
  throw error;
}

Napi::Value OstrelAdapter::getAppsList(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  checkOpen(env);
  const auto& apps = knownHostApps();
  std::vector<std::string> entries;
  for (const api5::EndPoint& endPoint : currentEndPoints()) {
    auto app = apps.find(endPointAppId(endPoint));
    if (app == apps.end()) continue;
    entries.push_back(app->second.shortCode + "," + endPointAppVersion(endPoint) + "," +
                      app->second.displayName);
  }
  Napi::Array result = Napi::Array::New(env, entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    result.Set(static_cast<uint32_t>(i), Napi::String::New(env, entries[i]));
  }
  return result;
}

Napi::Value OstrelAdapter::setServerDetails(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  checkOpen(env);
  if (info.Length() < 2) throw Napi::TypeError::New(env, "Wrong number of arguments");
  if (!info[0].IsBoolean()) {
    throw Napi::TypeError::New(env, "Expected isServerStarted to be a Boolean");
  }
  if (!info[1].IsString()) throw Napi::TypeError::New(env, "Expected payload to be a string");

  const bool started = info[0].As<Napi::Boolean>().Value();
  const std::string payload = textArgument(info, 1, "payload");
  // Details that cannot travel in one bus message would never reach anybody: refused
  // before anything is stored or sent, so the earlier details stay.
  const size_t limit = maxServerDetailsBytes();
  if (payload.size() > limit) {
    throw Napi::RangeError::New(
        env, "Expected payload to be at most " + std::to_string(limit) +
                 " bytes: a bus message carries at most " +
                 std::to_string(api5::OSTREL_MAX_CONTENT_BYTES) +
                 " bytes of type, application id, application version and payload");
  }
  // Stopped before the end is announced, started only once the details are stored: an
  // answer never carries the details of the other state.
  if (!started) serviceStarted_ = false;
  {
    std::lock_guard<std::mutex> lock(detailsMutex_);
    serverDetails_ = payload;
  }
  if (started) serviceStarted_ = true;
  // Stopped: what waited for its sender's budget is not answered any more.
  if (!started) answers_.clear();
  if (ostrel_ != nullptr) {
    sendSuiteMessage(started ? kServerReadyType : kServerTerminatedType, payload, "", "");
    ostrel_->AddListener(this);
    listening_ = true;
  }
  updateHold();
  return env.Undefined();
}

Napi::Value OstrelAdapter::getServicePort(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  checkOpen(env);
  if (info.Length() < 1) throw Napi::TypeError::New(env, "Wrong number of arguments");
  if (!info[0].IsFunction()) throw Napi::TypeError::New(env, "Expected callback to be a function");

  if (!ServicePortListener::instance().set(env, info[0], this, refed_)) {
    throw Napi::Error::New(env, "Cannot set the service port callback");
  }
  ownsCallback_ = true;
  updateHold();
  if (ostrel_ != nullptr) {
    ostrel_->AddListener(this);
    listening_ = true;
    sendSuiteMessage(kClientConnectedType, "", kServiceAppId, "");
  }
  return env.Undefined();
}

Napi::Value OstrelAdapter::disconnect(const Napi::CallbackInfo& info) {
  checkOpen(info.Env());
  // From here on no callback of this environment is called; what is queued is dropped.
  ServicePortListener::instance().stop(env_);
  if (ostrel_ != nullptr) {
    ostrel_->RemoveListener(this);
    ostrel_->RemoveErrorListener(this);
  }
  // Not listening: what waited for its sender's budget is not answered either.
  answers_.clear();
  listening_ = false;
  updateHold();
  return info.Env().Undefined();
}

// Stops deliveries as disconnect does, then leaves the bus: the scheduler's thread ends,
// the dispatcher is given back (the process leaves the bus with its last adapter), and
// the adapter lets go of its script object and of the event loop. Idempotent.
Napi::Value OstrelAdapter::close(const Napi::CallbackInfo& info) {
  if (closed_) return info.Env().Undefined();
  ServicePortListener::instance().stop(env_);
  ServicePortListener::instance().forgetOwner(env_, this);
  ownsCallback_ = false;
  shutdownBridge();
  closed_ = true;
  listening_ = false;
  serviceStarted_ = false;
  updateHold();
  return info.Env().Undefined();
}

Napi::Value OstrelAdapter::ref(const Napi::CallbackInfo& info) {
  if (!closed_ && !refed_) {
    refed_ = true;
    ServicePortListener::instance().setRefed(env_, this, true);
    updateHold();
  }
  return info.This();
}

Napi::Value OstrelAdapter::unref(const Napi::CallbackInfo& info) {
  if (!closed_ && refed_) {
    refed_ = false;
    ServicePortListener::instance().setRefed(env_, this, false);
    updateHold();
  }
  return info.This();
}

// The identity the bus knows this adapter by; null while it is not on the bus.
Napi::Value OstrelAdapter::identity(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (closed_ || ostrel_ == nullptr) return env.Null();
  const api5::EndPoint self = ostrel_->GetSelf();
  Napi::Object result = Napi::Object::New(env);
  result.Set("appId", Napi::String::New(env, endPointAppId(self)));
  result.Set("appVersion", Napi::String::New(env, endPointAppVersion(self)));
  return result;
}

// ---------------------------------------------------------------------------------------
// Outgoing messages

size_t OstrelAdapter::maxServerDetailsBytes() {
  // The details travel as the payload of each of these; the longest type counts.
  size_t typeBytes = 0;
  for (const char* type : {kServerReadyType, kServerInfoType, kServerTerminatedType}) {
    typeBytes = std::max(typeBytes, busTypePrefix().size() + std::strlen(type));
  }
  // The library counts the texts its instance was configured with; before there is one,
  // this adapter's own.
  size_t senderBytes = configArg1_.size() + configArg2_.size();
  if (ostrel_ != nullptr) {
    const api5::EndPoint self = ostrel_->GetSelf();
    senderBytes = endPointAppId(self).size() + endPointAppVersion(self).size();
  }
  const size_t fixed = typeBytes + senderBytes;
  return fixed < api5::OSTREL_MAX_CONTENT_BYTES ? api5::OSTREL_MAX_CONTENT_BYTES - fixed : 0;
}

std::string OstrelAdapter::serverDetails() {
  std::lock_guard<std::mutex> lock(detailsMutex_);
  return serverDetails_;
}

void OstrelAdapter::sendSuiteMessage(const std::string& messageType, const std::string& payload,
                                     const std::string& appId, const std::string& appVersion) {
  if (ostrel_ == nullptr) return;
  sendSuiteMessageTo(messageType, payload, selectDestinations(appId, appVersion));
}

void OstrelAdapter::sendSuiteMessageTo(const std::string& messageType, const std::string& payload,
                                       const std::vector<api5::EndPoint>& destinations) {
  if (ostrel_ == nullptr) return;
  const std::string busType = busTypePrefix() + messageType;
  api5::SuiteMessage message(busType.c_str());
  message.SetSource(selfEndPoint());
  message.SetPayload(payload.c_str());
  if (!destinations.empty()) message.SetDestinations(destinations.data(), destinations.size());

  if (ostrel_->Send(message) != api5::OSTREL_OK) {
    cacheStale_ = true;
  } else if (cacheStale_.exchange(false)) {
    // One refresh per stale period, even when two threads succeed at once.
    requestEndPointsRefresh();
  }
}

// ---------------------------------------------------------------------------------------
// Incoming messages

void OstrelAdapter::Receive(const api5::OstrelMessage& message) {
  try {
    std::string type =
        readText(message, &api5::OstrelMessage::GetTypeSize, &api5::OstrelMessage::GetType);
    if ((type == kDestinationUnreachable || cacheStale_) && ostrel_ != nullptr) {
      requestEndPointsRefresh();
    }
    if (type == api5::ErrorMessage::TYPE) return;
    const char* prefix = api5::SuiteMessage::TYPE_PREFIX;
    if (type.compare(0, std::strlen(prefix), prefix) != 0) return;
    const auto* suite = dynamic_cast<const api5::SuiteMessage*>(&message);
    if (suite == nullptr) return;  // a library that mislabels a message: nothing to read

    std::string appId =
        readText(message, &api5::OstrelMessage::GetAppIdSize, &api5::OstrelMessage::GetAppId);
    std::string appVersion = readText(message, &api5::OstrelMessage::GetAppVersionSize,
                                      &api5::OstrelMessage::GetAppVersion);
    const api5::EndPoint source = suite->GetSource();
    std::string payload = readPayload(*suite);

    cacheStale_ = insertIfNotAlreadyCached(source);

    for (const char* handled : kHandledMessageTypes) {
      if (contains(type, handled)) {
        handleKnownMessage(std::move(type), std::move(appId), std::move(appVersion),
                           std::move(payload), endPointId(source));
        return;
      }
    }
    if (contains(type, kServerTerminatedType)) handleServiceEnded(endPointId(source));
  } catch (...) {
    CORVELLE_LOG(LOG_INFO, kLogCategory, "OstrelAdapter::Receive",
                 "EXCEPTION in OstrelAdapter::Receive");
  }
}

// Only a started service answers. Every adapter that waits for the service (a client
// with a getServicePort callback) or that announced once is a listener too; if they
// answered, hosts and clients would take their empty or stale details for the service's.
void OstrelAdapter::handleKnownMessage(std::string type, std::string appId, std::string appVersion,
                                       std::string payload, const std::string& sender) {
  const AnswerKind kind = contains(type, kHostReadyType)         ? kHostAnswer
                          : contains(type, kClientConnectedType) ? kClientAnswer
                                                                 : kServerInfoAnswer;
  if (contains(type, kServerInfoType)) {
    ReceivedMessage received{std::move(type), std::move(appId), std::move(appVersion),
                             std::move(payload), sender};
    // Delivered, dropped by a full queue or refused by a closing handle: in each case it
    // is not answered.
    if (ServicePortListener::instance().queue(env_, received) !=
        ServicePortListener::QueueResult::kNoListener) {
      return;
    }
    if (!serviceStarted_) return;
    // No callback to deliver to: answer the sender instead, unless the sender is in the
    // middle of an exchange of server information with us (see AnswerLimiter).
    if (!serverInfoAnswers_.shouldAnswer(sender, AnswerLimiter::Clock::now())) return;
    appId = std::move(received.appId);
    appVersion = std::move(received.appVersion);
  } else if (!serviceStarted_) {
    return;
  }
  answerWithinBudget(sender, Answer{kind, std::move(appId), std::move(appVersion), sender, {}});
}

// Another service announced its end while this one runs (two services on one bus, the
// second stopping): hosts that heard it would take the service for gone, so this one
// announces itself again, as setServerDetails does.
void OstrelAdapter::handleServiceEnded(const std::string& sender) {
  if (!serviceStarted_ || sender == endPointId(selfEndPoint())) return;
  answerWithinBudget(sender, Answer{kAnnouncement, "", "", sender, {}});
}

// Each answer goes to every endpoint of the sender's application (an announcement again
// to everybody): a sender that keeps repeating itself is answered only as often as its
// budget allows, so that it cannot flood the bus and the other endpoints of its
// application in our name; what it asks meanwhile is answered once, when the budget
// allows (see AnswerScheduler).
void OstrelAdapter::answerWithinBudget(const std::string& sender, Answer answer) {
  switch (answers_.request(sender, std::move(answer))) {
    case AnswerScheduler::Outcome::kSent:
      break;
    case AnswerScheduler::Outcome::kDeferred:
    case AnswerScheduler::Outcome::kCoalesced:
      CORVELLE_LOG(LOG_INFO, kLogCategory, "OstrelAdapter::handleKnownMessage",
                   "WARNING Answer deferred: a sender sent more than "
                       << kAnswersPerSecond
                       << " announcements and requests a second; it is answered once its"
                          " budget allows");
      break;
    case AnswerScheduler::Outcome::kDropped:
      CORVELLE_LOG(LOG_INFO, kLogCategory, "OstrelAdapter::handleKnownMessage",
                   "WARNING Not answered: too many senders wait for their answers");
      break;
  }
}

size_t OstrelAdapter::answerCost(const Answer& answer) {
  size_t bytes = busTypePrefix().size() + std::strlen(answerType(answer.kind));
  {
    std::lock_guard<std::mutex> lock(detailsMutex_);
    bytes += serverDetails_.size();
  }
  const api5::EndPoint self = selfEndPoint();
  bytes += endPointAppId(self).size() + endPointAppVersion(self).size();
  bool last = true;
  size_t destinations = answerPart(answer, &last).size();
  // A broadcast reaches every participant: counted as every endpoint known.
  if (destinations == 0) {
    CacheLock lock;
    destinations = std::max<size_t>(1, endPointCache_.size());
  }
  return bytes * destinations;
}

std::vector<api5::EndPoint> OstrelAdapter::answerPart(const Answer& answer, bool* last) {
  std::vector<api5::EndPoint> destinations = selectDestinations(answer.appId, answer.appVersion);
  *last = true;
  if (destinations.empty()) return destinations;
  size_t bytes = busTypePrefix().size() + std::strlen(answerType(answer.kind));
  {
    std::lock_guard<std::mutex> lock(detailsMutex_);
    bytes += serverDetails_.size();
  }
  // The destinations not answered yet; as many of them as fit in the byte burst (at
  // least one) go in this part, the requester first when they do not all fit.
  const size_t perPart = std::max<size_t>(1, static_cast<size_t>(kAnswerByteBurst) / bytes);
  std::vector<api5::EndPoint> part;
  for (api5::EndPoint& destination : destinations) {
    const std::string id = endPointId(destination);
    if (std::find(answer.answered.begin(), answer.answered.end(), id) == answer.answered.end()) {
      part.push_back(std::move(destination));
    }
  }
  if (part.size() <= perPart) return part;
  std::stable_partition(part.begin(), part.end(),
                        [&](const api5::EndPoint& d) { return endPointId(d) == answer.requester; });
  part.resize(perPart);
  *last = false;
  return part;
}

bool OstrelAdapter::sendAnswer(Answer& answer) {
  // Stopped while the answer waited: a stopped service does not answer.
  if (!serviceStarted_) return true;
  try {
    bool last = true;
    const std::vector<api5::EndPoint> part = answerPart(answer, &last);
    // Every destination was answered by earlier parts (the cache changed meanwhile).
    if (part.empty() && !answer.answered.empty()) return true;
    sendSuiteMessageTo(answerType(answer.kind), serverDetails(), part);
    if (last) return true;
    for (const api5::EndPoint& destination : part)
      answer.answered.push_back(endPointId(destination));
    return false;
  } catch (...) {
    logEscaped("OstrelAdapter::sendAnswer");
    return true;
  }
}

// ---------------------------------------------------------------------------------------
// Endpoint cache

void OstrelAdapter::endPointsRefreshedCallback(void* context) {
  // Runs on the library's thread: nothing may escape into the library.
  try {
    static_cast<OstrelAdapter*>(context)->refreshEndPointsOstrelWillCallback();
  } catch (...) {
    CORVELLE_LOG(LOG_INFO, kLogCategory, "OstrelAdapter::refreshEndPointsOstrelWillCallback",
                 "EXCEPTION in OstrelAdapter::refreshEndPointsOstrelWillCallback");
  }
}

void OstrelAdapter::refreshEndPointsOstrelWillCallback() {
  CORVELLE_ASSERT(ostrel_);
  const api5::EndPoint self = ostrel_->GetSelf();
  rebuildCache(self, currentEndPoints(), nullptr);
}

void OstrelAdapter::rebuildCache(const api5::EndPoint& self,
                                 const std::vector<api5::EndPoint>& endPoints,
                                 const uint64_t* seen) {
  // Build aside, swap in under the lock: the lock is held for the swap only, and the
  // old entries are destroyed after it is released.
  std::multimap<std::string, api5::EndPoint> rebuilt;
  for (const api5::EndPoint& endPoint : endPoints) {
    rebuilt.emplace_hint(rebuilt.end(), endPointAppId(endPoint), endPoint);
  }
  CacheLock lock;
  // A refresh callback that ran after `seen` was read took a list at least as new.
  if (seen != nullptr && *seen != cacheRebuilds_) return;
  ++cacheRebuilds_;
  selfEndPoint_ = self;
  endPointCache_.swap(rebuilt);
}

uint64_t OstrelAdapter::cacheRebuilds() {
  CacheLock lock;
  return cacheRebuilds_;
}

bool OstrelAdapter::insertIfNotAlreadyCached(const api5::EndPoint& endPoint) {
  const std::string appId = endPointAppId(endPoint);
  const std::string id = endPointId(endPoint);
  CacheLock lock;
  auto range = endPointCache_.equal_range(appId);
  for (auto it = range.first; it != range.second; ++it) {
    if (endPointId(it->second) == id) return false;
  }
  if (endPointCache_.size() < kEndPointCacheLimit) {
    endPointCache_.emplace_hint(range.second, appId, endPoint);
  } else {
    CORVELLE_LOG(LOG_INFO, kLogCategory, "OstrelAdapter::insertIfNotAlreadyCached",
                 "WARNING Cache stale - dropped missing EndPoint due to large cache size");
  }
  return true;
}

std::vector<api5::EndPoint> OstrelAdapter::selectDestinations(const std::string& appId,
                                                              const std::string& appVersion) {
  const std::string& key = appId.empty() ? targetAppId_ : appId;
  std::vector<api5::EndPoint> result;
  CacheLock lock;
  auto range = endPointCache_.equal_range(key);
  if (!key.empty() && !appVersion.empty()) {
    for (auto it = range.first; it != range.second; ++it) {
      if (endPointAppVersion(it->second) == appVersion) result.push_back(it->second);
    }
  }
  if (result.empty()) {
    for (auto it = range.first; it != range.second; ++it) result.push_back(it->second);
  }
  return result;
}

void OstrelAdapter::requestEndPointsRefresh() {
  CORVELLE_ASSERT(ostrel_);
  cacheStale_ = false;
  ostrel_->RefreshEndPoints();
}

std::vector<api5::EndPoint> OstrelAdapter::currentEndPoints() {
  std::vector<api5::EndPoint> result;
  if (ostrel_ == nullptr) return result;
  api5::EndPoint* array = nullptr;
  size_t count = 0;
  ostrel_->GetEndPoints(&array, &count);
  if (count == 0) return result;
  // Hand the array back even when copying fails.
  struct Giveback {
    api5::IOstrelMessageDispatcher* dispatcher;
    api5::EndPoint* array;
    ~Giveback() { dispatcher->FreeEndPoints(array); }
  } giveback{ostrel_, array};
  result.assign(array, array + count);
  return result;
}

api5::EndPoint OstrelAdapter::selfEndPoint() {
  CacheLock lock;
  return selfEndPoint_;
}

}  // namespace corvelle
