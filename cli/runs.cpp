#include "cli/runs.h"

#include "cli/console.h"
#include "cli/explain.h"
#include "cli/file_facts.h"
#include "cli/interrupt.h"
#include "cli/progress.h"
#include "cli/text_targets.h"
#include "cli/warnings.h"
#include "platform/run_watch.h"
#include "platform/text.h"
#ifndef _WIN32
#include "platform/key_store_location.h"
#include "platform/key_store_refusal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace morva::cli {
namespace {

namespace fs = std::filesystem;

bool IsStream(const std::string& name) { return name == kStandardStream; }

// The name under which the engine opens a file of the command line: a
// standard stream by the name the system gives it.
WString EngineName(const std::string& name, bool destination)
{
    if (IsStream(name)) {
#ifdef _WIN32
        // The console's names, which the file layer opens as the standard
        // handles when they are redirected.
        return destination ? MORVA_W("CONOUT$") : MORVA_W("CONIN$");
#else
        return destination ? MORVA_W("/dev/stdout") : MORVA_W("/dev/stdin");
#endif
    }
    // A name need not be UTF-8: an old file copied from Windows may be named
    // in Windows-1250. Its stray bytes reach the layer, which opens the file
    // of those very bytes, spelt as the text of names spells them. Every
    // string of bytes has that spelling, so no name is refused here.
    return morva::text::NameToUtf16(name);
}

// Whether standard output is a terminal (on Windows a console), where
// ciphertext would be noise on the screen.
bool OutputIsATerminal()
{
#ifdef _WIN32
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != FALSE;
#else
    return ::isatty(STDOUT_FILENO) == 1;
#endif
}

// The engine's log box. Its text goes to standard output, or to standard
// error when standard output carries the destination; with -q it is held,
// and shown only when the run fails.
class RunLogTarget : public ITextTarget {
public:
    RunLogTarget(Console& console, bool toErr, bool held)
        : m_console(console), m_toErr(toErr), m_held(held)
    {}
    void SetText(const WString& text) override
    {
        const std::string utf8 = Utf8Of(text);
        if (m_held) {
            m_text += utf8;
        } else {
            Show(utf8);
        }
    }
    void ShowHeld()
    {
        Show(m_text);
        m_text.clear();
    }

private:
    void Show(const std::string& text)
    {
        if (text.empty()) {
            return;
        }
        if (m_toErr) {
            m_console.Err(text);
        } else {
            m_console.Out(text);
        }
    }

    Console& m_console;
    const bool m_toErr;
    const bool m_held;
    std::string m_text;
};

// Whether the user has a key pair yet, and where a first key-blob run makes
// it: said once it has, since every file encrypted without a password needs
// that pair.
#ifdef _WIN32
bool HaveKeyPair()
{
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0)) {
        return false;
    }
    HCRYPTKEY key = 0;
    const bool have = CryptGetUserKey(prov, AT_KEYEXCHANGE, &key) != FALSE;
    if (have) {
        CryptDestroyKey(key);
    }
    CryptReleaseContext(prov, 0);
    return have;
}
std::string KeyPairPlace()
{
    return "your default key container of the Microsoft Enhanced Cryptographic Provider";
}
const char kBackUp[] = "back it up: see Moving a key pair ('morva-cli export-key-pair FILE')";
#else
bool HaveKeyPair()
{
    const std::string file = morva::platform::KeyPairFile();
    struct stat st {};
    return !file.empty() && ::lstat(file.c_str(), &st) == 0;
}
std::string KeyPairPlace() { return Shown(morva::platform::KeyPairFile()); }
const char kBackUp[] = "back it up: see Moving a key pair in man morva-cli";
#endif

// What the progress line shows: the file of the batch the run is at, the
// bytes of the files before it and the watch of the one under way. The
// line's thread reads it while the runs change it.
struct Progress {
    std::mutex mutex;
    std::size_t at = 0;  // 1 for the first file
    std::size_t count = 1;
    std::uint64_t doneBytes = 0;
    std::int64_t totalBytes = 0;
    bool stream = false;
    const morva::platform::RunWatch* watch = nullptr;

    std::string Text(double seconds)
    {
        std::lock_guard lock(mutex);
        if (watch == nullptr) {
            return {};
        }
        const std::uint64_t read = watch->BytesRead();
        if (stream) {
            return read > 0 ? StreamProgressText(read, seconds) : std::string();
        }
        if (count > 1) {
            return totalBytes > 0
                       ? FilesProgressText(at, count, doneBytes + read, totalBytes, seconds)
                       : std::string();
        }
        const std::int64_t size = watch->SourceSize();
        return size > 0 ? ProgressText(read, size, seconds) : std::string();
    }
};

class Runner {
public:
    Runner(const Options& o, const WString& password, Console& console)
        : m_o(o), m_password(password), m_console(console)
    {}

    // One run of the engine from source into destination (names as given,
    // either of them '-' for a stream), with every line of it: the warnings
    // (of a single run), the run log, the reports, the line that explains a
    // failure, the word on a key pair made. True when the run succeeded.
    bool RunOne(const std::string& source, const std::string& destination, bool warn)
    {
        const WString engineSource = EngineName(source, false);
        const WString engineDestination = EngineName(destination, true);
        if (warn && !m_o.quiet) {
            for (const std::string& line : WarningsBefore(source, destination)) {
                m_console.Err(line);
            }
        }
        // A failed file before this one ended the line; it shows again for
        // this one.
        m_console.AllowProgress();
        const bool keyBlob = m_password.empty();
        // Only a run that would say it made the pair looks for it: a key-blob
        // run without -q, while no run of this process has seen the pair,
        // which no run takes away.
        const bool tellsOfPair = keyBlob && !m_o.quiet && !m_pairSeen;
        if (tellsOfPair) {
            m_pairSeen = HaveKeyPair();
        }

        RunLogTarget logBox(m_console, IsStream(destination), m_o.quiet);
        CErrorTarget errorBox(m_console);
        CFileCipher cipher(logBox, errorBox);
        bool ok = false;
        {
            morva::platform::RunWatch watch;
            {
                std::lock_guard lock(m_progress.mutex);
                m_progress.watch = &watch;
                m_progress.stream = IsStream(source);
            }
            if (m_interrupts) {
                m_interrupts->Watch(&watch);
            }
            ok = m_o.command == Command::Encrypt
                     ? cipher.EncipherFile(engineSource.c_str(), engineDestination.c_str(),
                                           m_password.c_str())
                     : cipher.DecipherFile(engineSource.c_str(), engineDestination.c_str(),
                                           m_password.c_str());
            if (m_interrupts) {
                m_interrupts->Watch(nullptr);
            }
            std::lock_guard lock(m_progress.mutex);
            m_progress.watch = nullptr;
            m_progress.doneBytes += watch.BytesRead();
        }
        if (!ok) {
            logBox.ShowHeld();
        }

        if (const int e = m_console.OutputError(); e != 0 && !m_outputErrorTold) {
            m_outputErrorTold = true;
            m_console.Err(
                "morva-cli: cannot write the run log to standard output: " + ErrnoText(e) + "\n");
        }
        RunContext context;
        context.passwordMode = !keyBlob;
        context.source = source;
        context.destination = destination;
        context.signal = InterruptGuard::Received();
#ifndef _WIN32
        context.storeRefusal = morva::platform::KeyStoreRefusal();
#endif
        if (!ok && errorBox.First()) {
            m_console.Err(Explain(*errorBox.First(), context));
        }
        if (tellsOfPair && !m_pairSeen && HaveKeyPair()) {
            m_pairSeen = true;
            m_console.Err("morva-cli: your key pair was made in " + KeyPairPlace() +
                          "; every file encrypted without a password needs it: " + kBackUp + "\n");
        }
        if (ok && context.signal != 0) {
            m_console.Err(std::string("morva-cli: ") + SignalName(context.signal) +
                          " came when the run was complete; " + ShownFile(destination, true) +
                          " is whole\n");
        }
        return ok;
    }

    std::string Verb() const { return m_o.command == Command::Encrypt ? "encrypt" : "decrypt"; }

    Progress& ProgressState() { return m_progress; }

    // The progress line and the signals' guard of the runs, for as long as
    // the caller keeps them.
    void Start()
    {
        m_interrupts = std::make_unique<InterruptGuard>();
        if (ShowsProgress(m_o, m_console.ErrIsTerminal())) {
            m_progressLine = std::make_unique<ProgressLine>(
                m_console, [this](double seconds) { return m_progress.Text(seconds); });
        }
    }
    void Stop()
    {
        if (m_progressLine) {
            m_progressLine->Stop();
        }
    }

private:
    const Options& m_o;
    const WString& m_password;
    Console& m_console;
    Progress m_progress;
    bool m_outputErrorTold = false;
    bool m_pairSeen = false;  // a run has found the key pair there
    std::unique_ptr<InterruptGuard> m_interrupts;
    std::unique_ptr<ProgressLine> m_progressLine;
};

// The signal that stopped the runs, or 0.
int StoppedBy() { return InterruptGuard::Received(); }

// The end of a process that a signal stopped, once it has said what it left:
// on POSIX by the signal itself, which a shell's loop needs to see; on
// Windows, which has no such end, with the status a signal gives on POSIX.
[[noreturn]] void EndBy(int sig)
{
#ifndef _WIN32
    EndBySignal(sig);
#else
    std::exit(ExitStatusOf(sig));
#endif
}

// One item of a run over many files: a file to run from source into output,
// a folder to make, or a failure found before any run.
struct Item {
    enum Kind { File, Folder, Failed } kind = File;
    std::string source;
    std::string output;
    std::string failure;  // the whole line, for Failed
    std::int64_t size = 0;
};

// What the system says of a failed call on a folder, without the full stop
// and line end some systems give it.
std::string ErrorText(const std::error_code& ec)
{
    std::string text = ec.message();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
        text.pop_back();
    }
    return text;
}

// Names on the command line and in morva-cli's lines are UTF-8, on Windows
// too, where a path's narrow string is the ANSI code page's.
fs::path PathOf(const std::string& utf8)
{
#ifdef _WIN32
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
#else
    return fs::path(utf8);
#endif
}
std::string NameOf(const fs::path& path)
{
#ifdef _WIN32
    const std::u8string utf8 = path.u8string();
    return std::string(utf8.begin(), utf8.end());
#else
    return path.string();
#endif
}

// The name a SOURCE is written under in DIR: its last component. "." and
// the like have none; their content goes into DIR itself.
fs::path OwnName(const fs::path& source)
{
    fs::path name = source.lexically_normal().filename();
    if (name.empty()) {
        name = source.lexically_normal().parent_path().filename();
    }
    if (name == "." || name == ".." || name == "/") {
        return {};
    }
    return name;
}

class Walk {
public:
    Walk(const Options& o, const fs::path& outputDir) : m_o(o), m_outputDir(outputDir) {}

    std::vector<Item> Items()
    {
        for (const std::string& operand : m_o.operands) {
            Add(PathOf(operand), m_outputDir / OwnName(PathOf(operand)), true);
        }
        return std::move(m_items);
    }

private:
    // One name, named on the command line or found in a folder (where link
    // says whether it is a symbolic link): one stat of it says whether it
    // leads to a folder and, for a file, its size.
    void Add(const fs::path& source, const fs::path& output, bool named, bool link = false)
    {
        const FileFacts facts = FactsOf(NameOf(source));
        if (!facts.directory) {
            Item item;
            item.source = NameOf(source);
            item.output = NameOf(output);
            item.size = facts.error == 0 && facts.regular ? facts.size : 0;
            m_items.push_back(item);
            return;
        }
        if (!m_o.recursive) {
            Fail("morva-cli: " + Shown(NameOf(source)) +
                 " is a folder; --recursive encrypts or decrypts what it holds\n");
            return;
        }
        if (!named && link) {
            Fail("morva-cli: " + Shown(NameOf(source)) +
                 " is a symbolic link to a folder, which is not followed\n");
            return;
        }
        // Outputs made under a SOURCE folder are not walked as its files.
        std::error_code ec;
        if (fs::equivalent(source, m_outputDir, ec)) {
            return;
        }
        Item folder;
        folder.kind = Item::Folder;
        folder.source = NameOf(source);
        folder.output = NameOf(output);
        m_items.push_back(folder);

        // Whether an entry is a symbolic link comes with the listing, where
        // the system gives the entries' types.
        struct Entry {
            fs::path name;
            bool link;
        };
        std::vector<Entry> entries;
        fs::directory_iterator it(source, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code typeEc;
            entries.push_back({it->path().filename(), it->is_symlink(typeEc)});
        }
        if (ec) {
            Fail("morva-cli: cannot read the folder " + Shown(NameOf(source)) + ": " +
                 ErrorText(ec) + "\n");
            return;
        }
        std::sort(entries.begin(), entries.end(),
                  [](const Entry& a, const Entry& b) { return a.name < b.name; });
        for (const Entry& entry : entries) {
            Add(source / entry.name, output / entry.name, false, entry.link);
        }
    }

    void Fail(const std::string& line)
    {
        Item item;
        item.kind = Item::Failed;
        item.failure = line;
        m_items.push_back(item);
    }

    const Options& m_o;
    const fs::path m_outputDir;
    std::vector<Item> m_items;
};

std::string Files(std::size_t n) { return std::to_string(n) + (n == 1 ? " file " : " files "); }

// Makes folder and whichever of its parents are missing. On POSIX the name
// of each folder made is synced into the folder that holds it, as the layer
// does for each file it creates: the system writes a new name apart from
// what it names, so without it a crash right after a batch that was
// reported done could lose a whole tree of outputs.
void MakeFolders(const fs::path& folder, std::error_code& ec)
{
#ifdef _WIN32
    fs::create_directories(folder, ec);
    if (ec) {
        return;
    }
#else
    ec.clear();
    fs::path at;
    for (const fs::path& part : folder) {
        at /= part;
        if (::mkdir(at.c_str(), 0777) != 0) {
            if (errno != EEXIST) {
                ec.assign(errno, std::generic_category());
                return;
            }
            continue;
        }
        const fs::path holder = at.parent_path().empty() ? fs::path(".") : at.parent_path();
        const int fd = ::open(holder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) {
            ec.assign(errno, std::generic_category());
        }
        if (fd >= 0) {
            ::close(fd);
        }
        if (ec) {
            return;
        }
    }
#endif
    if (!fs::is_directory(folder, ec) && !ec) {
        ec.assign(ENOTDIR, std::generic_category());
    }
}

#ifndef _WIN32
// The refusal of an output that is the file morva-cli's own lines go to,
// where they would be written over it; empty when it is none.
std::string OwnLinesGoTo(const std::string& output)
{
    if (IsFileOf(output, STDOUT_FILENO)) {
        return "standard output";
    }
    if (IsFileOf(output, STDERR_FILENO)) {
        return "standard error";
    }
    return std::string();
}
#endif

int RunMany(const Options& o, Runner& runner, Console& console)
{
    const fs::path outputDir = PathOf(o.outputDir);
    std::error_code ec;
    MakeFolders(outputDir, ec);
    if (ec) {
        console.Err("morva-cli: cannot make the folder " + Shown(NameOf(outputDir)) + ": " +
                    ErrorText(ec) + "\n");
        return kExitFailure;
    }
    std::vector<Item> items = Walk(o, outputDir).Items();
    std::size_t fileCount = 0;
    std::int64_t totalBytes = 0;
    for (const Item& item : items) {
        if (item.kind == Item::File) {
            ++fileCount;
            totalBytes += item.size;
        }
    }
    {
        Progress& p = runner.ProgressState();
        std::lock_guard lock(p.mutex);
        p.count = fileCount;
        p.totalBytes = totalBytes;
    }

    const std::string verb = runner.Verb();
    const std::string done = verb + "ed";
    std::size_t succeeded = 0, failed = 0, filesSeen = 0;
    std::set<std::string> written;
    runner.Start();
    for (const Item& item : items) {
        if (StoppedBy() != 0) {
            break;
        }
        if (item.kind == Item::Failed) {
            console.Err(item.failure);
            ++failed;
            continue;
        }
        if (item.kind == Item::Folder) {
            MakeFolders(PathOf(item.output), ec);
            if (ec) {
                console.Err("morva-cli: cannot make the folder " + Shown(item.output) + ": " +
                            ErrorText(ec) + "\n");
                ++failed;
            }
            continue;
        }
        ++filesSeen;
        {
            Progress& p = runner.ProgressState();
            std::lock_guard lock(p.mutex);
            p.at = filesSeen;
        }
        const std::string output = NameOf(PathOf(item.output).lexically_normal());
        std::string refusal;
        if (!written.insert(output).second) {
            refusal = "morva-cli: " + Shown(item.source) + " is not written: " + Shown(output) +
                      " is the output of an earlier SOURCE of this run\n";
#ifndef _WIN32
        } else if (const std::string stream = OwnLinesGoTo(output); !stream.empty()) {
            refusal = "morva-cli: " + Shown(item.source) + " is not written: " + Shown(output) +
                      " is the file that " + stream +
                      " goes to, where morva-cli's lines would overwrite it\n";
#endif
        } else if (const FileFacts facts = FactsOf(output);
                   !o.force && facts.error == 0 && facts.regular && facts.size > 0) {
            refusal = "morva-cli: " + Shown(item.source) + " is not written: " + Shown(output) +
                      " is there and not empty; --force overwrites it\n";
        }
        if (!refusal.empty()) {
            console.Err(refusal);
            ++failed;
            continue;
        }
        if (runner.RunOne(item.source, output, false)) {
            ++succeeded;
            if (o.verbose) {
                console.Err("morva-cli: " + done + " " + Shown(item.source) + " into " +
                            Shown(output) + "\n");
            }
        } else {
            ++failed;
        }
    }
    runner.Stop();

    const int sig = StoppedBy();
    const std::size_t notStarted = fileCount - filesSeen;
    if (!o.quiet || failed > 0 || sig != 0) {
        std::string summary = Files(succeeded) + done;
        if (failed > 0) {
            summary += ", " + std::to_string(failed) + " failed";
        }
        if (notStarted > 0) {
            summary += ", " + std::to_string(notStarted) + " not started";
        }
        console.Err(summary + "\n");
    }
    if (sig != 0) {
        EndBy(sig);
    }
    return failed > 0 ? kExitFailure : kExitSuccess;
}

}  // namespace

int RunFiles(const Options& o, const WString& password)
{
    Console console;
    Runner runner(o, password, console);
    if (o.outputDir != nullptr) {
        return RunMany(o, runner, console);
    }
    const std::string& source = o.operands[0];
    std::string destination = o.operands[1];
#ifndef _WIN32
    // The file that standard output was sent to ("> out", or /dev/stdout) is
    // written as standard output, so that the run log goes elsewhere.
    if (destination == "/dev/stdout" || IsFileOf(destination, STDOUT_FILENO)) {
        destination = kStandardStream;
    }
#endif
    if (IsStream(destination) && o.command == Command::Encrypt && OutputIsATerminal()) {
        console.Err("morva-cli: standard output is a terminal, which ciphertext is not written "
                    "to; redirect it to a file or a pipe, or name a DESTINATION\n");
        return kExitFailure;
    }
    runner.Start();
    const bool ok = runner.RunOne(source, destination, true);
    runner.Stop();
    if (const int sig = StoppedBy(); sig != 0) {
        EndBy(sig);
    }
    return ok ? kExitSuccess : kExitFailure;
}

}  // namespace morva::cli
