// The Prometheus files in contrib/prometheus: promtool accepts the configuration and the
// alert rules, the rules' own unit tests pass, and the README shows them as they are.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

const std::string dir = std::string(OSTRAND_SOURCE_DIR) + "/contrib/prometheus";
constexpr const char* promtool = "/usr/bin/promtool";

// An unreadable file gives an empty string, not an error, so a caller has to check for that
// itself.
std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Exit status and output of `promtool <args>` run in contrib/prometheus.
std::pair<int, std::string> run_promtool(const std::string& args) {
    // The cd lets promtool resolve relative file names from the directory of the YAML files, and
    // 2>&1 puts its complaints in the text a failed test prints.
    const std::string command = "cd '" + dir + "' && " + promtool + " " + args + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {-1, "popen failed"};
    std::string output;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    // The loop above reads to end of file first, so the child cannot block on a full pipe. A child
    // ended by a signal has no exit code and gives -1, which the tests count as a failure.
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

class PrometheusFiles : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(promtool, X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
    }
};

TEST_F(PrometheusFiles, RulesAreValid) {
    auto [status, output] = run_promtool("check rules ostrand-alerts.yml");
    EXPECT_EQ(status, 0) << output;
}

TEST_F(PrometheusFiles, RulesFireWhenTheyShould) {
    auto [status, output] = run_promtool("test rules ostrand-alerts-test.yml");
    EXPECT_EQ(status, 0) << output;
}

TEST_F(PrometheusFiles, ScrapeConfigurationIsValid) {
    auto [status, output] = run_promtool("check config prometheus.yml");
    EXPECT_EQ(status, 0) << output;
}

// Uses TEST, not the fixture, so it runs even where promtool is not installed.
TEST(PrometheusReadme, ShowsTheFilesAsTheyAre) {
    const auto readme = read(std::string(OSTRAND_SOURCE_DIR) + "/README.md");
    for (const char* file : {"ostrand-alerts.yml", "prometheus.yml"}) {
        const auto text = read(dir + "/" + file);
        ASSERT_FALSE(text.empty()) << file;
        // The closing fence follows the text directly, so the file must end in a line feed to
        // match.
        EXPECT_NE(readme.find("```yaml\n" + text + "```\n"), std::string::npos) << file;
    }
}

}  // namespace
