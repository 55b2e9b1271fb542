/*
 * Builds a shell line that runs the program with its streams sent to files named after a tag, then
 * reads those files back into a Result. The tag is the only link between the two steps, so runs
 * that overlap need different tags. Run does both in turn, under the fixed tag "run".
 */
#include "tests/support/cli.h"

#include <cstdlib>
#include <filesystem>

namespace morva::test {
namespace {

std::string ReadText(const path& file)
{
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        return "";
    }
    return TextOf(ReadAll(file));
}

}  // namespace

CliRunner::CliRunner(const path& io) : m_io(io) { std::filesystem::create_directories(io); }

std::string CliRunner::Line(const std::string& tag, const std::string& args,
                            const RunOptions& o) const
{
    // The input is written when the line is built, not when it runs, so the file must stay as it
    // is until then.
    WriteAll(m_io / (tag + ".in"), o.input);
    const auto f = [&](const char* ext) { return Quote((m_io / (tag + ext)).string()); };
    const std::string cd = o.cwd.empty() ? "" : "cd " + Quote(o.cwd) + " && ";
    // The prefix stands after timeout, so the limit covers it too, and it goes in unquoted so that
    // it can be several words. The parentheses keep the status record in the same command, even in
    // the background.
    return "(" + cd + "timeout -s KILL " + std::to_string(o.seconds) + " " + o.prefix + " " +
           Quote(MORVA_CLI) + " " + args + " <" + f(".in") + " >" + f(".out") + " 2>" + f(".err") +
           "; echo $? >" + f(".status") + ")";
}

Result CliRunner::Read(const std::string& tag) const
{
    Result r;
    const std::string status = ReadText(m_io / (tag + ".status"));
    // No recorded status gives -2, which tells a run that has not finished from a killed one: KILL
    // gives 128 + 9 = 137, which becomes -1.
    r.status = status.empty() ? -2 : std::atoi(status.c_str());
    if (r.status >= 128) {
        r.status = -1;  // killed: by the time limit or otherwise
    }
    r.out = ReadText(m_io / (tag + ".out"));
    r.stderrAll = ReadText(m_io / (tag + ".err"));
    // morva-cli's own lines start with its name; the engine's never do.
    for (std::size_t at = 0; at < r.stderrAll.size();) {
        std::size_t end = r.stderrAll.find('\n', at);
        end = end == std::string::npos ? r.stderrAll.size() : end + 1;
        const std::string line = r.stderrAll.substr(at, end - at);
        (line.rfind("morva-cli: ", 0) == 0 ? r.own : r.err) += line;
        at = end;
    }
    return r;
}

Result CliRunner::Run(const std::string& args, const RunOptions& o) const
{
    Shell(Line("run", args, o));
    return Read("run");
}

}  // namespace morva::test
