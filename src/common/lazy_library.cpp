#include "lazy_library.h"

#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>

#include <utility>

#include "tasks.h"

namespace ombrix {
namespace {

// Under the address sanitizer a library stays mapped once opened: its leak check runs at exit
// and must still find the library's own references to what it allocated.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kKeep = RTLD_NODELETE;
#else
constexpr int kKeep = 0;
#endif

}  // namespace

LazyLibrary::LazyLibrary(std::string soname, std::function<Error(void*)> bind,
                         std::function<void()> unbind, std::chrono::milliseconds idle_delay)
    : soname_(std::move(soname)),
      bind_(std::move(bind)),
      unbind_(std::move(unbind)),
      idle_delay_(idle_delay) {}

LazyLibrary::~LazyLibrary() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  cv_.wait(lock, [this] { return !timer_running_; });
  if (handle_ != nullptr) closeLocked();
}

LazyLibrary::Lease::~Lease() {
  if (lib_) lib_->release();
}

Result<LazyLibrary::Lease> LazyLibrary::Acquire() {
  std::lock_guard lock(mu_);
  if (handle_ == nullptr) {
    void* handle = ::dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL | kKeep);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      return Error::New(soname_ + ": " + (why ? why : "não foi possível carregar"));
    }
    if (Error err = bind_ ? bind_(handle) : Error(); !err.ok()) {
      ::dlclose(handle);
      return Error::New(soname_ + ": " + err.Text());
    }
    handle_ = handle;
    ++loads_;
  }
  ++leases_;
  return Lease(this);
}

void LazyLibrary::release() {
  std::lock_guard lock(mu_);
  if (--leases_ > 0) return;
  if (idle_delay_ <= std::chrono::milliseconds::zero()) {
    closeLocked();
    return;
  }
  const Clock::time_point deadline = Clock::now() + idle_delay_;
  const bool sooner = deadline < deadline_;
  deadline_ = deadline;
  if (timer_running_) {
    // A later deadline is seen when the timer wakes for the earlier one.
    if (sooner) cv_.notify_all();
    return;
  }
  timer_running_ = Go("descarga de " + soname_, [this] { unloadWhenIdle(); });
  // Without a thread for the timer the library is closed now, as it was before a burst.
  if (!timer_running_) closeLocked();
}

void LazyLibrary::unloadWhenIdle() {
  ::pthread_setname_np(::pthread_self(), "ombrix-unload");
  std::unique_lock lock(mu_);
  while (!stopping_ && leases_ == 0 && handle_ != nullptr) {
    if (Clock::now() >= deadline_) {
      closeLocked();
      break;
    }
    cv_.wait_until(lock, deadline_);
  }
  timer_running_ = false;
  // The destructor may be waiting for this thread; nothing of this object is touched after the
  // lock is released.
  cv_.notify_all();
}

void LazyLibrary::closeLocked() {
  if (unbind_) unbind_();
  ::dlclose(handle_);
  handle_ = nullptr;
  // What the library freed goes back to the system, not only to the allocator's free lists.
  ::malloc_trim(0);
}

bool LazyLibrary::Loaded() const {
  std::lock_guard lock(mu_);
  return handle_ != nullptr;
}

size_t LazyLibrary::Loads() const {
  std::lock_guard lock(mu_);
  return loads_;
}

void LazyLibrary::SetIdleDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  idle_delay_ = delay;
}

void* LazyLibrary::symbol(void* handle, const char* name) {
  return ::dlsym(handle, name);
}

}  // namespace ombrix
