#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include "DavivEruZiv/CommandLine/Arguments.h"
#include "DavivEruZiv/CommandLine/Usage.h"
#include "DavivEruZiv/Services/ProcessEnvironment.h"
#include "ProgramRunner.h"

namespace {

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::size_t helpColumn(const std::string& line) {
    const auto gap = line.find("  ", 2);
    return line.find_first_not_of(' ', gap);
}

namespace fs = std::filesystem;

std::set<std::string> variablesTheProgramReads() {
    std::set<std::string> names;
    for (const ProcessEnvironment::Variable& variable : ProcessEnvironment::variables()) names.insert(variable.name);
    return names;
}

// The words of one synopsis: what stands before the help column, split at
// spaces and commas, with "=<value>" cut off.
std::vector<std::string> synopsisWords(const std::string& line, std::size_t column) {
    std::vector<std::string> words;
    std::string word;
    const auto flush = [&] {
        if (const auto equals = word.find('='); equals != std::string::npos) word.erase(equals);
        if (!word.empty()) words.push_back(word);
        word.clear();
    };
    for (const char c : line.substr(0, std::min(column, line.size()))) {
        if (c == ' ' || c == ',') flush();
        else word.push_back(c);
    }
    flush();
    return words;
}

// The option names of the usage text's option rows, each with the number of
// rows that name it: every word of a synopsis that starts with a dash, in
// the blocks from "Options:" to "Environment:". The example lines at the top
// name options too, and count for nothing: an option is found by its row.
std::map<std::string, int> optionRowsInTheHelp() {
    std::map<std::string, int> found;
    bool inOptions = false;
    for (const std::string& line : splitLines(Usage::text())) {
        if (line == "Options:") inOptions = true;
        if (line == "Environment:") inOptions = false;
        if (!inOptions || !line.starts_with("  -")) continue;
        for (const std::string& word : synopsisWords(line, helpColumn(line))) {
            if (word.starts_with('-')) ++found[word];
        }
    }
    return found;
}

std::set<std::string> variablesInTheHelp() {
    std::set<std::string> found;
    bool inEnvironment = false;
    for (const std::string& line : splitLines(Usage::text())) {
        if (line == "Environment:") {
            inEnvironment = true;
            continue;
        }
        if (!inEnvironment || line.rfind("  ", 0) != 0 || line[2] == ' ') continue;
        for (const std::string& word : synopsisWords(line, 39)) found.insert(word);
    }
    return found;
}

}  // namespace

TEST(Usage, BlocksAndColumns) {
    const auto text = splitLines(Usage::text());
    ASSERT_GE(text.size(), 40u);
    EXPECT_EQ(text[0], "Usage:");
    EXPECT_EQ(text[1], "  DavivEruZiv");
    EXPECT_EQ(text[5], "  DavivEruZiv --describe-plan --mode full --seed 42");
    EXPECT_EQ(text[6], "");
    EXPECT_EQ(text[7], "Options:");
    EXPECT_EQ(text[8], "  --mode full|grid|pursuit|random   default: full");
    EXPECT_EQ(text[9], "  --head-bucket <label>            default: center");
    EXPECT_EQ(text[12], std::string(35, ' ') + "phone/desk-view cameras require explicit selection");
    EXPECT_EQ(text.back(), "  TZ" + std::string(35, ' ') + "the time zone of local times");
    EXPECT_NE(Usage::text().back(), '\n');
    bool inEnvironment = false;
    for (const auto& line : text) {
        if (line == "Environment:") inEnvironment = true;
        const bool variableRow = inEnvironment && line.starts_with("  ") && line.size() > 2 && line[2] != ' ';
        if (!line.starts_with("  --") && !variableRow) continue;
        const std::size_t expected = inEnvironment ? 39 : (line.rfind("  --mode ", 0) == 0 ? 36 : 35);
        EXPECT_EQ(helpColumn(line), expected) << line;
    }
    for (const char* block : {"Onboarding mode (customer collection with identity + consent + upload).",
                              "Headless identity (scripts; the app does the same in a window):",
                              "Legacy single-session resume drill (headless):",
                              "Upload-only (headless; no camera, no window):",
                              "Test fixtures (no camera, no human data):", "Environment:"}) {
        const auto at = std::find(text.begin(), text.end(), block);
        ASSERT_NE(at, text.end()) << block;
        EXPECT_EQ(*(at - 1), "") << block;
    }
}

// An option the parser takes that the help leaves out is one nobody finds;
// one the help lists that the parser refuses is worse.
TEST(Usage, GivesEveryOptionTheParserAcceptsARowOfItsOwnAndNoOther) {
    const std::map<std::string, int> rows = optionRowsInTheHelp();
    for (const std::string& option : Arguments::optionNames()) {
        const auto found = rows.find(option);
        EXPECT_TRUE(found != rows.end() && found->second == 1)
            << option << " is taken by the parser and named in " << (found == rows.end() ? 0 : found->second)
            << " option rows of the help, not one";
    }
    const std::vector<std::string> accepted = Arguments::optionNames();
    for (const auto& [option, count] : rows) {
        EXPECT_NE(std::find(accepted.begin(), accepted.end(), option), accepted.end())
            << option << " has a row in the help and the parser refuses it";
    }
}

TEST(Usage, NamesEveryEnvironmentVariableTheProgramReadsAndNoOther) {
    EXPECT_EQ(variablesInTheHelp(), variablesTheProgramReads());
}

namespace {

// A lookup of the environment in the program's sources: where, and the
// variable it names, or what it passes when the scan cannot tell.
struct Lookup {
    std::string where;
    std::string name;
    std::string argument;
};

std::string fileText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The sources of the program's three modules, tests and test programs left out.
std::vector<fs::path> programSources() {
    std::vector<fs::path> files;
    for (const char* module : {"DavivEruZiv", "DivorCaptureEngine", "DivorMacCore"}) {
        const fs::path root = fs::path(DIVOR_SOURCE_DIR) / module;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            const fs::path relative = entry.path().lexically_relative(root);
            if (std::find(relative.begin(), relative.end(), fs::path("tests")) != relative.end()) continue;
            const std::string extension = entry.path().extension().string();
            if (entry.is_regular_file() && (extension == ".cpp" || extension == ".h")) files.push_back(entry.path());
        }
    }
    return files;
}

// Every environment lookup of the program's sources: calls of getenv,
// qgetenv and qEnvironmentVariable, lookups in an environment map (find, at,
// count, contains), and helpers handed an environment and a literal name. A
// name is a string literal, or a constant the sources set to one; a lookup
// through a parameter counts as read from the literals its file's helpers
// are handed.
std::vector<Lookup> environmentLookups(std::vector<std::string>& wholesale) {
    const std::vector<fs::path> files = programSources();
    const std::regex constant(R"re((\w+)\s*(?:=|\{)\s*"([A-Z][A-Z0-9_]*)")re");
    // Constant -> the files (without extension) that set it, with the name;
    // one of a name set in several places is the one its own header sets.
    std::map<std::string, std::map<fs::path, std::string>> constants;
    for (const fs::path& file : files) {
        const std::string text = fileText(file);
        for (std::sregex_iterator at(text.begin(), text.end(), constant), end; at != end; ++at) {
            constants[(*at)[1]][fs::path(file).replace_extension()] = (*at)[2];
        }
    }
    const auto constantNamed = [&constants](const std::string& word, const fs::path& reader) -> std::string {
        const auto known = constants.find(word);
        if (known == constants.end()) return "";
        if (known->second.size() == 1) return known->second.begin()->second;
        const auto own = known->second.find(fs::path(reader).replace_extension());
        return own != known->second.end() ? own->second : "";
    };
    const std::regex call(
        R"re(\b(?:secure_getenv|getenv|qgetenv|qEnvironmentVariable\w*)\s*\(([^;]*?)\)\s*[;)=!&|,{])re"
        R"re(|\benvironment\w*\s*(?:\.|->)\s*(?:find|at|count|contains)\s*\(([^;]*?)\)\s*[;)=!&|,.{])re");
    const std::regex helper(R"re(\(\s*environment\w*\s*,\s*"([A-Z][A-Z0-9_]*)")re");
    const std::regex literal(R"re("([A-Z][A-Z0-9_]*)")re");
    const std::regex identifier(R"re(\b[A-Za-z_]\w*\b)re");
    const std::regex everything(R"re(\benviron\b|\bQProcessEnvironment\b)re");
    std::vector<Lookup> lookups;
    for (const fs::path& file : files) {
        const std::string text = fileText(file);
        const std::string relative = file.lexically_relative(DIVOR_SOURCE_DIR).string();
        const auto where = [&](std::ptrdiff_t offset) {
            return relative + ":" + std::to_string(1 + std::count(text.begin(), text.begin() + offset, '\n'));
        };
        std::smatch whole;
        if (relative != "DavivEruZiv/Services/ProcessEnvironment.cpp" && std::regex_search(text, whole, everything)) {
            wholesale.push_back(where(whole.position()) + " reads " + whole.str());
        }
        bool handsLiterals = false;
        for (std::sregex_iterator at(text.begin(), text.end(), helper), end; at != end; ++at) {
            lookups.push_back({where(at->position()), (*at)[1], at->str()});
            handsLiterals = true;
        }
        for (std::sregex_iterator at(text.begin(), text.end(), call), end; at != end; ++at) {
            const std::string argument = (*at)[1].matched ? (*at)[1].str() : (*at)[2].str();
            Lookup lookup{where(at->position()), "", at->str()};
            std::smatch named;
            if (std::regex_search(argument, named, literal)) {
                lookup.name = named[1];
            } else {
                for (std::sregex_iterator word(argument.begin(), argument.end(), identifier), last; word != last;
                     ++word) {
                    lookup.name = constantNamed(word->str(), file);
                    if (!lookup.name.empty()) break;
                }
            }
            // A helper's lookup by its parameter: the names are its callers' literals.
            if (lookup.name.empty() && handsLiterals) continue;
            lookups.push_back(lookup);
        }
    }
    return lookups;
}

}  // namespace

// Every variable the program's sources read is one the help lists, and every
// one the help lists is read somewhere: a variable read in a new place comes
// with its line of help, and one no longer read leaves the help.
TEST(Usage, ListsTheVariablesTheProgramsSourcesReadAndOnlyThose) {
    std::vector<std::string> wholesale;
    const std::vector<Lookup> lookups = environmentLookups(wholesale);
    EXPECT_EQ(wholesale, std::vector<std::string>{}) << "the environment is read whole only by ProcessEnvironment";
    const std::set<std::string> listed = variablesTheProgramReads();
    std::set<std::string> read;
    for (const Lookup& lookup : lookups) {
        EXPECT_FALSE(lookup.name.empty()) << lookup.where << " reads a variable the scan cannot name: "
                                          << lookup.argument;
        EXPECT_TRUE(lookup.name.empty() || listed.contains(lookup.name))
            << lookup.where << " reads " << lookup.name << ", which ProcessEnvironment::variables() does not list";
        read.insert(lookup.name);
    }
    for (const std::string& name : listed) {
        EXPECT_TRUE(read.contains(name)) << name << " is listed, and no source of the program reads it";
    }
}

TEST(Program, HelpPrintsTheUsageAndSucceeds) {
    for (const char* flag : {"--help", "-h"}) {
        const auto result = runProgram(flag);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.output, Usage::text() + "\n");
    }
}

TEST(Program, UnknownArgumentFails) {
    const auto result = runProgram("--bogus");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "[DavivEruZiv] Unknown argument: --bogus\n");
}
