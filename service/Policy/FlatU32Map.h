// An open-addressing hash map from 32-bit keys to values, for the policy
// index's per-mask tables: one probe sequence in one array of keys, the
// values in a second array at the same positions, no node per entry. The
// keys are 8 bytes a slot, so a lookup that finds nothing (most masks of a
// lookup) reads a small array that stays in cache; only a found key costs a
// read of its value. Erased entries keep their slot (with an empty value)
// until the table grows; Live() counts the entries not erased.
#ifndef POLICY_FLATU32MAP_H
#define POLICY_FLATU32MAP_H

#include <stddef.h>
#include <stdint.h>

#include <utility>
#include <vector>

template <class V>
class CFlatU32Map {
public:
    CFlatU32Map() { Rehash(16); }

    const V* Find(uint32_t key) const
    {
        for (size_t i = Home(key);; i = (i + 1) & m_mask) {
            const Slot& s = m_slots[i];
            if (s.state == FREE) return nullptr;
            if (s.key == key) return s.state == ERASED ? nullptr : &m_values[i];
        }
    }
    // Starts loading key's home slot, so that lookups in several maps wait
    // for memory once rather than one after the other.
    void Prefetch(uint32_t key) const { __builtin_prefetch(&m_slots[Home(key)]); }
    // The value of key, made empty when absent.
    V& Get(uint32_t key)
    {
        if ((m_used + 1) * 2 > m_slots.size()) Rehash(m_slots.size() * 2);
        for (size_t i = Home(key);; i = (i + 1) & m_mask) {
            Slot& s = m_slots[i];
            if (s.state == FREE) {
                s.key = key;
                s.state = LIVE;
                ++m_used;
                ++m_live;
                return m_values[i];
            }
            if (s.key == key) {
                if (s.state == ERASED) {
                    s.state = LIVE;
                    ++m_live;
                }
                return m_values[i];
            }
        }
    }
    void Erase(uint32_t key)
    {
        for (size_t i = Home(key);; i = (i + 1) & m_mask) {
            Slot& s = m_slots[i];
            if (s.state == FREE) return;
            if (s.key == key) {
                if (s.state == LIVE) --m_live;
                s.state = ERASED;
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
    size_t Bytes() const { return m_slots.capacity() * sizeof(Slot) + m_values.capacity() * sizeof(V); }

private:
    enum : uint32_t { FREE, LIVE, ERASED };
    struct Slot {
        uint32_t key = 0;
        uint32_t state = FREE;
    };
    size_t Home(uint32_t key) const { return (size_t)((key * 0x9E3779B1u) >> m_shift) & m_mask; }
    void Rehash(size_t size)
    {
        std::vector<Slot> oldSlots(size);
        std::vector<V> oldValues(size);
        oldSlots.swap(m_slots);
        oldValues.swap(m_values);
        m_mask = size - 1;
        m_shift = 32;
        for (size_t s = size; s > 1; s >>= 1) --m_shift;
        m_used = m_live = 0;
        // Erased entries are dropped here.
        for (size_t i = 0; i < oldSlots.size(); i++) {
            if (oldSlots[i].state == LIVE) Get(oldSlots[i].key) = std::move(oldValues[i]);
        }
    }

    std::vector<Slot> m_slots;
    std::vector<V> m_values;
    size_t m_mask = 0;
    int m_shift = 32;
    size_t m_used = 0;
    size_t m_live = 0;
};

#endif
