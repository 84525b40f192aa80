#include "files.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "test_root.h"

namespace ombrix {
namespace {

TEST(Files, Filters) {
  struct Case {
    std::string (*fn)(std::string_view);
    const char* input;
    const char* want;
  } cases[] = {
      {FilterIpv4, "inet 192.168.0.10/24 brd", "192.168.0.10"},
      {FilterIpv4, "no address", ""},
      {FilterInt, "MemTotal: 16384 kB", "16384"},
      {FilterInt, "none", ""},
      {FilterVersion, "x11vnc: 0.9.16 lastmod: 2019-01-05", "0.9.16"},
      {FilterVersion, "version 1a2b3", "1a2b3"},
      {FilterVersion, "10.2", "10.2"},
      {FilterVersion, "v", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.input), c.want) << c.input;
}

TEST(Files, ExistenceChecks) {
  testing::TestRoot root;
  EXPECT_TRUE(FileExist(root.Path("etc/conf.json")));
  EXPECT_FALSE(FileExist(root.Path("etc")));
  EXPECT_TRUE(DirExist(root.Path("etc")));
  EXPECT_FALSE(DirExist(root.Path("etc/conf.json")));
  EXPECT_FALSE(FileExist(root.Path("missing")));
  EXPECT_FALSE(DirExist(root.Path("missing")));
}

TEST(Files, ReadJSONFileErrors) {
  testing::TestRoot root;
  struct Case {
    const char* content;
    bool ok;
  } cases[] = {
      {R"({"a": 1})", true}, {"[1, 2]", false}, {"{broken", false}, {"", false}, {"\"x\"", false}};
  for (const auto& c : cases) {
    std::ofstream(root.Path("f.json"), std::ios::trunc) << c.content;
    auto r = ReadJSONFile(root.Path("f.json"));
    EXPECT_EQ(r.ok(), c.ok) << c.content;
    if (!r.ok()) {
      EXPECT_FALSE(r.error().Text().empty());
    }
  }
  EXPECT_FALSE(ReadJSONFile(root.Path("missing.json")).ok());
  // Nesting beyond the reader's depth bound is refused.
  std::ofstream(root.Path("f.json"), std::ios::trunc)
      << "{\"a\":" << std::string(100, '[') << std::string(100, ']') << "}";
  auto deep = ReadJSONFile(root.Path("f.json"));
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().Text().find("níveis de aninhamento"), std::string::npos);
}

TEST(Files, WriteJSONFileReplacesAtomicallyWithItsMode) {
  testing::TestRoot root;
  const std::string path = root.Path("out.json");
  std::ofstream(path) << "old content that is longer than the new one";
  ::chmod(path.c_str(), 0600);
  const mode_t old_umask = ::umask(077);
  ASSERT_TRUE(WriteJSONFile(Json{{"b", 1}, {"a", "<"}}, path).ok());
  ::umask(old_umask);
  EXPECT_EQ(root.ReadText("out.json"), "{\n\"a\": \"\\u003c\",\n\"b\": 1\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // No temporary file is left beside it.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(root.Root())) ++entries;
  EXPECT_EQ(entries, 3);  // etc, logs, out.json
  EXPECT_FALSE(WriteJSONFile(Json::object(), root.Path("no/such/dir/x.json")).ok());
}

TEST(Files, Yaml) {
  testing::TestRoot root;
  YAML::Node n;
  n["metricbeat"]["period"] = "10s";
  ASSERT_TRUE(WriteYAMLFile(n, root.Path("m.yml")).ok());
  auto back = ReadYAMLFile(root.Path("m.yml"));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value()["metricbeat"]["period"].as<std::string>(), "10s");
  EXPECT_FALSE(ReadYAMLFile(root.Path("missing.yml")).ok());
  // A parse error is an error, not an empty document.
  std::ofstream(root.Path("bad.yml")) << "a: [1, 2\n";
  auto bad = ReadYAMLFile(root.Path("bad.yml"));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Text().find("bad.yml"), std::string::npos) << bad.error().Text();
}

TEST(Files, CreateDependenciesDir) {
  testing::TestRoot root;
  ASSERT_TRUE(CreateDependenciesDir().ok());
  struct stat st {};
  ASSERT_EQ(::stat(GetPaths().DependenciesDir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(CreateDependenciesDir().ok());  // already there
}

}  // namespace
}  // namespace ombrix
