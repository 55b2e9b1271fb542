// Handle values that name slots of a table, with generation numbers, so that a
// call finds its object without taking the table's lock.
//
// A table is pages of slots that stay allocated for the life of the process,
// so a slot found by any value, however stale or made up, is memory that can
// be read. A value names a slot's index and a generation; each slot's stamp
// holds its current generation and a state (0: free), and the generation grows
// when the slot is freed, so a value that once named a slot never names it
// again: a released handle is refused, not followed to the slot's next object.
// Values carry a tag in their low bits, one per table, so that a handle of one
// kind is never taken for one of another.
//
// Lock rules:
// - The table's lock (Lock()) guards which slots are in use and the free
//   list: it is held to claim a slot, to free one and to go over the slots in
//   use, never on the way from a value to its object.
// - Find() takes no lock: it reads the page and gives the slot. The caller
//   compares the slot's stamp with the value's generation, takes the slot's
//   own lock and compares again, since the slot may have been freed between
//   the two; what it may then touch under the slot's lock is the table's
//   business (file_table.h, the provider).
// - No code holds the table's lock and waits for a slot's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>

namespace morva::layer {

template <class Item>
class SlotTable {
public:
    struct Slot {
        std::mutex lock;
        // generation << kStateBits | state; generations start at 1.
        std::atomic<std::uint64_t> stamp{std::uint64_t{1} << kStateBits};
        Item item{};
        std::uint32_t index = 0;
        std::uint32_t nextFree = 0;  // index + 1 of the next free slot, 0 for none
    };

    static constexpr unsigned kStateBits = 8;
    static constexpr std::uint64_t Stamp(std::uint64_t generation, std::uint8_t state)
    {
        return generation << kStateBits | state;
    }
    static constexpr std::uint8_t StateOf(std::uint64_t stamp)
    {
        return static_cast<std::uint8_t>(stamp);
    }
    static constexpr std::uint64_t GenerationOf(std::uint64_t stamp) { return stamp >> kStateBits; }

    // tag < 4: the low bits of every value of this table.
    explicit SlotTable(std::uintptr_t tag) : m_tag(tag) {}
    SlotTable(const SlotTable&) = delete;
    SlotTable& operator=(const SlotTable&) = delete;

    std::mutex& Lock() { return m_lock; }

    // With Lock() held: a free slot, its stamp now in state (not 0) under the
    // slot's generation, and in value the handle that names it; null when no
    // slot can be had (the table is full, or a page cannot be allocated).
    Slot* Claim(std::uint8_t state, std::uintptr_t& value)
    {
        Slot* slot = nullptr;
        if (m_freeHead != 0) {
            slot = At(m_freeHead - 1);
            m_freeHead = slot->nextFree;
        } else {
            if (m_made == kMaxSlots) {
                return nullptr;
            }
            std::atomic<Slot*>& page = m_pages[m_made / kPageSlots];
            if (page.load(std::memory_order_relaxed) == nullptr) {
                Slot* fresh = new (std::nothrow) Slot[kPageSlots];
                if (fresh == nullptr) {
                    return nullptr;
                }
                for (std::size_t i = 0; i < kPageSlots; ++i) {
                    fresh[i].index = static_cast<std::uint32_t>(m_made + i);
                }
                page.store(fresh, std::memory_order_release);
            }
            slot = At(m_made++);
        }
        const std::uint64_t generation = GenerationOf(slot->stamp.load(std::memory_order_relaxed));
        slot->stamp.store(Stamp(generation, state), std::memory_order_release);
        value = static_cast<std::uintptr_t>((generation << kIndexBits | slot->index) << kTagBits |
                                            m_tag);
        ++m_inUse;
        return slot;
    }

    // Changes the state of a slot in use (not to 0). One writer at a time: the
    // table says who (the holder of Lock(), or of the slot's lock for a slot
    // only that holder may change).
    static void SetState(Slot& slot, std::uint8_t state)
    {
        const std::uint64_t s = slot.stamp.load(std::memory_order_relaxed);
        slot.stamp.store(Stamp(GenerationOf(s), state), std::memory_order_release);
    }

    // With Lock() held: frees a slot in use; no value made so far names it
    // again. A slot whose generations are used up is never used again.
    void Free(Slot& slot)
    {
        const std::uint64_t next = GenerationOf(slot.stamp.load(std::memory_order_relaxed)) + 1;
        slot.stamp.store(Stamp(next, 0), std::memory_order_release);
        --m_inUse;
        if (next < kMaxGeneration) {
            slot.nextFree = m_freeHead;
            m_freeHead = slot.index + 1;
        }
    }

    // Without a lock: the slot that value names, with the generation it must
    // have for the value to name it; null when the value names no slot.
    Slot* Find(std::uintptr_t value, std::uint64_t& generation) const
    {
        if ((value & kTagMask) != m_tag) {
            return nullptr;
        }
        const std::uint64_t v = static_cast<std::uint64_t>(value) >> kTagBits;
        const std::size_t index = static_cast<std::size_t>(v & kIndexMask);
        generation = v >> kIndexBits;
        Slot* page = m_pages[index / kPageSlots].load(std::memory_order_acquire);
        return page == nullptr ? nullptr : &page[index % kPageSlots];
    }

    // With Lock() held: f(slot) for every slot in use.
    template <class F>
    void ForEachInUse(F&& f)
    {
        for (std::size_t i = 0; i < m_made; ++i) {
            Slot& slot = *At(i);
            if (StateOf(slot.stamp.load(std::memory_order_relaxed)) != 0) {
                f(slot);
            }
        }
    }

    // With Lock() held.
    std::size_t InUse() const { return m_inUse; }

private:
    static_assert(sizeof(std::uintptr_t) >= 8,
                  "handle values hold 62 bits of index and generation");
    static constexpr unsigned kTagBits = 2;
    static constexpr std::uintptr_t kTagMask = (1u << kTagBits) - 1;
    static constexpr unsigned kIndexBits = 20;
    static constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << kIndexBits) - 1;
    static constexpr std::uint64_t kMaxGeneration = std::uint64_t{1}
                                                    << (64 - kTagBits - kIndexBits);
    static constexpr std::size_t kMaxSlots = std::size_t{1} << kIndexBits;
    static constexpr std::size_t kPageSlots = 256;
    static constexpr std::size_t kPages = kMaxSlots / kPageSlots;

    Slot* At(std::size_t index) const
    {
        return &m_pages[index / kPageSlots].load(std::memory_order_relaxed)[index % kPageSlots];
    }

    const std::uintptr_t m_tag;
    std::mutex m_lock;
    std::atomic<Slot*> m_pages[kPages] = {};
    std::size_t m_made = 0;        // slots handed out at least once
    std::uint32_t m_freeHead = 0;  // index + 1 of the first free slot, 0 for none
    std::size_t m_inUse = 0;
};

}  // namespace morva::layer
