#include "connectionwatch.h"

#include <atomic>
#include <memory>
#include <string>

#include "librarytext.h"
#include "ostrel/OstrelMessage5.h"
#include "ostreladapter.h"

namespace corvelle {
namespace {

namespace api5 = quorlen::ostrel::api5;

class ConnectionWatch {
 public:
  // Throws a Napi::Error when no adapter holds the library or the thread-safe function
  // cannot be made.
  ConnectionWatch(Napi::Env env, Napi::Function callback) : env_(env) {
    if (OstrelAdapter::libraryHolders() == 0 ||
        api5::IOstrelMessageDispatcher::GetInstance(&dispatcher_) != api5::OSTREL_OK) {
      throw Napi::Error::New(env, "No adapter of this process is on the bus");
    }
    napi_value name = Napi::String::New(env, "watchConnection");
    if (napi_create_threadsafe_function(env, callback, nullptr, name, 0, 1, nullptr, nullptr, this,
                                        &deliver, &tsfn_) != napi_ok) {
      api5::IOstrelMessageDispatcher::ReleaseInstance();
      throw Napi::Error::New(env, "Cannot watch the connection");
    }
    // The watch does not keep the thread alive by itself.
    napi_unref_threadsafe_function(env, tsfn_);
    napi_add_env_cleanup_hook(env, &cleanUp, this);
    dispatcher_->AddEndPointsRefreshCallback(&onRefreshed, this);
    // The first call tells the state as it is now.
    onRefreshed(this);
  }

  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;
  ~ConnectionWatch() { stop(); }

  // Script thread. Once it returns the callback is not called again.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    napi_remove_env_cleanup_hook(env_, &cleanUp, this);
    dispatcher_->RemoveEndPointsRefreshCallback(&onRefreshed, this);
    api5::IOstrelMessageDispatcher::ReleaseInstance();
    dispatcher_ = nullptr;
    napi_release_threadsafe_function(tsfn_, napi_tsfn_abort);
  }

 private:
  // Library thread: never blocks, never throws.
  static void onRefreshed(void* context) {
    auto* self = static_cast<ConnectionWatch*>(context);
    if (self->queued_.exchange(true)) return;
    if (napi_call_threadsafe_function(self->tsfn_, nullptr, napi_tsfn_nonblocking) != napi_ok) {
      self->queued_ = false;
    }
  }

  // Script thread. Called with no environment while the released function empties its
  // queue, possibly after the watch has gone: then nothing of the watch is touched.
  static void deliver(napi_env env, napi_value callback, void* context, void* /*data*/) {
    if (env == nullptr) return;
    auto* self = static_cast<ConnectionWatch*>(context);
    if (self->stopped_) return;
    self->queued_ = false;
    const bool ready = self->dispatcher_->IsReady();
    const std::string id = endPointId(self->dispatcher_->GetSelf());
    napi_value args[2];
    napi_value undefined;
    napi_get_boolean(env, ready, &args[0]);
    napi_create_string_utf8(env, id.data(), id.size(), &args[1]);
    napi_get_undefined(env, &undefined);
    if (napi_call_function(env, undefined, callback, 2, args, nullptr) == napi_pending_exception) {
      napi_value error;
      napi_get_and_clear_last_exception(env, &error);
      napi_fatal_exception(env, error);
    }
  }

  static void cleanUp(void* context) { static_cast<ConnectionWatch*>(context)->stop(); }

  napi_env env_;
  api5::IOstrelMessageDispatcher* dispatcher_ = nullptr;  // script thread; set until stop()
  napi_threadsafe_function tsfn_ = nullptr;
  std::atomic<bool> queued_{false};
  bool stopped_ = false;  // script thread
};

Napi::Value watchConnection(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsFunction()) {
    throw Napi::TypeError::New(env, "Expected callback to be a function");
  }
  // The watch lives as long as its stop function: one that is collected stops too.
  auto watch = std::make_shared<ConnectionWatch>(env, info[0].As<Napi::Function>());
  return Napi::Function::New(
      env, [watch](const Napi::CallbackInfo&) { watch->stop(); }, "stop");
}

}  // namespace

void defineConnectionWatch(Napi::Env env, Napi::Object exports) {
  exports.Set("watchConnection", Napi::Function::New(env, watchConnection, "watchConnection"));
}

}  // namespace corvelle
