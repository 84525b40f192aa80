#include "tools/archive_installer.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "test_root.h"

namespace ombrix::archive {
namespace {

namespace fs = std::filesystem;
using ombrix::testing::TestRoot;

// One entry of an archive made in the test.
struct Entry {
  std::string path;
  mode_t type = AE_IFREG;
  mode_t perm = 0644;
  std::string data;
  std::string symlink;   // for AE_IFLNK
  std::string hardlink;  // a hard link to this path
};

// Writes the entries as a gzip'ed tar (or a bare tar) with libarchive's writer. Every entry
// claims an owner that is not the test's, which must never be taken over.
void writeArchive(const std::string& file, const std::vector<Entry>& entries, bool gzip = true) {
  struct archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    archive_entry_set_uid(entry, 4321);
    archive_entry_set_gid(entry, 4321);
    if (!e.symlink.empty()) archive_entry_set_symlink(entry, e.symlink.c_str());
    if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
    if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, makedev(1, 3));
    const bool data = e.type == AE_IFREG && e.hardlink.empty();
    archive_entry_set_size(entry, data ? static_cast<la_int64_t>(e.data.size()) : 0);
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.path;
    if (data) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// A gzip'ed tar of a single header that claims 100 GiB, followed by one byte of data: the header
// is made by hand, since libarchive's writer would pad the entry to its claimed size.
void writeLyingArchive(const std::string& file) {
  char header[512] = {};
  std::snprintf(header, 100, "%s", "huge");
  std::snprintf(header + 100, 8, "%07o", 0644);
  std::snprintf(header + 108, 8, "%07o", 0);
  std::snprintf(header + 116, 8, "%07o", 0);
  // 100 GiB does not fit 11 octal digits: the size goes in base 256, as GNU tar writes it.
  header[124] = static_cast<char>(0x80);
  for (int i = 0, shift = 0; i < 11; ++i, shift += 8) {
    header[135 - i] = static_cast<char>(shift < 64 ? ((100ULL << 30) >> shift) & 0xff : 0);
  }
  std::snprintf(header + 136, 12, "%011o", 0);
  header[156] = '0';
  std::strcpy(header + 257, "ustar");  // with its terminating zero
  std::copy_n("00", 2, header + 263);  // the version field has no terminating zero
  std::memset(header + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  std::snprintf(header + 148, 8, "%06o", sum);
  std::string bytes(header, sizeof header);
  bytes += 'x';
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
  archive_entry* entry = archive_entry_new();
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
  ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK);
  archive_write_data(a, bytes.data(), bytes.size());
  archive_entry_free(entry);
  archive_write_close(a);
  archive_write_free(a);
}

// Every path below a folder with its type, mode and, for files, content: what "nothing changed"
// is checked against.
std::map<std::string, std::string> listing(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::ostringstream line;
    line << std::oct << st.st_mode << " uid " << std::dec << st.st_uid;
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(e.path(), std::ios::binary);
      line << " " << std::string(std::istreambuf_iterator<char>(in), {});
    } else if (S_ISLNK(st.st_mode)) {
      line << " -> " << fs::read_symlink(e.path()).string();
    }
    out[fs::relative(e.path(), folder).string()] = line.str();
  }
  return out;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// A sandbox with the destination folder, one entry already in it, and a folder beside it that
// holds a file no archive may touch.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dest_);
    fs::create_directories(dest_ + "/kept");
    std::ofstream(dest_ + "/kept/file") << "kept";
    fs::create_directories(outside_);
    std::ofstream(outside_ + "/victim") << "victim";
    ::chmod((outside_ + "/victim").c_str(), 0600);
  }

  TestRoot box_;
  const std::string dest_ = box_.Path("dest");
  const std::string outside_ = box_.Path("outside");
  const std::string file_ = box_.Path("a.tar.gz");
};

TEST_F(ArchiveTest, HostileArchivesAreRefusedAndNothingIsWritten) {
  const std::string victim = outside_ + "/victim";
  std::vector<Entry> many;
  for (int i = 0; i < 10000; ++i) many.push_back({.path = "f" + std::to_string(i)});
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"climbs out", {{.path = "../outside/x", .data = "x"}}, "fora da pasta"},
      {"climbs out later", {{.path = "a/../../outside/x", .data = "x"}}, "fora da pasta"},
      {"absolute path", {{.path = outside_ + "/abs", .data = "x"}}, "fora da pasta"},
      {"link to an absolute folder, then a file through it",
       {{.path = "l", .type = AE_IFLNK, .symlink = outside_}, {.path = "l/pwn", .data = "x"}},
       "link para fora"},
      {"link to the root", {{.path = "root", .type = AE_IFLNK, .symlink = "/"}}, "link para fora"},
      {"relative link that climbs out, then a file through it",
       {{.path = "a/l", .type = AE_IFLNK, .symlink = "../../outside"},
        {.path = "a/l/pwn", .data = "x"}},
       "link para fora"},
      {"hard link to an absolute file", {{.path = "h", .hardlink = victim}}, "link para fora"},
      {"hard link to /etc/shadow", {{.path = "h", .hardlink = "/etc/shadow"}}, "link para fora"},
      {"hard link that climbs out",
       {{.path = "h", .hardlink = "../outside/victim"}},
       "link para fora"},
      {"hard link to nothing of the archive",
       {{.path = "h", .hardlink = "later"}},
       "link para fora"},
      {"device node", {{.path = "null", .type = AE_IFCHR}}, "tipo de arquivo"},
      {"FIFO", {{.path = "fifo", .type = AE_IFIFO}}, "tipo de arquivo"},
      {"a file named twice",
       {{.path = "x", .data = "1"}, {.path = "x", .data = "2"}},
       "nome repetido"},
      {"10 000 entries", many, "5000 entradas"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file_);
    writeArchive(file_, c.entries);
    const auto before = listing(box_.Root());
    auto got = InstallTree(file_, dest_);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().Text().find(c.error), std::string::npos) << got.error().Text();
    EXPECT_EQ(listing(box_.Root()), before);
  }
}

TEST_F(ArchiveTest, SizeAndFormatAreChecked) {
  struct Case {
    const char* name;
    std::function<void()> write;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"one byte that claims 100 GiB", [&] { writeLyingArchive(file_); }, "bytes"},
      {"more bytes than allowed",
       [&] { writeArchive(file_, {{.path = "a", .data = std::string(600, 'a')}}); }, "bytes"},
      {"a bare tar", [&] { writeArchive(file_, {{.path = "a", .data = "a"}}, false); },
       "tar com gzip"},
      {"not an archive", [&] { std::ofstream(file_) << "plain text"; }, ""},
  };
  const Limits small{.max_bytes = 512, .max_entries = 10};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file_);
    c.write();
    const auto before = listing(box_.Root());
    auto tree = InstallTree(file_, dest_, small);
    ASSERT_FALSE(tree.ok());
    EXPECT_NE(tree.error().Text().find(c.error), std::string::npos) << tree.error().Text();
    const Error single = InstallSingleFile(file_, dest_ + "/one", 0755, small);
    EXPECT_FALSE(single.ok());
    EXPECT_EQ(listing(box_.Root()), before);
  }
}

TEST_F(ArchiveTest, ATreeReplacesItsTopLevelEntriesWithSafeModesAndOwners) {
  fs::create_directories(dest_ + "/metricbeat/old");
  writeArchive(file_, {
                          {.path = "metricbeat/", .type = AE_IFDIR, .perm = 0777},
                          {.path = "./metricbeat/metricbeat", .perm = 04775, .data = "program"},
                          {.path = "metricbeat/modules.d/system.yml", .perm = 02666, .data = "y"},
                          {.path = "metricbeat/sticky", .type = AE_IFDIR, .perm = 01777},
                          {.path = "metricbeat/current", .type = AE_IFLNK, .symlink = "metricbeat"},
                          {.path = "metricbeat/up", .type = AE_IFLNK, .symlink = "../metricbeat"},
                          {.path = "metricbeat/copy", .hardlink = "metricbeat/metricbeat"},
                          {.path = "README", .perm = 0600, .data = "r"},
                      });
  auto got = InstallTree(file_, dest_);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got.value(), (std::vector<std::string>{"metricbeat", "README"}));

  const std::string mb = dest_ + "/metricbeat";
  EXPECT_FALSE(fs::exists(mb + "/old"));
  EXPECT_EQ(readText(mb + "/metricbeat"), "program");
  EXPECT_EQ(modeOf(mb), S_IFDIR | 0755);
  EXPECT_EQ(modeOf(mb + "/metricbeat"), S_IFREG | 0755);
  EXPECT_EQ(modeOf(mb + "/modules.d/system.yml"), S_IFREG | 0644);
  EXPECT_EQ(modeOf(mb + "/sticky"), S_IFDIR | 0755);
  EXPECT_EQ(modeOf(dest_ + "/README"), S_IFREG | 0600);
  EXPECT_EQ(fs::read_symlink(mb + "/current"), "metricbeat");
  EXPECT_TRUE(fs::equivalent(mb + "/copy", mb + "/metricbeat"));
  struct stat st {};
  ASSERT_EQ(::stat((mb + "/metricbeat").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(readText(dest_ + "/kept/file"), "kept");
  // Nothing of the unpacking is left beside the destination.
  for (const auto& e : fs::directory_iterator(dest_)) {
    EXPECT_NE(e.path().filename().string().rfind(".unpack-", 0), 0u) << e.path();
  }
}

TEST_F(ArchiveTest, ASingleFileTakesTheFixedNameThroughARename) {
  const std::string image = dest_ + "/ommessenger.AppImage";
  // A link planted at the destination is replaced, never written through.
  fs::create_symlink(outside_ + "/victim", image);
  writeArchive(file_,
               {{.path = "OmMessenger-1.2.1-x86_64.AppImage", .perm = 04600, .data = "elf"}});
  const Error err = InstallSingleFile(file_, image, 0755);
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(readText(image), "elf");
  EXPECT_EQ(modeOf(image), S_IFREG | 0755);
  EXPECT_EQ(readText(outside_ + "/victim"), "victim");
  EXPECT_EQ(listing(dest_).size(), 3u);  // kept, kept/file, the image
}

TEST_F(ArchiveTest, ASingleFileArchiveHoldsExactlyOneRegularFile) {
  const std::string image = dest_ + "/ommessenger.AppImage";
  std::ofstream(image) << "previous";
  struct Case {
    const char* name;
    std::vector<Entry> entries;
  };
  const std::vector<Case> cases = {
      {"nothing", {}},
      {"two files", {{.path = "a", .data = "a"}, {.path = "b", .data = "b"}}},
      {"a link", {{.path = "a", .type = AE_IFLNK, .symlink = "/etc/shadow"}}},
      {"a folder", {{.path = "a/", .type = AE_IFDIR}}},
      {"a file and its hard link", {{.path = "a", .data = "a"}, {.path = "b", .hardlink = "a"}}},
      {"a FIFO", {{.path = "a", .type = AE_IFIFO}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file_);
    writeArchive(file_, c.entries);
    const auto before = listing(box_.Root());
    const Error err = InstallSingleFile(file_, image, 0755);
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.Text().find("exatamente um arquivo comum"), std::string::npos) << err.Text();
    EXPECT_EQ(listing(box_.Root()), before);
  }
}

}  // namespace
}  // namespace ombrix::archive
