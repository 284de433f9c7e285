// An open-addressing hash map from 32-bit keys to values, for the policy
// index's per-mask tables: one probe sequence in one array of slots, the
// values in a second array at the same positions, no node per entry. Each
// slot holds its key and a small head H (a few bytes the caller reads on
// every hit, such as the fields that reject most candidates), 16 bytes in
// all for the index's heads: a lookup that finds nothing, or whose head
// already rejects it, reads one slot that is likely in cache and never the
// values. Beside the slots, a bit per eighth of a slot tells the keys surely
// absent (about 15 in 16 of them) from one small array that stays in the
// processor's first-level cache: the masks where an address has no network,
// most of a lookup's, cost no read of the slots. Erased entries keep their
// slot (with an empty value) and their bit until the table grows; Live()
// counts the entries not erased.
#ifndef POLICY_FLATU32MAP_H
#define POLICY_FLATU32MAP_H

#include <stddef.h>
#include <stdint.h>

#include <utility>
#include <vector>

template <class V, class H>
class CFlatU32Map {
public:
    static constexpr size_t kNone = ~(size_t)0;

    CFlatU32Map() { Rehash(16); }

    // The position of key, or kNone.
    size_t Find(uint32_t key) const
    {
        if (!MayHold(key)) return kNone;
        for (size_t i = Home(key);; i = (i + 1) & m_mask) {
            const Slot& s = m_slots[i];
            if (s.state == FREE) return kNone;
            if (s.key == key) return s.state == ERASED ? kNone : i;
        }
    }
    const H& HeadAt(size_t at) const { return m_slots[at].head; }
    const V& ValueAt(size_t at) const { return m_values[at]; }
    // False when key is surely absent; else starts loading its home slot,
    // so that lookups in several maps wait for memory once rather than one
    // after the other.
    bool Prefetch(uint32_t key) const
    {
        if (!MayHold(key)) return false;
        __builtin_prefetch(&m_slots[Home(key)]);
        return true;
    }
    // Starts loading the value at a position Find gave.
    void PrefetchValue(size_t at) const { __builtin_prefetch(&m_values[at]); }
    // The position of key, its head and value made empty when absent. The
    // position stays valid until the next Get or Erase.
    size_t Get(uint32_t key)
    {
        if ((m_used + 1) * 2 > m_slots.size()) Rehash(m_slots.size() * 2);
        for (size_t i = Home(key);; i = (i + 1) & m_mask) {
            Slot& s = m_slots[i];
            if (s.state == FREE) {
                s.key = key;
                s.state = LIVE;
                ++m_used;
                ++m_live;
                size_t bit = FilterBit(key);
                m_filter[bit / 64] |= (uint64_t)1 << (bit % 64);
                return i;
            }
            if (s.key == key) {
                if (s.state == ERASED) {
                    s.state = LIVE;
                    ++m_live;
                }
                return i;
            }
        }
    }
    H& HeadAt(size_t at) { return m_slots[at].head; }
    V& ValueAt(size_t at) { return m_values[at]; }
    void Erase(uint32_t key)
    {
        for (size_t i = Home(key);; i = (i + 1) & m_mask) {
            Slot& s = m_slots[i];
            if (s.state == FREE) return;
            if (s.key == key) {
                if (s.state == LIVE) --m_live;
                s.state = ERASED;
                s.head = H();
                m_values[i] = V();
                return;
            }
        }
    }
    size_t Live() const { return m_live; }
    template <class F>
    void ForEach(F f) const
    {
        for (size_t i = 0; i < m_slots.size(); i++) {
            if (m_slots[i].state == LIVE) f(m_slots[i].key, m_values[i]);
        }
    }
    size_t Bytes() const
    {
        return m_slots.capacity() * sizeof(Slot) + m_values.capacity() * sizeof(V) +
               m_filter.capacity() * sizeof(uint64_t);
    }

private:
    enum : uint8_t { FREE, LIVE, ERASED };
    struct Slot {
        uint32_t key = 0;
        uint8_t state = FREE;
        H head{};
    };
    static uint32_t Hash(uint32_t key) { return key * 0x9E3779B1u; }
    size_t Home(uint32_t key) const { return (size_t)(Hash(key) >> m_shift) & m_mask; }
    // The home slot's bits with three more of the hash: eight filter bits a
    // slot.
    size_t FilterBit(uint32_t key) const { return (size_t)(Hash(key) >> (m_shift - 3)); }
    bool MayHold(uint32_t key) const
    {
        size_t bit = FilterBit(key);
        return (m_filter[bit / 64] >> (bit % 64)) & 1;
    }
    void Rehash(size_t size)
    {
        std::vector<Slot> oldSlots(size);
        std::vector<V> oldValues(size);
        oldSlots.swap(m_slots);
        oldValues.swap(m_values);
        m_mask = size - 1;
        m_shift = 32;
        for (size_t s = size; s > 1; s >>= 1) --m_shift;
        // Erased keys' bits go as well.
        m_filter.assign(size * 8 / 64, 0);
        m_used = m_live = 0;
        // Erased entries are dropped here.
        for (size_t i = 0; i < oldSlots.size(); i++) {
            if (oldSlots[i].state != LIVE) continue;
            size_t at = Get(oldSlots[i].key);
            m_slots[at].head = oldSlots[i].head;
            m_values[at] = std::move(oldValues[i]);
        }
    }

    std::vector<Slot> m_slots;
    std::vector<V> m_values;
    std::vector<uint64_t> m_filter;
    size_t m_mask = 0;
    int m_shift = 32;
    size_t m_used = 0;
    size_t m_live = 0;
};

#endif
