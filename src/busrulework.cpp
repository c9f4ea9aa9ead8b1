#include "busrulework.h"

#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "busaddress.h"
#include "busowner.h"
#include "busrule.h"

namespace corvelle {
namespace {

using ostrel_dbus::BusChoice;
using ostrel_dbus::BusProbe;
using ostrel_dbus::OwnSocket;

using Environment = std::map<std::string, std::string>;

// Runs `work` on the pool and settles the Promise with what `answer` makes of its result
// on the script thread; a `work` that throws rejects it with the text.
template <typename Result>
class PromiseWork final : public Napi::AsyncWorker {
 public:
  using Work = std::function<Result()>;
  using Answer = std::function<Napi::Value(Napi::Env, Result&)>;

  static Napi::Promise start(Napi::Env env, Work work, Answer answer) {
    auto* self = new PromiseWork(env, std::move(work), std::move(answer));
    Napi::Promise promise = self->deferred_.Promise();
    self->Queue();
    return promise;
  }

 protected:
  void Execute() override {
    try {
      result_ = work_();
    } catch (const std::exception& error) {
      SetError(error.what());
    }
  }
  void OnOK() override { deferred_.Resolve(answer_(Env(), result_)); }
  void OnError(const Napi::Error& error) override { deferred_.Reject(error.Value()); }

 private:
  PromiseWork(Napi::Env env, Work work, Answer answer)
      : Napi::AsyncWorker(env, "corvelle.busRule"),
        deferred_(Napi::Promise::Deferred::New(env)),
        work_(std::move(work)),
        answer_(std::move(answer)) {}

  Napi::Promise::Deferred deferred_;
  Work work_;
  Answer answer_;
  Result result_{};
};

std::string textArgument(const Napi::CallbackInfo& info, size_t index, const char* name) {
  if (info.Length() <= index || !info[index].IsString()) {
    throw Napi::TypeError::New(info.Env(), std::string("Expected ") + name + " to be a string");
  }
  return info[index].As<Napi::String>().Utf8Value();
}

int msArgument(const Napi::CallbackInfo& info, size_t index, int fallback) {
  if (info.Length() <= index || info[index].IsUndefined()) return fallback;
  if (!info[index].IsNumber())
    throw Napi::TypeError::New(info.Env(), "Expected a time limit in ms");
  const double ms = info[index].As<Napi::Number>().DoubleValue();
  if (!(ms >= 0) || ms > 2147483647) {
    throw Napi::RangeError::New(info.Env(), "Expected a time limit from 0 to 2147483647 ms");
  }
  return static_cast<int>(ms);
}

// The environment object's string values, copied on the script thread.
Environment environmentArgument(const Napi::CallbackInfo& info, size_t index) {
  if (info.Length() <= index || !info[index].IsObject()) {
    throw Napi::TypeError::New(info.Env(), "Expected env to be an object");
  }
  const Napi::Object object = info[index].As<Napi::Object>();
  Environment environment;
  const Napi::Array names = object.GetPropertyNames();
  for (uint32_t i = 0; i < names.Length(); ++i) {
    const Napi::Value name = names.Get(i);
    const Napi::Value value = object.Get(name);
    if (name.IsString() && value.IsString()) {
      environment[name.As<Napi::String>().Utf8Value()] = value.As<Napi::String>().Utf8Value();
    }
  }
  return environment;
}

ostrel_dbus::EnvironmentLookup lookupIn(const Environment& environment) {
  return [&environment](const char* name) -> const char* {
    const auto found = environment.find(name);
    return found != environment.end() ? found->second.c_str() : nullptr;
  };
}

// { dir, socketPath } of an options object; empty when not given.
OwnSocket ownArgument(const Napi::CallbackInfo& info, size_t index) {
  OwnSocket own;
  if (info.Length() <= index || !info[index].IsObject()) return own;
  const Napi::Object options = info[index].As<Napi::Object>();
  const Napi::Value dir = options.Get("dir");
  const Napi::Value path = options.Get("socketPath");
  if (dir.IsString() && path.IsString()) {
    own = {dir.As<Napi::String>().Utf8Value(), path.As<Napi::String>().Utf8Value()};
  }
  return own;
}

Napi::Object probeObject(Napi::Env env, const BusProbe& probe) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("state", ostrel_dbus::busStateName(probe.state));
  object.Set("reason", probe.why);
  if (probe.serverPid > 0) object.Set("serverPid", static_cast<double>(probe.serverPid));
  if (probe.serverUid >= 0) object.Set("serverUid", static_cast<double>(probe.serverUid));
  return object;
}

Napi::Object choiceObject(Napi::Env env, const BusChoice& choice);

// checkAddress(address): { valid, reason } at once.
Napi::Value checkAddress(const Napi::CallbackInfo& info) {
  const std::string address = textArgument(info, 0, "address");
  std::string why;
  const bool valid = ostrel_dbus::readBusAddress(address, nullptr, &why);
  Napi::Object result = Napi::Object::New(info.Env());
  result.Set("valid", valid);
  result.Set("reason", valid ? "" : why);
  return result;
}

// choose(env): Promise of { address, source, reason, dir?, socketPath?, refused? }.
Napi::Value choose(const Napi::CallbackInfo& info) {
  auto environment = std::make_shared<Environment>(environmentArgument(info, 0));
  const uid_t uid = ::getuid();
  return PromiseWork<BusChoice>::start(
      info.Env(),
      [environment, uid] {
        return ostrel_dbus::chooseBus(
            lookupIn(*environment), uid, [uid](const std::string& address, const OwnSocket& own) {
              return ostrel_dbus::probeBus(address, ostrel_dbus::kSessionProbeMs, own, uid);
            });
      },
      [](Napi::Env env, BusChoice& choice) -> Napi::Value { return choiceObject(env, choice); });
}

// probe(address, timeoutMs, { dir, socketPath }?): Promise of { state, reason,
// serverPid?, serverUid? }.
Napi::Value probe(const Napi::CallbackInfo& info) {
  const std::string address = textArgument(info, 0, "address");
  const int timeoutMs = msArgument(info, 1, ostrel_dbus::kSessionProbeMs);
  const OwnSocket own = ownArgument(info, 2);
  const uid_t uid = ::getuid();
  return PromiseWork<BusProbe>::start(
      info.Env(),
      [address, timeoutMs, own, uid] {
        return ostrel_dbus::probeBus(address, timeoutMs, own, uid);
      },
      [](Napi::Env env, BusProbe& result) -> Napi::Value { return probeObject(env, result); });
}

// otherPrivateBus(env, chosenSocket, timeoutMs): Promise of the words that point at a
// private bus of this user elsewhere, or "".
Napi::Value otherPrivateBus(const Napi::CallbackInfo& info) {
  auto environment = std::make_shared<Environment>(environmentArgument(info, 0));
  const std::string chosen = textArgument(info, 1, "socketPath");
  const int timeoutMs = msArgument(info, 2, ostrel_dbus::kSessionProbeMs);
  const uid_t uid = ::getuid();
  return PromiseWork<std::string>::start(
      info.Env(),
      [environment, chosen, timeoutMs, uid] {
        return ostrel_dbus::otherPrivateBusHint(lookupIn(*environment), uid, chosen, timeoutMs);
      },
      [](Napi::Env env, std::string& hint) -> Napi::Value { return Napi::String::New(env, hint); });
}

Napi::Object choiceObject(Napi::Env env, const BusChoice& choice) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("address", choice.address);
  object.Set("source", choice.source);
  object.Set("reason", choice.reason);
  if (!choice.own.path.empty()) {
    object.Set("dir", choice.own.dir);
    object.Set("socketPath", choice.own.path);
  }
  if (!choice.refused.empty()) object.Set("refused", choice.refused);
  return object;
}

// privateBus(env): { address, source, reason, dir, socketPath } of the per-user private
// bus, at once (nothing is looked at).
Napi::Value privateBus(const Napi::CallbackInfo& info) {
  const Environment environment = environmentArgument(info, 0);
  return choiceObject(info.Env(), ostrel_dbus::privateBusChoice(lookupIn(environment), ::getuid()));
}

// prepareFolder(dir, address): "" when the private bus's folder is there (made when
// missing) and the user's own with only the user's entries, else why not (a refusal in
// the words of every refusal of a bus that is not the user's own).
Napi::Value prepareFolder(const Napi::CallbackInfo& info) {
  const std::string dir = textArgument(info, 0, "dir");
  const std::string address = textArgument(info, 1, "address");
  bool foreign = false;
  const std::string why = ostrel_dbus::prepareOwnFolder(dir, ::getuid(), &foreign);
  return Napi::String::New(info.Env(), foreign ? ostrel_dbus::foreignBusText(address, why) : why);
}

// serverOf(dir, socketPath): { pid, uid } of the server at the user's own socket, or
// null when there is none or it is not the user's. Connects and closes, sends nothing;
// waits at most 200 ms for the server to accept.
Napi::Value serverOf(const Napi::CallbackInfo& info) {
  const OwnSocket own{textArgument(info, 0, "dir"), textArgument(info, 1, "socketPath")};
  int fd = -1;
  ostrel_dbus::PeerCredentials server;
  std::string why;
  if (ostrel_dbus::connectOwnSocket(own, ::getuid(), 200, &fd, &server, &why) !=
      ostrel_dbus::Ownership::kOwn) {
    return info.Env().Null();
  }
  ::close(fd);
  Napi::Object result = Napi::Object::New(info.Env());
  result.Set("pid", static_cast<double>(server.pid));
  result.Set("uid", static_cast<double>(server.uid));
  return result;
}

// lock(dir, timeoutMs): Promise of { release() } holding the flock on dir/lock; rejects
// with why when the folder's lock file is not the user's or the wait runs out.
Napi::Value lock(const Napi::CallbackInfo& info) {
  const std::string dir = textArgument(info, 0, "dir");
  const int timeoutMs = msArgument(info, 1, 10000);
  const uid_t uid = ::getuid();
  using Held = std::shared_ptr<ostrel_dbus::FolderLock>;
  return PromiseWork<Held>::start(
      info.Env(),
      [dir, uid, timeoutMs] {
        auto held = std::make_shared<ostrel_dbus::FolderLock>(dir, uid, timeoutMs);
        if (!held->valid()) throw std::runtime_error(held->why());
        return held;
      },
      [](Napi::Env env, Held& held) -> Napi::Value {
        Napi::Object object = Napi::Object::New(env);
        Held kept = held;
        object.Set("release",
                   Napi::Function::New(
                       env, [kept](const Napi::CallbackInfo&) { kept->release(); }, "release"));
        return object;
      });
}

}  // namespace

void defineBusRule(Napi::Env env, Napi::Object exports) {
  Napi::Object rule = Napi::Object::New(env);
  rule.Set("checkAddress", Napi::Function::New(env, checkAddress, "checkAddress"));
  rule.Set("choose", Napi::Function::New(env, choose, "choose"));
  rule.Set("probe", Napi::Function::New(env, probe, "probe"));
  rule.Set("otherPrivateBus", Napi::Function::New(env, otherPrivateBus, "otherPrivateBus"));
  rule.Set("privateBus", Napi::Function::New(env, privateBus, "privateBus"));
  rule.Set("prepareFolder", Napi::Function::New(env, prepareFolder, "prepareFolder"));
  rule.Set("serverOf", Napi::Function::New(env, serverOf, "serverOf"));
  rule.Set("lock", Napi::Function::New(env, lock, "lock"));
  rule.Set("sessionProbeMs", Napi::Number::New(env, ostrel_dbus::kSessionProbeMs));
  exports.Set("busRule", rule);
}

}  // namespace corvelle
