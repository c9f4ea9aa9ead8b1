/*
 * Exposes signalOnParentExit, which checks a signal number, asks the Linux kernel to send it when
 * the parent process ends, and returns the parent's pid, or -1 when the request fails or the
 * platform lacks it.
 */
#include "parentdeath.h"

#ifdef __linux__
#include <sys/prctl.h>
#include <unistd.h>
#endif

namespace corvelle {
namespace {

Napi::Value signalOnParentExit(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsNumber()) {
    throw Napi::TypeError::New(env, "Expected signal to be a number");
  }
  const int signal = info[0].As<Napi::Number>().Int32Value();
  if (signal < 1 || signal > 64) throw Napi::RangeError::New(env, "Not a signal number");
#ifdef __linux__
  if (prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(signal)) != 0) {
    return Napi::Number::New(env, -1);
  }
  // Read after the request, so a parent that had already ended shows up as a different pid here.
  return Napi::Number::New(env, getppid());
#else
  return Napi::Number::New(env, -1);
#endif
}

}  // namespace

void defineParentDeath(Napi::Env env, Napi::Object exports) {
  exports.Set("signalOnParentExit",
              Napi::Function::New(env, signalOnParentExit, "signalOnParentExit"));
}

}  // namespace corvelle
