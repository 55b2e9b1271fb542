// What morva-cli's own lines need to know of a named file, found without
// reading it: a FIFO or a device must not be waited on before the run refuses
// it. The same questions on POSIX and on Windows.
#pragma once

#include <cstdint>
#include <string>

namespace morva::cli {

struct FileFacts {
    int error = 0;  // errno when nothing could be learnt of the name
    bool directory = false;
    bool regular = false;
    std::int64_t size = 0;
};

// path is UTF-8, as given on the command line.
FileFacts FactsOf(const std::string& path);

// 0 when the caller may read (or write) path, else the errno that says why not.
int ReadAccess(const std::string& path);
int WriteAccess(const std::string& path);

// Whether both names lead to one file, however they are spelt.
bool SameFile(const std::string& a, const std::string& b);

#ifndef _WIN32
// Whether path leads to the regular file that descriptor fd is open on, such
// as the file that standard output was sent to.
bool IsFileOf(const std::string& path, int fd);
#endif

}  // namespace morva::cli
