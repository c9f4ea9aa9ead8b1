/*
 * Hosts the fuzz run inside a Node.js module whose `fuzz` export is the only way in: `run` takes
 * the adapter's script object and an argument list, then hands control to libFuzzer or to
 * `replayInputs`, which call `LLVMFuzzerTestOneInput`. During the run the target uses the single
 * `AdapterHost` for three things: calling adapter methods through `call`, making numbered
 * callbacks with `newCallback` that append to `deliveries_`, and pumping the event loop with
 * `pumpUntil` until enough deliveries have arrived. `run` must come first, because it sets `env_`,
 * `adapter_` and `adapterNative_`, which every other method reads.
 */
#include "adapterhost.h"

#include <uv.h>

#include <chrono>
#include <thread>

#include "common/replay.h"
#include "teststreamlogger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
#ifdef CORVELLE_LIBFUZZER
extern "C" int LLVMFuzzerRunDriver(int* argc, char*** argv,
                                   int (*callback)(const uint8_t* data, size_t size));
#endif

namespace corvelle_fuzz {

AdapterHost& AdapterHost::instance() {
  // Created on the first call and never destroyed, so every target step reaches the same host and
  // the same recorded deliveries.
  static AdapterHost* host = new AdapterHost;
  return *host;
}

bool AdapterHost::call(const char* method, const std::vector<napi_value>& args,
                       std::string* error) {
  Napi::Object object = adapterObject();
  try {
    // The adapter object is passed as `this`, so the method runs as an ordinary method call on it.
    object.Get(method).As<Napi::Function>().Call(object, args);
    return true;
  } catch (const Napi::Error& e) {
    // Only script exceptions that surface as `Napi::Error` are caught here; the message is stored
    // only when the caller asked for it.
    if (error != nullptr) *error = e.Message();
    return false;
  }
}

Napi::Function AdapterHost::newCallback(int* id) {
  // Ids follow the count of callbacks made so far, so the first is 1, the next 2, and so on; a
  // `Delivery` with callback 0 never comes from here.
  const int number = static_cast<int>(callbacks_.size()) + 1;
  *id = number;
  Napi::Function callback =
      Napi::Function::New(env(), [this, number](const Napi::CallbackInfo& info) {
        Delivery delivery;
        delivery.callback = number;
        // The five arguments are read in a fixed order: type, payload, app id, app version,
        // sender.
        delivery.type = info[0].As<Napi::String>().Utf8Value();
        delivery.payload = info[1].As<Napi::String>().Utf8Value();
        delivery.appId = info[2].As<Napi::String>().Utf8Value();
        delivery.appVersion = info[3].As<Napi::String>().Utf8Value();
        delivery.sender = info[4].As<Napi::String>().Utf8Value();
        deliveries_.push_back(std::move(delivery));
      });
  // The persistent reference keeps each function alive for the rest of the run, after the caller's
  // handle goes out of scope.
  callbacks_.push_back(Napi::Persistent(callback));
  return callback;
}

bool AdapterHost::pumpUntil(size_t count, unsigned timeoutMs) {
  uv_loop_t* loop = nullptr;
  napi_get_uv_event_loop(env_, &loop);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (deliveries_.size() < count) {
    // `UV_RUN_NOWAIT` handles only the events that are already due, so the deadline is checked
    // between passes; each pass is followed by a 200 µs sleep.
    uv_run(loop, UV_RUN_NOWAIT);
    if (deliveries_.size() >= count) break;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // A stream timer may still be set: let it lapse, so that a surplus delivery shows.
  std::this_thread::sleep_for(std::chrono::microseconds(1100));
  // One last pass after the pause, so that a delivery beyond `count` is recorded and the caller
  // can compare `deliveries()` with what it expected; success is still reported.
  uv_run(loop, UV_RUN_NOWAIT);
  return true;
}

std::string AdapterHost::throughScript(const std::string& text) const {
  // The bytes are round-tripped through a script string, so the result shows what script code
  // would see.
  return Napi::String::New(env(), text).Utf8Value();
}

Napi::Value AdapterHost::run(const Napi::CallbackInfo& info) {
  env_ = info.Env();
  Napi::Object object = info[0].As<Napi::Object>();
  adapter_ = Napi::Persistent(object);
  // Gets the native adapter behind the same script object, so `adapter()` and `adapterObject()`
  // refer to one instance.
  adapterNative_ = Napi::ObjectWrap<corvelle::OstrelAdapter>::Unwrap(object);
  // The adapter's diagnostic lines (a full cache logs one per message) would drown the
  // fuzzer's output and slow it down.
  corvelle::setCurrentLogger(nullptr);

  Napi::Array list = info[1].As<Napi::Array>();
  std::vector<std::string> args;
  for (uint32_t i = 0; i < list.Length(); ++i) {
    args.push_back(list.Get(i).As<Napi::String>().Utf8Value());
  }
  std::vector<char*> argv;
  // `args` owns the strings and outlives the driver call, so these pointers stay valid for the
  // whole run.
  for (std::string& arg : args) argv.push_back(&arg[0]);
  // The array ends in a null pointer, as argv does; `argc` does not count it.
  argv.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  char** argvPointer = argv.data();
#ifdef CORVELLE_LIBFUZZER
  // Runs until a finding or the limits given; libFuzzer ends the process itself.
  const int result = LLVMFuzzerRunDriver(&argc, &argvPointer, &LLVMFuzzerTestOneInput);
#else
  // In the normal build the same target is run over saved inputs named by the arguments, and the
  // result goes back to the script.
  const int result = replayInputs(argc, argvPointer, &LLVMFuzzerTestOneInput);
#endif
  return Napi::Number::New(env_, result);
}

}  // namespace corvelle_fuzz

namespace {

Napi::Object initFuzzModule(Napi::Env env, Napi::Object exports) {
  // The adapter class is registered on the same exports, so the script can build the adapter that
  // it passes to `fuzz`.
  corvelle::OstrelAdapter::Init(env, exports);
  exports.Set("fuzz", Napi::Function::New(env, [](const Napi::CallbackInfo& info) {
                return corvelle_fuzz::AdapterHost::instance().run(info);
              }));
  return exports;
}

}  // namespace

NODE_API_MODULE(CorvelleFuzz, initFuzzModule)
