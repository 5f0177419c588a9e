/*
 * Checks the .env reader in three layers: parse() turns text into name and value pairs, find()
 * looks for the file from a directory upwards, and load() sets the variables of the process from
 * the file found. The parse tests hand in a fake environment through a callback, so they need
 * neither files nor real variables. The file tests build a directory tree of their own and change
 * the working directory, which load() starts from. Values already in the environment win, both for
 * what is set and for what $VAR gives.
 */
#include "app/dotenv.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>

namespace ostrand::dotenv {
namespace {

using Assignments = std::vector<std::pair<std::string, std::string>>;

// A fake environment for $VAR lookups.
std::optional<std::string> fake_env(std::string_view name, void* ctx) {
    // ctx has to point to exactly this map type, as the cast checks nothing. std::less<> lets find
    // take the string_view without making a string.
    const auto& env = *static_cast<const std::map<std::string, std::string, std::less<>>*>(ctx);
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
}

Assignments parse_with(std::string_view text,
                       std::map<std::string, std::string, std::less<>> env = {}) {
    return parse(text, fake_env, &env);
}

// Assignments come back as written, duplicates included; precedence shows only in what $NAME
// gives. With A=1, A=2 and B=$A both A entries are returned, yet B is 1. An unknown name gives
// nothing, so $NOPE. leaves just the dot, while a lone $ and $1 stay as they are.
TEST(DotenvParse, Values) {
    struct Case { const char* name; const char* text; Assignments want; };
    const Case cases[] = {
        {"plain", "A=1", {{"A", "1"}}},
        {"empty value", "A=", {{"A", ""}}},
        {"export", "export A=1\nexport\tB=2", {{"A", "1"}, {"B", "2"}}},
        {"a variable called export", "export=1", {{"export", "1"}}},
        {"dotted name", "a.b_C9=x", {{"a.b_C9", "x"}}},
        {"blanks around =", "A = 1 \nB\t=\t2\t", {{"A", "1"}, {"B", "2"}}},
        {"blank and comment lines", "\n# c\n   \n  # c2\nA=1\n\n", {{"A", "1"}}},
        {"crlf", "A=1\r\nB='2'\r\n", {{"A", "1"}, {"B", "2"}}},
        {"no final newline", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
        {"inline comment", "A=value # note", {{"A", "value"}}},
        {"hash inside a word", "A=a#b", {{"A", "a#b"}}},
        {"hash first", "A=#b", {{"A", "#b"}}},
        {"only a comment", "A= #b", {{"A", ""}}},
        {"inner blanks kept", "A=a  b", {{"A", "a  b"}}},
        {"single quotes literal", R"(A='$B \n #x ${C}')", {{"A", R"($B \n #x ${C})"}}},
        {"single quoted multi-line", "A='x\ny'\nB=2", {{"A", "x\ny"}, {"B", "2"}}},
        {"double quote escapes", R"(A="a\nb\t\"q\" \\ \$B \' \z")",
         {{"A", "a\nb\t\"q\" \\ $B ' \\z"}}},
        {"double quoted comment after", R"(A="x # y" # z)", {{"A", "x # y"}}},
        {"double quoted multi-line", "A=\"x\ny\"", {{"A", "x\ny"}}},
        {"substitution", "A=$HOME/x ${HOME}y $NOPE. $ $1 \\$HOME",
         {{"A", "/home/u/x /home/uy . $ $1 $HOME"}}},
        {"substitution in double quotes", R"(A="${HOME}:$HOME")", {{"A", "/home/u:/home/u"}}},
        {"earlier assignment", "A=1\nB=$A-${A}", {{"A", "1"}, {"B", "1-1"}}},
        {"environment wins over earlier", "HOME=/other\nB=$HOME",
         {{"HOME", "/other"}, {"B", "/home/u"}}},
        {"first assignment wins", "A=1\nA=2\nB=$A", {{"A", "1"}, {"A", "2"}, {"B", "1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_with(c.text, {{"HOME", "/home/u"}}), c.want);
    }
}

// Assignments before the bad line are kept and those after it are dropped, even good ones. An open
// quote reaches over line ends, so B='x takes in C=3 as part of an unfinished value.
TEST(DotenvParse, StopsAtFirstMalformedLine) {
    struct Case { const char* name; const char* text; Assignments want; };
    const Case cases[] = {
        {"no =", "A=1\nB\nC=3", {{"A", "1"}}},
        {"bad name", "A=1\n1B=2\nC=3", {{"A", "1"}}},
        {"blank in name", "A=1\nB C=2", {{"A", "1"}}},
        {"unterminated single", "A=1\nB='x\nC=3", {{"A", "1"}}},
        {"unterminated double", "A=1\nB=\"x\nC=3", {{"A", "1"}}},
        {"text after quote", "A=1\nB='x'y\nC=3", {{"A", "1"}}},
        {"unterminated brace", "A=1\nB=${C\nD=4", {{"A", "1"}}},
        {"empty brace", "A=1\nB=${}\nD=4", {{"A", "1"}}},
        {"nothing after export", "export\nA=1", {}},
        {"first line", "=x\nA=1", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_with(c.text), c.want);
    }
}

// A temporary directory tree, removed afterwards; the working directory is
// restored too.
class DotenvFiles : public ::testing::Test {
protected:
    void SetUp() override {
        old_cwd_ = std::filesystem::current_path();
        root_ = std::filesystem::temp_directory_path() /
                ("ostrand-dotenv-" + std::to_string(::getpid()) + "-" +
                 std::to_string(std::random_device{}()));
        std::filesystem::create_directories(root_ / "a" / "b" / "c");
    }
    void TearDown() override {
        // The process leaves the tree before it is removed, so it does not stay in a directory
        // that is gone. The variables are unset below because load() changes the real environment,
        // which later tests share.
        std::filesystem::current_path(old_cwd_);
        std::filesystem::remove_all(root_);
        for (const char* v : {"OSTRAND_DOTENV_A", "OSTRAND_DOTENV_B", "OSTRAND_DOTENV_C"})
            ::unsetenv(v);
    }
    void write(const std::filesystem::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }
    std::filesystem::path old_cwd_, root_;
};

TEST_F(DotenvFiles, FindsTheNearestFileUpwards) {
    // The search does not stop at root_, so a .env file further up would be found. The result from
    // root_ is the baseline for a tree that holds none.
    const auto above = find(root_);  // whatever the temporary directory's parents hold
    EXPECT_EQ(find(root_ / "a" / "b" / "c"), above);
    write(root_ / "a" / ".env", "X=1\n");
    EXPECT_EQ(find(root_ / "a" / "b" / "c"), root_ / "a" / ".env");
    EXPECT_EQ(find(root_ / "a"), root_ / "a" / ".env");
    // A directory named .env is passed over.
    std::filesystem::create_directory(root_ / "a" / "b" / ".env");
    EXPECT_EQ(find(root_ / "a" / "b" / "c"), root_ / "a" / ".env");
    write(root_ / "a" / "b" / "c" / ".env", "X=2\n");
    EXPECT_EQ(find(root_ / "a" / "b" / "c"), root_ / "a" / "b" / "c" / ".env");
}

TEST_F(DotenvFiles, LoadFromParentKeepsEnvironmentAndStopsAtBadLine) {
    // A is already set, so the file changes neither A nor what B gets from it: B becomes
    // from-env+b. The third line is malformed, so C is not reached, while B from the line before
    // still takes effect.
    write(root_ / "a" / ".env",
          "OSTRAND_DOTENV_A=from-file\n"
          "OSTRAND_DOTENV_B=${OSTRAND_DOTENV_A}+b\n"
          "not a line\n"
          "OSTRAND_DOTENV_C=never\n");
    ::setenv("OSTRAND_DOTENV_A", "from-env", 1);
    ::unsetenv("OSTRAND_DOTENV_B");
    ::unsetenv("OSTRAND_DOTENV_C");
    std::filesystem::current_path(root_ / "a" / "b");
    load();
    EXPECT_STREQ(std::getenv("OSTRAND_DOTENV_A"), "from-env");
    EXPECT_STREQ(std::getenv("OSTRAND_DOTENV_B"), "from-env+b");
    EXPECT_EQ(std::getenv("OSTRAND_DOTENV_C"), nullptr);
}

TEST_F(DotenvFiles, OnlyTheFirstFileFoundIsRead) {
    write(root_ / ".env", "OSTRAND_DOTENV_A=outer\nOSTRAND_DOTENV_B=outer\n");
    write(root_ / "a" / ".env", "OSTRAND_DOTENV_A=inner\n");
    std::filesystem::current_path(root_ / "a");
    load();
    EXPECT_STREQ(std::getenv("OSTRAND_DOTENV_A"), "inner");
    // This variable stands only in the outer file, so it stays unset: the files are not merged.
    EXPECT_EQ(std::getenv("OSTRAND_DOTENV_B"), nullptr);
}

}  // namespace
}  // namespace ostrand::dotenv
