// morva-cli's standard output and standard error. Every write goes through one
// lock, so that the progress line, redrawn in place on standard error by a
// thread of its own, is cleared before any other text shows on the terminal.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace morva::cli {

class Console {
public:
    // The streams on descriptors out and err: standard output and error but
    // in the tests.
    explicit Console(int out = 1, int err = 2);

    // Makes sure that descriptors 0, 1 and 2 are open (on /dev/null when the
    // caller closed one), so that no file of the run can take their place and
    // get text meant for a stream; and ignores SIGPIPE, so that a reader that
    // went away shows as a failed write.
    static void PrepareProcess();

    // The run log. A write that fails is remembered (see OutputError) and ends
    // nothing.
    void Out(std::string_view text);
    // Warnings and morva-cli's own lines.
    void Err(std::string_view text);
    // One of the engine's reports. A report means that the run has failed and
    // is winding down, which may take a while (the destination is flushed):
    // the progress line goes for good, so that no frame shows between the
    // report and the line that explains it.
    void Report(std::string_view text);

    // Whether standard error is a terminal, where a progress line may show.
    bool ErrIsTerminal() const { return m_errIsTerminal; }
    // Draws text as the progress line, over the one before; Clear removes it.
    void Progress(const std::string& text);
    void ClearProgress();
    // After a report, for the next run of many: the line may show again.
    void AllowProgress();

    // 0, or the errno of the first write to standard output that failed.
    int OutputError() const;

private:
    void ClearLocked();

    mutable std::mutex m_mutex;
    int m_out;
    int m_err;
    bool m_errIsTerminal;
    std::size_t m_shown = 0;  // columns of the progress line on the terminal
    bool m_progressOver = false;
    int m_outError = 0;
};

// The words of errno err, as the system gives them ("No such file or directory").
std::string ErrnoText(int err);

}  // namespace morva::cli
