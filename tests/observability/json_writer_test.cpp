// The JSON writer: exact text layout, and output that a standard JSON parser
// accepts.
#include "graph/json_writer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Binary mode keeps every byte for the exact comparisons below. A file that cannot be opened gives
// an empty string, not an error.
std::string read_file(std::string const& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class JsonFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kdu_json_XXXXXX";
    // mkdtemp fills in the X's in place, so tmpl has to be a writable array and dir_ can only be
    // set afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/out.json";
  }
  void TearDown() override {
    // The file goes first because rmdir removes only empty directories. A test that never made
    // out.json just lets unlink fail.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_, path_;
};

TEST_F(JsonFile, ObjectRootExampleLayout) {
  {
    // The nested scopes end the child before the root and the root before the read, so both
    // closing braces are in the file by then.
    json_writer::ObjectFile w(path_);
    w.root().add_null("a");
    {
      auto b = w.root().add_object("b");
      b->add_null("c");
    }
  }
  EXPECT_EQ(read_file(path_), "{\n  \"a\": null,\n  \"b\": {\n    \"c\": null\n  }\n}");
}

TEST_F(JsonFile, EmptyArrayRootAndThreeNulls) {
  { json_writer::ArrayFile w(path_); }
  // An empty container still puts its closing bracket on a new line, and no newline follows the
  // root.
  EXPECT_EQ(read_file(path_), "[\n]");
  {
    json_writer::ArrayFile w(path_);  // truncates the earlier output
    w.root().add_null();
    w.root().add_null();
    w.root().add_null();
  }
  EXPECT_EQ(read_file(path_), "[\n  null,\n  null,\n  null\n]");
}

TEST(JsonWriter, KeysAreCopiedUnchanged) {
  std::ostringstream os;
  {
    json_writer::Object o(os, 0);
    // The C++ escapes stand for a real quote, backslash and newline; the expected text holds the
    // same three bytes, with no JSON escaping added.
    o.add_null("a\"b\\c\n");
  }
  EXPECT_EQ(os.str(), "{\n  \"a\"b\\c\n\": null\n}");
}

TEST(JsonWriter, NestingDepthsAndEmptyChildren) {
  std::ostringstream os;
  {
    json_writer::Array a(os, 0);
    { auto o = a.add_object(); }
    {
      // Locals are destroyed in reverse order, so o writes its brace before inner writes its
      // bracket. Members are indented two spaces per level: "k" inside the depth 2 object gets 2 *
      // (2 + 1) = 6.
      auto inner = a.add_array();
      EXPECT_EQ(inner->depth(), 1u);
      auto o = inner->add_object();
      EXPECT_EQ(o->depth(), 2u);
      { auto arr = o->add_array("k"); }
      o->add_null("z");
    }
  }
  EXPECT_EQ(os.str(),
            "[\n"
            "  {\n"
            "  },\n"
            "  [\n"
            "    {\n"
            "      \"k\": [\n"
            "      ],\n"
            "      \"z\": null\n"
            "    }\n"
            "  ]\n"
            "]");
}

// A file that cannot be opened: every item is lost, with no exception, no
// message and no file.
TEST_F(JsonFile, UnopenableFileLosesOutputSilently) {
  // The parent directory is never created, which is what makes the open fail.
  const std::string missing = dir_ + "/no-such-dir";
  const std::string path = missing + "/x.json";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The block also covers the destructors of c and w, so closing the containers must not throw
  // either.
  EXPECT_NO_THROW({
    json_writer::ObjectFile w(path);
    w.root().add_null("a");
    auto c = w.root().add_array("b");
    c->add_null();
  });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(access(missing.c_str(), F_OK), 0);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

// Python's json module parses what the writer produced, with the structure
// that was written.
TEST_F(JsonFile, StandardParserAcceptsOutput) {
  {
    json_writer::ObjectFile w(path_);
    w.root().add_null("first");
    {
      auto list = w.root().add_array("list");
      list->add_null();
      {
        auto o = list->add_object();
        o->add_null("x");
        { auto e = o->add_object("empty"); }
      }
      { auto e = list->add_array(); }
    }
    { auto e = w.root().add_object("last"); }
  }
  if (system("python3 -c 'import json' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not available";
  const std::string expected =
      "{'first': None, 'list': [None, {'x': None, 'empty': {}}, []], 'last': {}}";
  // repr prints null as None and keeps the members in file order, so the comparison checks order
  // as well as nesting.
  const std::string cmd = "python3 -c 'import json,sys; print(repr(json.load(open(sys.argv[1]))))' " + path_;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512] = {};
  const size_t got = fread(buf, 1, sizeof buf - 1, p);
  const int rc = pclose(p);
  // A parse error makes python3 exit with a non-zero status, which stops the test here before the
  // text is compared.
  ASSERT_EQ(rc, 0);
  std::string out(buf, got);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  EXPECT_EQ(out, expected);
}

}  // namespace
