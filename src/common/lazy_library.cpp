#include "lazy_library.h"

#include <dlfcn.h>
#include <malloc.h>

#include <utility>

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
                         std::function<void()> unbind)
    : soname_(std::move(soname)), bind_(std::move(bind)), unbind_(std::move(unbind)) {}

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

void* LazyLibrary::symbol(void* handle, const char* name) {
  return ::dlsym(handle, name);
}

}  // namespace ombrix
