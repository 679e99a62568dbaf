/*
 * Assembles the program's help text and hands it out as one shared string. The text is built in a
 * single pass, section by section, from fixed option tables and then from the environment
 * variables that ProcessEnvironment lists, so that last part follows its list without an edit
 * here. Each option goes through one formatter that pads it to a column, which keeps the help
 * texts aligned. The builder runs on the first request, and later requests get the same string.
 */
#include "DavivEruZiv/CommandLine/Usage.h"

#include <initializer_list>
#include <utility>

#include "DavivEruZiv/Services/ProcessEnvironment.h"

namespace {

// One option line: two spaces and the synopsis, padded so the help text starts
// after `helpColumn` characters; an empty synopsis is a continuation line.
std::string row(const std::string& synopsis, const std::string& help, std::size_t helpColumn = 35) {
    std::string line = "  " + synopsis;
    // The test also keeps the unsigned subtraction from wrapping. "--head-bucket <label>" is 23
    // characters with its indent, so it gets 12 spaces to reach column 35. A synopsis that fills
    // the column or passes it gets a single space instead, so it never runs into its help text.
    if (line.size() < helpColumn) line.append(helpColumn - line.size(), ' ');
    else line.push_back(' ');
    return line + help + "\n";
}

// The order of the pairs matters: a pair with an empty synopsis continues the help of the pair
// before it, and nothing else ties the two together.
std::string rows(std::initializer_list<std::pair<std::string, std::string>> lines, std::size_t helpColumn = 35) {
    std::string block;
    for (const auto& [synopsis, help] : lines) block += row(synopsis, help, helpColumn);
    return block;
}

std::string build() {
    const std::string program = "DavivEruZiv";
    std::string text;
    text += "Usage:\n";
    // Each example brings its own leading space, so the empty one prints the bare program name.
    for (const char* example : {"", " --mode grid --head-bucket center", " --list-monitors", " --list-cameras",
                                " --describe-plan --mode full --seed 42"}) {
        text += "  " + program + example + "\n";
    }
    // Every line before this one already ends in a newline, so the leading one here makes the
    // blank line between sections. The later headings do the same.
    text += "\nOptions:\n";
    text += row("--mode full|grid|pursuit|random", "default: full", 36);
    text += rows({
        {"--head-bucket <label>", "default: center"},
        {"--monitor <index>", "default: built-in display"},
        {"--camera <index>", "default: built-in/standard external camera"},
        {"", "phone/desk-view cameras require explicit selection"},
        {"--data-dir <path>", "default: data_dir of divor_config.json,"},
        {"", "else $XDG_DATA_HOME (~/.local/share)/"},
        {"", "DavozuVuzuVevar/dataset_v25_headaware;"},
        {"", "from the build tree with no"},
        {"", "divor_config.json: ../dataset_v25_headaware"},
        {"--fps <int>", "default: 30"},
        {"--seed <uint64>", "reproducible Grid, Pursuit, and Random target plan"},
        {"--timing-diagnostics", "write optional timing.csv"},
        {"--describe-plan", "print timeline without opening camera/UI"},
        {"--list-monitors", "print the displays and their indexes"},
        {"--list-cameras", "print the cameras and their indexes"},
        {"--preview-workspace <state>", "open the participant window in a fixed"},
        {"", "state against an in-memory server:"},
        {"", "available|preparation|uploading|locked|"},
        {"", "failed|complete"},
        {"--help, -h", "print this text"},
    });
    text += "\nOnboarding mode (customer collection with identity + consent + upload).\n";
    text += "Only the control plane is needed; identity comes from the invited email:\n";
    text += rows({
        {"--control-plane <url>", "https only; http allowed for loopback when"},
        {"", "ZORUZO_DIVOR_ALLOW_INSECURE_HTTP=1"},
    });
    text += "\nHeadless identity (scripts; the app does the same in a window):\n";
    text += rows({{"--onboard --email <addr>", "claim and store the collection token"}});
    text += "\nLegacy single-session resume drill (headless):\n";
    text += rows({
        {"--simulate-launch", "print the legacy route for the newest"},
        {"", "unfinished session, only reading; it resumes"},
        {"", "that upload only with --control-plane on"},
        {"", "this command line"},
    });
    text += "\nUpload-only (headless; no camera, no window):\n";
    text += rows({
        {"--upload-session <dir>", "upload an already recorded session directory"},
        {"", "(its name must be the collection id)"},
        {"--accept-consent", "record legacy consent non-interactively;"},
        {"", "v4 name/signature consent requires the App UI"},
        {"--resume-only", "reuse upload_state.json instead of opening a"},
        {"", "new collection session"},
        {"--retention-option <id>", "default: the policy's default option"},
        {"--part-size-bytes <n>", "default: 8 MiB"},
        {"--fail-after-parts <n>", "drill: abort after n confirmed parts"},
    });
    text += "\nTest fixtures (no camera, no human data):\n";
    text += rows({
        {"--make-fixture-session <dir>", "write a synthetic video.mp4/labels.csv/config.json"},
        {"--fixture-frames <n>", "default: 90"},
    });
    text += "\nThese only read and write no file, whatever divor_config.json names:\n";
    text += "--help, --describe-plan, --list-monitors, --list-cameras, and\n";
    text += "--simulate-launch without --control-plane on the command line.\n";
    // The list the program reads its environment through.
    constexpr std::size_t variableColumn = 39;
    text += "\nEnvironment:\n";
    for (const ProcessEnvironment::Variable& variable : ProcessEnvironment::variables()) {
        // One row for each line of the meaning. A variable whose meaning has no lines would not be
        // listed at all, not even by name.
        for (std::size_t line = 0; line < variable.meaning.size(); ++line) {
            // Name and value are joined with nothing between them, so any separator has to be part
            // of the value. Only the first row carries them; the rest are continuation rows.
            text += row(line == 0 ? variable.name + variable.value : "", variable.meaning[line], variableColumn);
        }
    }
    // This holds even with no variables listed, since the heading ends in a newline too. A section
    // added at the end must also finish with one, or its last character is lost.
    text.pop_back();  // the text has no trailing newline of its own
    return text;
}

}  // namespace

namespace Usage {

// The reference stays valid until the program's statics are destroyed. Building on first use also
// keeps this independent of the order in which other files' globals are initialised.
const std::string& text() {
    static const std::string usage = build();
    return usage;
}

}  // namespace Usage
