#include "lazy_library.h"

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dev_service.h"
#include "http_client.h"
#include "test_root.h"

namespace ombrix {
namespace {

// Whether this process maps a file whose name holds part (from /proc/self/maps).
[[maybe_unused]] bool mapped(const std::string& part) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

// The library is opened with the first lease, shared by the leases taken meanwhile, and closed
// with the last one; its start-up and clean-up run once per opening.
TEST(LazyLibrary, OpenWhileLeasedClosedWithTheLastLease) {
  int binds = 0, unbinds = 0;
  const char* (*version)() = nullptr;
  LazyLibrary lib(
      "libcurl.so.4",
      [&](void* handle) {
        ++binds;
        return LazyLibrary::Bind(handle, "curl_version", version);
      },
      [&] { ++unbinds; });
  EXPECT_FALSE(lib.Loaded());
  {
    auto first = lib.Acquire();
    ASSERT_TRUE(first.ok()) << first.error().Text();
    EXPECT_TRUE(lib.Loaded());
    EXPECT_EQ(std::string(version()).rfind("libcurl/", 0), 0u);
    {
      auto second = lib.Acquire();
      ASSERT_TRUE(second.ok());
      EXPECT_EQ(binds, 1);
    }
    EXPECT_TRUE(lib.Loaded()) << "closed while a lease was still held";
    EXPECT_EQ(unbinds, 0);
  }
  EXPECT_FALSE(lib.Loaded());
  EXPECT_EQ(unbinds, 1);
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer build keeps libraries mapped
  EXPECT_FALSE(mapped("libcurl.so")) << "the library is still mapped after its last lease";
#endif
  // A new lease opens it again.
  ASSERT_TRUE(lib.Acquire().ok());
  EXPECT_EQ(binds, 2);
  EXPECT_EQ(lib.Loads(), 2u);
}

TEST(LazyLibrary, AMissingLibraryOrSymbolIsAnErrorAndLeavesNothingOpen) {
  struct Case {
    std::string soname, symbol, want;
  } cases[] = {
      {"libombrix-nao-existe.so.0", "x", "libombrix-nao-existe.so.0: "},
      {"libcurl.so.4", "curl_nao_existe", "libcurl.so.4: símbolo ausente: curl_nao_existe"},
  };
  for (const auto& c : cases) {
    void (*fn)() = nullptr;
    LazyLibrary lib(c.soname, [&](void* h) { return LazyLibrary::Bind(h, c.symbol.c_str(), fn); });
    for (int attempt = 0; attempt < 2; ++attempt) {  // a failure is not remembered
      auto lease = lib.Acquire();
      ASSERT_FALSE(lease.ok()) << c.soname;
      EXPECT_EQ(lease.error().Text().rfind(c.want, 0), 0u) << lease.error().Text();
      EXPECT_FALSE(lib.Loaded());
    }
    EXPECT_EQ(lib.Loads(), 0u);
  }
}

// The web client holds libcurl only while a request is under way.
TEST(LazyLibrary, TheWebClientLoadsCurlPerRequest) {
  testing::TestRoot root;
  testing::DevService dev(root.Root());
  ASSERT_TRUE(dev.Up());
  std::ofstream(dev.Files() + "/a.txt") << "conteúdo";
  LazyLibrary& lib = http::CurlLibrary();
  const size_t before = lib.Loads();
  std::optional<bool> loaded_during;
  HttpRequest request{.url = dev.Url() + "/a.txt", .sink = [&](std::string_view) {
                        loaded_during = lib.Loaded();
                        return true;
                      }};
  for (int i = 0; i < 2; ++i) {
    auto r = http::Do(request);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->StatusCode, 200);
    ASSERT_TRUE(loaded_during.has_value());
    EXPECT_TRUE(*loaded_during);
    EXPECT_FALSE(lib.Loaded());
  }
  EXPECT_EQ(lib.Loads(), before + 2);
}

}  // namespace
}  // namespace ombrix
