// kalvo-host's manual page against the tool's own help: every option and command the help lists
// is in the page, and the page names none that the tool does not have.

#include <gtest/gtest.h>

#include <fstream>
#include <cctype>
#include <set>
#include <sstream>
#include <string>

#include "test_support.h"

using namespace host_test;

namespace {

bool option_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// Every "--name" that starts a word (after a blank or a comma).
std::set<std::string> long_options(const std::string& text)
{
    std::set<std::string> found;
    for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
        if (at > 0 && !std::isspace(static_cast<unsigned char>(text[at - 1])) && text[at - 1] != ',')
            continue;
        size_t end = at + 2;
        while (end < text.size() && option_char(text[end]))
            ++end;
        if (end > at + 2 && text[at + 2] != '-')
            found.insert(text.substr(at, end - at));
    }
    return found;
}

// The first word of each line after the one starting with `marker`, up to `stop` (or the end),
// for lines that begin with `prefix`.
std::set<std::string> first_words(const std::string& text, const std::string& marker,
                                  const std::string& stop, const std::string& prefix)
{
    std::set<std::string> words;
    size_t at = text.find(marker);
    const size_t end = at == std::string::npos ? at : text.find(stop, at + marker.size());
    std::istringstream lines(at == std::string::npos ? "" : text.substr(at, end - at));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        if (line.rfind(prefix, 0) != 0)
            continue;
        std::istringstream rest(line.substr(prefix.size()));
        std::string word;
        if (rest >> word)
            words.insert(word);
    }
    return words;
}

// The page as text: "\-" is a hyphen, font changes dropped.
std::string page_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream raw;
    raw << in.rdbuf();
    const std::string page = raw.str();
    std::string plain;
    for (size_t i = 0; i < page.size(); ++i) {
        if (page[i] == '\\' && i + 1 < page.size() && page[i + 1] == '-') {
            plain += '-';
            ++i;
        } else if (page[i] == '\\' && i + 2 < page.size() && page[i + 1] == 'f') {
            i += 2;
        } else {
            plain += page[i];
        }
    }
    return plain;
}

TEST(ManualPage, NamesExactlyTheOptionsAndCommandsOfTheHelp)
{
    const std::string tool = env("KALVO_HOST").empty() ? KALVO_HOST_BUILT : env("KALVO_HOST");
    std::string help;
    ASSERT_EQ(run_command(shell_quote(tool) + " --help", &help), 0) << help;
    // Commands are listed two spaces in under "Subcommands:".
    const std::set<std::string> commands = first_words(help, "Subcommands:", "\n\n", "  ");
    ASSERT_FALSE(commands.empty()) << help;
    for (const std::string& command : commands) {
        std::string text;
        ASSERT_EQ(run_command(shell_quote(tool) + " " + command + " --help", &text), 0) << text;
        help += text;
    }
    const std::set<std::string> options = long_options(help);

    const std::string page = page_text(KALVO_HOST_MAN_PAGE);
    ASSERT_FALSE(page.empty()) << KALVO_HOST_MAN_PAGE;
    const std::set<std::string> page_options = long_options(page);
    for (const std::string& option : options)
        EXPECT_TRUE(page_options.count(option)) << option << " is missing from the manual page";
    for (const std::string& option : page_options)
        EXPECT_TRUE(options.count(option)) << "the manual page names " << option
                                           << ", which the help does not";

    // Each command opens an entry (.TP, then .B, .BI or .BR) of the COMMANDS section.
    std::set<std::string> page_commands;
    std::istringstream lines(page.substr(page.find("\n.SH COMMANDS") + 1));
    std::string line, previous;
    std::getline(lines, line);
    while (std::getline(lines, line) && line.rfind(".SH", 0) != 0) {
        std::istringstream words(line);
        std::string macro, word;
        if (previous == ".TP" && words >> macro >> word && macro.rfind(".B", 0) == 0)
            page_commands.insert(word);
        previous = line;
    }
    EXPECT_EQ(page_commands, commands);
}

}  // namespace
