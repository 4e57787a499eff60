/*
 * Checks how script text is split into simple commands, redirections, pipeline numbers and nesting
 * depths. Most cases compare only the words, through a helper that drops the other fields;
 * separate tests look at those fields directly. The last test feeds nesting far past the limit and
 * expects a refusal.
 */
#include "security/shell_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ardun::security {
namespace {

using Words = std::vector<std::vector<std::string>>;

// A refused script is reported as a test failure and gives an empty list, so the caller's
// comparison still runs.
Words WordsOf(std::string_view script) {
  auto commands = ReadShellCommands(script, 16);
  EXPECT_TRUE(commands.has_value()) << script;
  Words out;
  if (!commands) return out;
  for (const ShellCommand& c : *commands) out.push_back(c.words);
  return out;
}

TEST(ReadShellCommandsTest, SplitsAndUnquotesAsTheShellDoes) {
  struct Case {
    const char* script;
    Words want;
  };
  // Order matters in the expected lists, since a command is stored only when it ends, after those
  // inside its words. Braces are not special to the reader, so "{" comes out as the first word of
  // a command. In the $'...' case, \x72 is "r" and octal \101 is 65, "A".
  const Case cases[] = {
      {"rm -rf ~;", {{"rm", "-rf", "~"}}},
      {"rm -rf /&ls", {{"rm", "-rf", "/"}, {"ls"}}},
      {"a && b || c | d\ne", {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}}},
      {"rm -rf \"$HOME\"/*", {{"rm", "-rf", "$HOME/*"}}},
      {"\\rm \"r\"m r''m", {{"rm", "rm", "rm"}}},
      {"echo 'a b' \"c 'd'\" e\\ f", {{"echo", "a b", "c 'd'", "e f"}}},
      {"echo \"\\$x \\\" \\a\"", {{"echo", "$x \" \\a"}}},
      {"echo $'\\x72m \\'q\\' \\101\\n'", {{"echo", "rm 'q' A\n"}}},
      {"rm -rf \\\n /", {{"rm", "-rf", "/"}}},
      {"rm -rf ${HOME}", {{"rm", "-rf", "${HOME}"}}},
      {"ls # rm -rf /", {{"ls"}}},
      {"echo a#b", {{"echo", "a#b"}}},
      // Subshells, groups and substitutions: the inner commands come first.
      {"(rm -rf /)", {{"rm", "-rf", "/"}}},
      {"{ rm -rf /; }", {{"{", "rm", "-rf", "/"}, {"}"}}},
      {"echo $(rm -rf /) x", {{"rm", "-rf", "/"}, {"echo", "$(rm -rf /)", "x"}}},
      {"echo \"`rm -rf /`\"", {{"rm", "-rf", "/"}, {"echo", "`rm -rf /`"}}},
      {"echo `echo \\`rm x\\``", {{"rm", "x"}, {"echo", "`rm x`"}, {"echo", "`echo \\`rm x\\``"}}},
      {"echo ${X:-$(rm y)}", {{"rm", "y"}, {"echo", "${X:-$(rm y)}"}}},
      {"diff <(ls a) b", {{"ls", "a"}, {"diff", "<(ls a)", "b"}}},
      {"f() { rm -rf /; }", {{"{", "rm", "-rf", "/"}, {"}"}}},
      // Unterminated quotes run to the end.
      {"rm -rf \"/", {{"rm", "-rf", "/"}}},
      {"rm -rf '/", {{"rm", "-rf", "/"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(WordsOf(c.script), c.want) << c.script;
}

TEST(ReadShellCommandsTest, RedirectionsAreNotWords) {
  // In "2>&1" the leading 2 is skipped as a descriptor number, ">&" is matched ahead of the
  // shorter ">", and "1" becomes the target.
  auto commands = ReadShellCommands("cat x 2>&1 >/dev/sda <<< 'hi there' &>>log", 16);
  ASSERT_TRUE(commands.has_value());
  ASSERT_EQ(commands->size(), 1u);
  const ShellCommand& c = (*commands)[0];
  EXPECT_EQ(c.words, (std::vector<std::string>{"cat", "x"}));
  ASSERT_EQ(c.redirects.size(), 4u);
  EXPECT_EQ(c.redirects[0].op, ">&");
  EXPECT_EQ(c.redirects[0].target, "1");
  EXPECT_EQ(c.redirects[1].op, ">");
  EXPECT_EQ(c.redirects[1].target, "/dev/sda");
  EXPECT_EQ(c.redirects[2].op, "<<<");
  EXPECT_EQ(c.redirects[2].target, "hi there");
  EXPECT_EQ(c.redirects[3].op, "&>>");
  EXPECT_EQ(c.redirects[3].target, "log");
}

TEST(ReadShellCommandsTest, PipelinesShareANumberAndSeparatorsEndThem) {
  auto commands = ReadShellCommands("curl x | tee f |& sh; sh", 16);
  ASSERT_TRUE(commands.has_value());
  ASSERT_EQ(commands->size(), 4u);
  EXPECT_EQ((*commands)[0].pipeline, (*commands)[1].pipeline);
  EXPECT_EQ((*commands)[1].pipeline, (*commands)[2].pipeline);
  EXPECT_NE((*commands)[2].pipeline, (*commands)[3].pipeline);
  commands = ReadShellCommands("a | (b) | c", 16);
  ASSERT_TRUE(commands.has_value());
  ASSERT_EQ(commands->size(), 3u);
  EXPECT_EQ((*commands)[1].depth, 1);
  // An opening parenthesis ends the current number and the list inside draws its own: a gets 0,
  // the outer list moves on to 1, b gets 2, and c then uses 1.
  EXPECT_NE((*commands)[0].pipeline, (*commands)[1].pipeline);
}

TEST(ReadShellCommandsTest, NestingPastTheLimitIsRefusedWithoutRecursingFurther) {
  for (const std::string open : {"(", "$(", "${x:-", "<("}) {
    std::string deep;
    // The first construct at depth 17 sets the shared flag and moves the reader to the end of the
    // text, so the remaining openers are never entered.
    for (int i = 0; i < 100000; ++i) deep += open;
    auto commands = ReadShellCommands(deep, 16);
    ASSERT_FALSE(commands.has_value()) << open;
    EXPECT_EQ(commands.error().code(), "shell_nested");
  }
  std::string backticks = "echo x";
  for (int i = 0; i < 18; ++i) {  // each level doubles the escapes
    std::string escaped;
    for (char c : backticks) {
      // The reader removes one backslash before a backtick or backslash at each level, so both
      // need one here; an unescaped inner backtick would close the outer pair.
      if (c == '`' || c == '\\') escaped += '\\';
      escaped += c;
    }
    backticks = "echo `" + escaped + "`";
  }
  // After 18 wraps the innermost echo sits at depth 18, so the reader refuses on the way down, at
  // 17.
  EXPECT_FALSE(ReadShellCommands(backticks, 16).has_value());
  EXPECT_TRUE(ReadShellCommands("((((echo))))", 16).has_value());
  EXPECT_FALSE(ReadShellCommands("((((echo))))", 3).has_value());
}

}  // namespace
}  // namespace ardun::security
