// model.cfg written through the model grammar: what writeModelFile gives,
// parseModelFile reads back as the same plugins, whatever a name holds and
// however the file it came from was laid out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vrx/host/ModelFiles.h"

namespace {

using vrx::host::ModelFile;

ModelFile parsed(const std::string& text) {
  ModelFile model;
  std::string error;
  EXPECT_TRUE(vrx::host::parseModelFile("model.cfg", text, &model, &error)) << error << "\n" << text;
  return model;
}

TEST(ModelFileWriteTest, EveryNameReadsBackAsItWas) {
  const std::vector<std::string> names = {
      "relay",
      "./libbait.so",
      "libbait.so",
      "../lib dir/libbait.so",
      "/abs/lib \"quoted\"/libx.so",
      "back\\slash.so",
      "tab\there.so",
      "#not-a-comment.so",
      "line\nbreak.so",
      "\x01\x1b[2J.so",
      "\xc3\xa9t\xc3\xa9/\xe6\x97\xa5.so",
      "\xe2\x80\xaeoverride.so",
      "\xff\xfe.so",
      "",
  };
  for (const std::string& name : names) {
    const std::string text = vrx::host::writeModelFile(ModelFile{{name}});
    EXPECT_EQ(parsed(text).plugins, std::vector<std::string>{name}) << text;
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line for " << text;
  }
}

// A hand-written file (comments, blanks and tabs, quoted paths) written again
// names the same plugins in the same order, and writing that changes nothing.
TEST(ModelFileWriteTest, AHandWrittenFileWrittenAgainNamesTheSamePlugins) {
  const std::string handWritten =
      "# the model's plugins\n"
      "\n"
      "   plugin\t relay   # mirrors item 0\n"
      "plugin \"../lib \\\"dir\\\"/libbait.so\"\n"
      "\tplugin ./local.so#no blank before the comment\n"
      "plugin \"a # inside quotes\"\n";
  const ModelFile first = parsed(handWritten);
  ASSERT_EQ(first.plugins,
            (std::vector<std::string>{"relay", "../lib \"dir\"/libbait.so", "./local.so", "a # inside quotes"}));
  const std::string written = vrx::host::writeModelFile(first);
  EXPECT_EQ(parsed(written).plugins, first.plugins) << written;
  EXPECT_EQ(vrx::host::writeModelFile(parsed(written)), written);
}

// The loader's rule for a name that is a file, not lib<name>.so.
TEST(ModelFileWriteTest, ANameIsAFileWithASlashOrASharedObjectEnding) {
  const struct {
    const char* name;
    bool file;
  } cases[] = {{"relay", false}, {"librelay", false}, {".so", false}, {"x.so", true}, {"./x", true},
               {"dir/x.so", true}, {"/abs", true}, {"x.so.1", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(vrx::host::namesPluginFile(c.name), c.file) << c.name;
}

}  // namespace
