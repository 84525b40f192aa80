// A shared library loaded only while something uses it. A program that is mostly idle (the agent
// between two web requests) does not keep a large library and everything it pulls in mapped and
// resident for a path it takes a few times a day: the library is opened when the first lease is
// taken and closed once no lease has been held for the idle delay, so a burst of uses (the
// inventory cycle's requests, a script's result and its database rows) opens it once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "result.h"

namespace ombrix {

class LazyLibrary {
 public:
  using Clock = std::chrono::steady_clock;
  // How long an unused library stays loaded: the longest pause inside a burst of uses (an
  // inventory cycle waits several seconds for apt between two requests) with room to spare,
  // and still short against the hours between bursts (bench/README.md has the figures).
  static constexpr std::chrono::milliseconds kIdleDelay = std::chrono::seconds(30);

  // bind runs right after the library is opened: it looks its symbols up (Bind) and runs the
  // library's own start-up; unbind runs before it is closed (the library's clean-up). A zero
  // idle delay closes the library with the last lease.
  LazyLibrary(std::string soname, std::function<Error(void* handle)> bind,
              std::function<void()> unbind = {}, std::chrono::milliseconds idle_delay = kIdleDelay);
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;
  // Closes the library at once if it is open and idle; no lease may outlive it.
  ~LazyLibrary();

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

  // Opens the library unless it is open; the error names the library and why it failed. While
  // the library is being closed this waits and opens it again.
  Result<Lease> Acquire();
  bool Loaded() const;
  // How many times the library has been opened (for tests and figures).
  size_t Loads() const;
  // Counts from the next time the last lease is dropped.
  void SetIdleDelay(std::chrono::milliseconds delay);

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
  // The library's clean-up and the closing, under mu_ so that no lease can be taken meanwhile.
  void closeLocked();
  // The unload timer's thread: lives while the library is open and unused, and ends once it has
  // closed it or a lease is taken again (the release that ends that use starts a new one).
  void unloadWhenIdle();

  const std::string soname_;
  const std::function<Error(void*)> bind_;
  const std::function<void()> unbind_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  void* handle_ = nullptr;
  size_t leases_ = 0;
  size_t loads_ = 0;
  std::chrono::milliseconds idle_delay_;
  Clock::time_point deadline_;  // when the unused library is closed
  bool timer_running_ = false;
  bool stopping_ = false;  // the destructor runs: the timer ends at once
};

}  // namespace ombrix

// A library's table of functions, each named once. LIST(X) names every function the program
// takes from the library as X(name); OMBRIX_LAZY_SYMBOLS(Type, LIST) declares the struct Type
// with one member per name, typed by the library's own header (so a call is checked as if it
// were linked), and its Bind(handle), which looks every one of them up. A table is filled
// when its library is opened and used only under a lease.
// The member is named by the argument itself, which no parentheses may enclose.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define OMBRIX_LAZY_SYMBOL_MEMBER(name) decltype(&::name) name = nullptr;
#define OMBRIX_LAZY_SYMBOL_BIND(name) \
  if (::ombrix::Error err = ::ombrix::LazyLibrary::Bind(handle, #name, name); !err.ok()) return err;
#define OMBRIX_LAZY_SYMBOLS(Type, LIST)  \
  struct Type {                          \
    LIST(OMBRIX_LAZY_SYMBOL_MEMBER)      \
    ::ombrix::Error Bind(void* handle) { \
      LIST(OMBRIX_LAZY_SYMBOL_BIND)      \
      return {};                         \
    }                                    \
  }
