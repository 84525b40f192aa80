// One small owner for every C handle: a value plus the function that releases it.
#pragma once

#include <unistd.h>

#include <utility>

namespace ombrix {

template <class T, auto Release, T Invalid = T{}>
class UniqueResource {
 public:
  UniqueResource() = default;
  explicit UniqueResource(T v) : v_(v) {}
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  UniqueResource(UniqueResource&& o) noexcept : v_(std::exchange(o.v_, Invalid)) {}
  UniqueResource& operator=(UniqueResource&& o) noexcept {
    if (this != &o) reset(std::exchange(o.v_, Invalid));
    return *this;
  }
  ~UniqueResource() { reset(); }

  T get() const { return v_; }
  bool valid() const { return v_ != Invalid; }
  explicit operator bool() const { return valid(); }
  T release() { return std::exchange(v_, Invalid); }
  void reset(T v = Invalid) {
    if (v_ != Invalid) Release(v_);
    v_ = v;
  }

 private:
  T v_ = Invalid;
};

inline void closeFd(int fd) {
  ::close(fd);
}
// A file descriptor closed on destruction.
using UniqueFd = UniqueResource<int, closeFd, -1>;

}  // namespace ombrix
