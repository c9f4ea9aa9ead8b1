#include "loophold.h"

namespace corvelle {

struct LoopHold::Shared {
  napi_threadsafe_function function = nullptr;
  // The hold that uses the function; cleared when it lets go first.
  LoopHold* hold = nullptr;
};

bool LoopHold::set(bool active) {
  if (!active) {
    if (shared_ != nullptr && referenced_) napi_unref_threadsafe_function(env_, shared_->function);
    referenced_ = false;
    return true;
  }
  if (shared_ == nullptr) {
    napi_value name;
    if (napi_create_string_utf8(env_, "Ostrel Adapter", NAPI_AUTO_LENGTH, &name) != napi_ok) {
      return false;
    }
    auto* shared = new Shared;
    // No script function and no call: the function only holds the loop.
    if (napi_create_threadsafe_function(
            env_, nullptr, nullptr, name, 0, 1, shared, &LoopHold::finalize, nullptr,
            [](napi_env, napi_value, void*, void*) {}, &shared->function) != napi_ok) {
      delete shared;
      return false;
    }
    shared->hold = this;
    shared_ = shared;
    referenced_ = true;
    return true;
  }
  if (!referenced_) napi_ref_threadsafe_function(env_, shared_->function);
  referenced_ = true;
  return true;
}

void LoopHold::release() {
  if (shared_ == nullptr) return;
  shared_->hold = nullptr;
  napi_release_threadsafe_function(shared_->function, napi_tsfn_release);
  shared_ = nullptr;
  referenced_ = false;
}

void LoopHold::finalize(napi_env /*env*/, void* data, void* /*hint*/) {
  auto* shared = static_cast<Shared*>(data);
  // Ended by the host while still held (the environment ends): the hold lets go.
  if (shared->hold != nullptr) {
    shared->hold->shared_ = nullptr;
    shared->hold->referenced_ = false;
  }
  delete shared;
}

}  // namespace corvelle
