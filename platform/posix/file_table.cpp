// The table of open files and the sharing rule.
#include "platform/posix/file_table.h"

#include "platform/posix/internal.h"

#include <cstdint>
#include <new>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace morva::layer {
namespace {

// Calls find only open handles; an opening or closing one still counts for
// the sharing rule, since it holds the file.
enum class State { Opening, Open, Closing };

struct Entry {
    State state = State::Opening;
    std::shared_ptr<OpenFile> file;
};

std::mutex g_mutex;  // the table's lock
std::unordered_map<std::uintptr_t, Entry> g_files;
// Handle values step by 4 from here, as the platform's do; never reused.
std::uintptr_t g_nextHandle = 0x1000;

std::uintptr_t KeyOf(HANDLE h) { return reinterpret_cast<std::uintptr_t>(h); }

// Takes an entry out of the table; with the table's lock held. The entry is
// given back so that what it owns goes after the lock is let go.
std::shared_ptr<OpenFile> Erase(HANDLE handle)
{
    std::shared_ptr<OpenFile> file;
    auto it = g_files.find(KeyOf(handle));
    if (it != g_files.end()) {
        file = std::move(it->second.file);
        g_files.erase(it);
    }
    return file;
}

}  // namespace

OpenFile::~OpenFile()
{
    if (newNameFolder >= 0) {
        ::close(newNameFolder);
    }
}

Lookup::Lookup(HANDLE handle, unsigned access)
{
    {
        std::lock_guard table(g_mutex);
        auto it = g_files.find(KeyOf(handle));
        if (it == g_files.end() || it->second.state != State::Open) {
            m_error = ERROR_INVALID_HANDLE;
            return;
        }
        if ((it->second.file->access & access) != access) {
            m_error = ERROR_ACCESS_DENIED;
            return;
        }
        m_entry = it->second.file;
    }
    m_lock = std::unique_lock(m_entry->lock);
    if (!m_entry->file) {
        // Closed between the look into the table and the handle's lock.
        m_lock.unlock();
        m_error = ERROR_INVALID_HANDLE;
        return;
    }
    m_file = m_entry->file.get();
}

Opening::Opening() = default;

Opening::~Opening()
{
    if (m_handle != nullptr && !m_published) {
        std::shared_ptr<OpenFile> gone;
        std::lock_guard table(g_mutex);
        gone = Erase(m_handle);
    }
}

DWORD Opening::Admit(std::unique_ptr<BufferedFile> file, unsigned access, unsigned share,
                     const struct stat& st)
{
    std::vector<std::shared_ptr<OpenFile>> others;
    try {
        m_entry = std::make_shared<OpenFile>();
        m_entry->file = std::move(file);
        m_entry->access = access;
        m_entry->share = share;
        m_entry->dev = st.st_dev;
        m_entry->ino = st.st_ino;
        m_entry->openSize = st.st_size;
        m_entry->openModified = st.st_mtim;

        std::lock_guard table(g_mutex);
        bool writerInvolved = (access & kWrite) != 0;
        for (const auto& [value, other] : g_files) {
            const OpenFile& o = *other.file;
            if (o.dev != st.st_dev || o.ino != st.st_ino) {
                continue;
            }
            if ((access & ~o.share) != 0 || (o.access & ~share) != 0) {
                return ERROR_SHARING_VIOLATION;
            }
            others.push_back(other.file);
            if (o.access & kWrite) {
                writerInvolved = true;
            }
        }
        if (!writerInvolved) {
            others.clear();
        }
        const std::uintptr_t value = g_nextHandle;
        g_files.emplace(value, Entry{State::Opening, m_entry});
        g_nextHandle += 4;
        m_handle = reinterpret_cast<HANDLE>(value);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }

    if (!others.empty()) {
        // Bytes that other handles hold must reach the file before this one
        // reads or cuts it, and their read-ahead may go stale from now on.
        // Each goes direct under its own lock, after any call it has in
        // flight; a handle closed meanwhile wrote its bytes out as it closed.
        others.push_back(m_entry);
        for (const std::shared_ptr<OpenFile>& other : others) {
            std::lock_guard lock(other->lock);
            if (other->file) {
                other->file->GoDirect();
            }
        }
    }
    return 0;
}

void Opening::SyncFolderAtFlush(int folder)
{
    std::lock_guard lock(m_entry->lock);
    m_entry->newNameFolder = folder;
}

HANDLE Opening::Publish()
{
    std::lock_guard table(g_mutex);
    g_files.find(KeyOf(m_handle))->second.state = State::Open;
    m_published = true;
    return m_handle;
}

bool CloseFile(HANDLE handle, DWORD& error)
{
    std::shared_ptr<OpenFile> entry;
    {
        std::lock_guard table(g_mutex);
        auto it = g_files.find(KeyOf(handle));
        if (it == g_files.end() || it->second.state != State::Open) {
            return false;
        }
        it->second.state = State::Closing;
        entry = it->second.file;
    }
    std::unique_ptr<BufferedFile> file;
    {
        std::lock_guard lock(entry->lock);
        MORVA_HOLD_POINT(Op::CloseHandle);
        file = std::move(entry->file);
        error = file->Close();
    }
    file.reset();
    std::lock_guard table(g_mutex);
    entry = Erase(handle);
    return true;
}

#ifdef MORVA_FAULT_HOOKS
std::size_t OpenFileCount()
{
    std::lock_guard table(g_mutex);
    return g_files.size();
}
#endif

}  // namespace morva::layer
