// A shared library loaded only while something uses it. A program that is mostly idle (the agent
// between two web requests) does not keep a large library and everything it pulls in mapped and
// resident for a path it takes a few times a day: the library is opened when the first lease is
// taken and closed when the last one is dropped.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "result.h"

namespace ombrix {

class LazyLibrary {
 public:
  // bind runs right after the library is opened: it looks its symbols up (Bind) and runs the
  // library's own start-up; unbind runs before it is closed (the library's clean-up).
  LazyLibrary(std::string soname, std::function<Error(void* handle)> bind,
              std::function<void()> unbind = {});
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // Keeps the library open while it lives. Everything the library handed out (handles, lists)
  // must be released before its lease.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : lib_(other.lib_) { other.lib_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    ~Lease();

   private:
    friend class LazyLibrary;
    explicit Lease(LazyLibrary* lib) : lib_(lib) {}
    LazyLibrary* lib_;
  };

  // Opens the library unless it is open; the error names the library and why it failed.
  Result<Lease> Acquire();
  bool Loaded() const;
  // How many times the library has been opened (for tests and figures).
  size_t Loads() const;

  // Looks name up in handle into fn; the error names the missing symbol.
  template <class F>
  static Error Bind(void* handle, const char* name, F*& fn) {
    void* sym = symbol(handle, name);
    if (sym == nullptr) return Error::New(std::string("símbolo ausente: ") + name);
    fn = reinterpret_cast<F*>(sym);
    return {};
  }

 private:
  static void* symbol(void* handle, const char* name);
  void release();

  const std::string soname_;
  const std::function<Error(void*)> bind_;
  const std::function<void()> unbind_;
  mutable std::mutex mu_;
  void* handle_ = nullptr;
  size_t leases_ = 0;
  size_t loads_ = 0;
};

}  // namespace ombrix
