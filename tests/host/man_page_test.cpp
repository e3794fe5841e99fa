// kalvo-host's manual page against the tool's own help: every option and command the help lists
// is in the page, and the page names none that the tool does not have.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "test_support.h"

using namespace host_test;

namespace {

std::set<std::string> matches(const std::string& text, const std::regex& pattern)
{
    std::set<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
        found.insert((*it)[1].str());
    return found;
}

// The commands of the help's "Subcommands:" list.
std::set<std::string> help_commands(const std::string& help)
{
    const size_t start = help.find("Subcommands:");
    if (start == std::string::npos)
        return {};
    return matches(help.substr(start), std::regex(R"(\n  ([a-z]+) )"));
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ManualPage, NamesExactlyTheOptionsAndCommandsOfTheHelp)
{
    const std::string tool = env("KALVO_HOST").empty() ? KALVO_HOST_BUILT : env("KALVO_HOST");
    std::string help;
    ASSERT_EQ(run_command(shell_quote(tool) + " --help", &help), 0) << help;
    const std::set<std::string> commands = help_commands(help);
    ASSERT_FALSE(commands.empty()) << help;
    for (const std::string& command : commands) {
        std::string text;
        ASSERT_EQ(run_command(shell_quote(tool) + " " + command + " --help", &text), 0) << text;
        help += text;
    }
    const std::regex help_option(R"((?:^|[\s,])(--[a-z][a-z0-9-]*))");
    const std::set<std::string> options = matches(help, help_option);

    const std::string page = read_text(KALVO_HOST_MAN_PAGE);
    ASSERT_FALSE(page.empty()) << KALVO_HOST_MAN_PAGE;
    std::string plain = std::regex_replace(page, std::regex(R"(\\-)"), "-");
    plain = std::regex_replace(plain, std::regex(R"(\\f[BIRP])"), "");
    const std::set<std::string> page_options = matches(plain, help_option);
    for (const std::string& option : options)
        EXPECT_TRUE(page_options.count(option)) << option << " is missing from the manual page";
    for (const std::string& option : page_options)
        EXPECT_TRUE(options.count(option)) << "the manual page names " << option
                                           << ", which the help does not";

    // Each command opens an entry of the COMMANDS section.
    const size_t section = plain.find("\n.SH COMMANDS");
    ASSERT_NE(section, std::string::npos);
    const std::string entries = plain.substr(section, plain.find("\n.SH ", section + 1) - section);
    const std::set<std::string> page_commands =
        matches(entries, std::regex(R"(\n\.TP\n\.B[IR]? ([a-z]+))"));
    EXPECT_EQ(page_commands, commands);
}

}  // namespace
