// The table of open files and the sharing rule.
#include "platform/posix/file_table.h"

#include "platform/posix/internal.h"

#include <cstdint>
#include <new>
#include <unordered_map>

namespace morva::layer {
namespace {

struct Entry {
    unsigned access = 0;  // kRead | kWrite
    unsigned share = 0;   // kRead | kWrite: what this handle lets others do
    dev_t dev = 0;
    ino_t ino = 0;
    std::unique_ptr<BufferedFile> file;
};

std::mutex g_mutex;
std::unordered_map<std::uintptr_t, Entry> g_files;
// Handle values step by 4 from here, as the platform's do; never reused.
std::uintptr_t g_nextHandle = 0x1000;

Entry* Find(HANDLE h)
{
    auto it = g_files.find(reinterpret_cast<std::uintptr_t>(h));
    return it == g_files.end() ? nullptr : &it->second;
}

}  // namespace

Lookup::Lookup(HANDLE handle, unsigned access) : lock_(g_mutex)
{
    const Entry* entry = Find(handle);
    if (entry == nullptr) {
        error_ = ERROR_INVALID_HANDLE;
    } else if ((entry->access & access) != access) {
        error_ = ERROR_ACCESS_DENIED;
    } else {
        file_ = entry->file.get();
    }
}

FileTable::FileTable() : lock_(g_mutex) {}

DWORD FileTable::Admit(const struct stat& st, unsigned access, unsigned share, bool& direct)
{
    bool othersOpen = false;
    bool writerInvolved = (access & kWrite) != 0;
    for (const auto& [value, other] : g_files) {
        if (other.dev != st.st_dev || other.ino != st.st_ino) {
            continue;
        }
        if ((access & ~other.share) != 0 || (other.access & ~share) != 0) {
            return ERROR_SHARING_VIOLATION;
        }
        othersOpen = true;
        if (other.access & kWrite) {
            writerInvolved = true;
        }
    }
    direct = othersOpen && writerInvolved;
    if (direct) {
        // Bytes that other handles hold must reach the file before this one
        // reads or cuts it, and their read-ahead may go stale from now on.
        for (const auto& [value, other] : g_files) {
            if (other.dev == st.st_dev && other.ino == st.st_ino) {
                other.file->GoDirect();
            }
        }
    }
    return 0;
}

HANDLE FileTable::Add(std::unique_ptr<BufferedFile> file, unsigned access, unsigned share,
                      const struct stat& st)
{
    const std::uintptr_t value = g_nextHandle;
    try {
        g_files.emplace(value, Entry{access, share, st.st_dev, st.st_ino, std::move(file)});
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    g_nextHandle += 4;
    return reinterpret_cast<HANDLE>(value);
}

std::unique_ptr<BufferedFile> FileTable::Remove(HANDLE handle)
{
    auto it = g_files.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == g_files.end()) {
        return nullptr;
    }
    std::unique_ptr<BufferedFile> file = std::move(it->second.file);
    g_files.erase(it);
    return file;
}

std::size_t FileTable::Size() const { return g_files.size(); }

#ifdef MORVA_FAULT_HOOKS
std::size_t OpenFileCount() { return FileTable().Size(); }
#endif

}  // namespace morva::layer
