// The table of open files and the sharing rule.
#include "platform/posix/file_table.h"

#include "platform/posix/internal.h"

#include <cstdint>
#include <new>
#include <unistd.h>
#include <utility>
#include <vector>

namespace morva::layer {
namespace {

// A slot's state, beside the handle's access, in its stamp: calls find only
// open handles; an opening or closing one still counts for the sharing rule,
// since it holds the file.
constexpr std::uint8_t kOpening = 1;
constexpr std::uint8_t kOpen = 2;
constexpr std::uint8_t kClosing = 3;
constexpr std::uint8_t kStateMask = 3;
constexpr unsigned kAccessShift = 2;

constexpr std::uint8_t StateWith(std::uint8_t state, unsigned access)
{
    return static_cast<std::uint8_t>(state | access << kAccessShift);
}

using Table = SlotTable<OpenFile>;

// Never destroyed: a handle may still be closed while the process exits.
// Handle values are multiples of 4, as the platform's are.
Table& Files()
{
    static Table& table = *new Table(0);
    return table;
}

// The slot that handle names while it is in state (any access), with its
// stamp; null otherwise. Takes no lock.
FileSlot* Named(HANDLE handle, std::uint8_t state, std::uint64_t& stamp)
{
    std::uint64_t generation = 0;
    FileSlot* slot = Files().Find(reinterpret_cast<std::uintptr_t>(handle), generation);
    if (slot == nullptr) {
        return nullptr;
    }
    stamp = slot->stamp.load(std::memory_order_acquire);
    if (Table::GenerationOf(stamp) != generation || (Table::StateOf(stamp) & kStateMask) != state) {
        return nullptr;
    }
    return slot;
}

// The folder a flush would sync, closed once the handle no longer needs it;
// with the handle's lock held, or before anyone can find the handle.
void DropFolder(OpenFile& entry)
{
    if (entry.newNameFolder >= 0) {
        ::close(entry.newNameFolder);
        entry.newNameFolder = -1;
    }
}

}  // namespace

Lookup::Lookup(HANDLE handle, unsigned access)
{
    std::uint64_t stamp = 0;
    FileSlot* slot = Named(handle, kOpen, stamp);
    if (slot == nullptr) {
        m_error = ERROR_INVALID_HANDLE;
        return;
    }
    if (((Table::StateOf(stamp) >> kAccessShift) & access) != access) {
        m_error = ERROR_ACCESS_DENIED;
        return;
    }
    m_lock = std::unique_lock(slot->lock);
    if (slot->stamp.load(std::memory_order_acquire) != stamp || !slot->item.file) {
        // Closed between the look at the slot and the handle's lock.
        m_lock.unlock();
        m_error = ERROR_INVALID_HANDLE;
        return;
    }
    m_entry = &slot->item;
    m_file = m_entry->file.get();
}

Opening::Opening() = default;

Opening::~Opening()
{
    if (m_slot != nullptr && !m_published) {
        std::unique_ptr<BufferedFile> gone;
        {
            std::lock_guard lock(m_slot->lock);
            gone = std::move(m_slot->item.file);
            DropFolder(m_slot->item);
        }
        std::lock_guard table(Files().Lock());
        Files().Free(*m_slot);
    }
}

DWORD Opening::Admit(std::unique_ptr<BufferedFile> file, unsigned access, unsigned share,
                     const struct stat& st)
{
    // The other handles of the file, each with the stamp it had when seen.
    std::vector<std::pair<FileSlot*, std::uint64_t>> others;
    try {
        std::lock_guard table(Files().Lock());
        bool writerInvolved = (access & kWrite) != 0;
        bool refused = false;
        Files().ForEachInUse([&](FileSlot& other) {
            const OpenFile& o = other.item;
            if (refused || o.dev != st.st_dev || o.ino != st.st_ino) {
                return;
            }
            if ((access & ~o.share) != 0 || (o.access & ~share) != 0) {
                refused = true;
                return;
            }
            others.emplace_back(&other, other.stamp.load(std::memory_order_relaxed));
            if (o.access & kWrite) {
                writerInvolved = true;
            }
        });
        if (refused) {
            return ERROR_SHARING_VIOLATION;
        }
        if (!writerInvolved) {
            others.clear();
        }
        std::uintptr_t value = 0;
        m_slot = Files().Claim(StateWith(kOpening, access), value);
        if (m_slot == nullptr) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        // A slot serves handle after handle: what an earlier one left goes.
        OpenFile& entry = m_slot->item;
        entry = OpenFile{};
        entry.file = std::move(file);
        entry.access = access;
        entry.share = share;
        entry.dev = st.st_dev;
        entry.ino = st.st_ino;
        entry.openSize = st.st_size;
        entry.openModified = st.st_mtim;
        m_handle = reinterpret_cast<HANDLE>(value);
        if (!others.empty()) {
            others.emplace_back(m_slot, m_slot->stamp.load(std::memory_order_relaxed));
        }
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }

    // Bytes that other handles hold must reach the file before this one reads
    // or cuts it, and their read-ahead may go stale from now on. Each goes
    // direct under its own lock, after any call it has in flight; a handle
    // closed meanwhile wrote its bytes out as it closed, and its slot, should
    // it serve another handle by now, has another generation.
    for (const auto& [other, stamp] : others) {
        std::lock_guard lock(other->lock);
        if (Table::GenerationOf(other->stamp.load(std::memory_order_acquire)) ==
                Table::GenerationOf(stamp) &&
            other->item.file) {
            other->item.file->GoDirect();
        }
    }
    return 0;
}

void Opening::SyncFolderAtFlush(int folder)
{
    std::lock_guard lock(m_slot->lock);
    m_slot->item.newNameFolder = folder;
}

HANDLE Opening::Publish()
{
    std::lock_guard table(Files().Lock());
    Table::SetState(*m_slot, StateWith(kOpen, m_slot->item.access));
    m_published = true;
    return m_handle;
}

bool CloseFile(HANDLE handle, DWORD& error)
{
    FileSlot* slot = nullptr;
    {
        std::lock_guard table(Files().Lock());
        std::uint64_t stamp = 0;
        slot = Named(handle, kOpen, stamp);
        if (slot == nullptr) {
            return false;
        }
        Table::SetState(*slot, StateWith(kClosing, slot->item.access));
    }
    std::unique_ptr<BufferedFile> file;
    {
        std::lock_guard lock(slot->lock);
        MORVA_HOLD_POINT(Op::CloseHandle);
        file = std::move(slot->item.file);
        error = file->Close();
        DropFolder(slot->item);
    }
    file.reset();
    std::lock_guard table(Files().Lock());
    Files().Free(*slot);
    return true;
}

#ifdef MORVA_FAULT_HOOKS
std::size_t OpenFileCount()
{
    std::lock_guard table(Files().Lock());
    return Files().InUse();
}
#endif

}  // namespace morva::layer
