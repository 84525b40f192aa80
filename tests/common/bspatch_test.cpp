#include "bspatch.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "files.h"

namespace ombrix {
namespace {

// The text of a result, or empty on error.
std::string orEmpty(const Result<std::string>& r) {
  return r.ok() ? r.value() : std::string();
}

namespace fs = std::filesystem;

std::string pseudoRandom(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

class BsdiffDir {
 public:
  BsdiffDir() {
    std::string tmpl = (fs::temp_directory_path() / "ombrix-bsdiff-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~BsdiffDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The patch Debian's bsdiff makes from old to new.
  std::string Diff(const std::string& old_data, const std::string& new_data) {
    std::ofstream(dir_ + "/old", std::ios::binary) << old_data;
    std::ofstream(dir_ + "/new", std::ios::binary) << new_data;
    auto r = Exec({"bsdiff", dir_ + "/old", dir_ + "/new", dir_ + "/patch"});
    EXPECT_TRUE(r.ok() && r->Success()) << (r.ok() ? r->err : r.error().Text());
    return orEmpty(ReadFile(dir_ + "/patch"));
  }

 private:
  std::string dir_;
};

// bsdiff's 64-bit number layout, for hand-made headers.
std::string offt(int64_t v) {
  uint64_t m = v < 0 ? static_cast<uint64_t>(-v) : static_cast<uint64_t>(v);
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((m >> (8 * i)) & 0xff);
  if (v < 0) out[7] = static_cast<char>(out[7] | 0x80);
  return out;
}

TEST(BspatchTest, AppliesPatchesMadeByBsdiff) {
  BsdiffDir dir;
  const std::string base = pseudoRandom(200000, 1);
  std::string edited = base;
  for (size_t i = 1000; i < edited.size(); i += 4099)
    edited[i] = static_cast<char>(edited[i] ^ 0x5a);
  struct Case {
    const char* name;
    std::string old_data, new_data;
  } cases[] = {
      {"scattered edits", base, edited},
      {"grown", base, base.substr(0, 50000) + pseudoRandom(30000, 2) + base.substr(50000)},
      {"shrunk", base, base.substr(120000, 40000)},
      {"unrelated", std::string("x"), pseudoRandom(5000, 3)},
      {"same", base, base},
  };
  for (const auto& c : cases) {
    const std::string patch = dir.Diff(c.old_data, c.new_data);
    auto got = ApplyPatch(c.old_data, patch);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    EXPECT_TRUE(*got == c.new_data) << c.name;
  }
}

TEST(BspatchTest, RefusesDamagedPatches) {
  BsdiffDir dir;
  const std::string old_data = pseudoRandom(4000, 4);
  std::string new_data = old_data;
  new_data.replace(100, 10, "0123456789");
  const std::string good = dir.Diff(old_data, new_data);
  ASSERT_TRUE(ApplyPatch(old_data, good).ok());
  const std::string body = good.substr(32);
  const auto header = [](int64_t ctrl, int64_t diff, int64_t size) {
    return std::string("BSDIFF40") + offt(ctrl) + offt(diff) + offt(size);
  };
  const int64_t ctrl_len = static_cast<int64_t>(body.size()) / 3;  // never the real split

  struct Case {
    const char* name;
    std::string patch;
    size_t max_new = kMaxPatchedSize;
  } cases[] = {
      {"empty", ""},
      {"short header", good.substr(0, 31)},
      {"bad magic", "BSDIFF41" + good.substr(8)},
      {"negative control length", header(-1, 10, 4000) + body},
      {"negative diff length", header(10, -1, 4000) + body},
      {"negative new size", header(10, 10, -4000) + body},
      {"control longer than patch", header(1 << 30, 0, 4000) + body},
      {"blocks longer than patch",
       header(ctrl_len, static_cast<int64_t>(body.size()), 4000) + body},
      {"huge new size", header(ctrl_len, ctrl_len, int64_t{1} << 62) + body},
      {"new size over the bound", good, 3999},
      {"truncated blocks", good.substr(0, good.size() - 20)},
      {"wrong split of the blocks", header(ctrl_len, ctrl_len, 4000) + body},
      {"larger new size than the blocks hold", good.substr(0, 24) + offt(5000) + body},
  };
  for (const auto& c : cases) {
    auto got = ApplyPatch(old_data, c.patch, c.max_new);
    EXPECT_FALSE(got.ok()) << c.name;
  }
}

TEST(BspatchTest, RefusesControlEntriesOutsideTheNewFile) {
  // Control entries are bzip2-compressed triples; make them with the real bzip2 program.
  BsdiffDir dir;
  const auto bz = [](const std::string& data) {
    auto r = Output({"bzip2", "-c"}, {.input = data});
    EXPECT_TRUE(r.ok());
    return orEmpty(r);
  };
  const std::string empty = bz("");
  struct Case {
    const char* name;
    std::string ctrl;
    std::string diff;
  } cases[] = {
      {"add past the end", offt(20) + offt(0) + offt(0), std::string(20, '\0')},
      {"negative add", offt(-1) + offt(0) + offt(0), ""},
      {"copy past the end", offt(0) + offt(11) + offt(0), ""},
      {"seek overflow", offt(1) + offt(0) + offt(INT64_MAX) + offt(1) + offt(0) + offt(INT64_MAX),
       "\1\1"},
      {"control ends early", offt(5) + offt(0), std::string(5, '\0')},
  };
  for (const auto& c : cases) {
    const std::string ctrl = bz(c.ctrl);
    const std::string diff = bz(c.diff);
    const std::string patch = std::string("BSDIFF40") + offt(static_cast<int64_t>(ctrl.size())) +
                              offt(static_cast<int64_t>(diff.size())) + offt(10) + ctrl + diff +
                              empty;
    EXPECT_FALSE(ApplyPatch("0123456789", patch).ok()) << c.name;
  }
}

// The fuzzer's hand-made seeds: one byte n, n bytes of the old file, a patch made by bsdiff. The
// corpus also holds what fuzzing found, named by its SHA-1, which may be any input.
TEST(BspatchTest, FuzzSeedsApply) {
  const fs::path corpus = fs::path(OMBRIX_TESTS_DIR) / "fuzz" / "corpus" / "bspatch";
  const auto found = [](const std::string& name) {
    return name.size() == 40 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    if (found(entry.path().filename().string())) continue;
    const std::string data = orEmpty(ReadFile(entry.path().string()));
    ASSERT_FALSE(data.empty()) << entry.path();
    const size_t old_len = static_cast<unsigned char>(data[0]);
    auto got = ApplyPatch(std::string_view(data).substr(1, old_len),
                          std::string_view(data).substr(1 + old_len));
    EXPECT_TRUE(got.ok()) << entry.path() << ": " << got.error().Text();
    ++seen;
  }
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace ombrix
