// An open-addressing hash map from 32-bit keys to values, for the policy
// index's per-mask tables: one probe sequence in one array, no node per
// entry. Erased entries keep their slot (with an empty value) until the
// table grows; Live() counts the entries not erased.
#ifndef POLICY_FLATU32MAP_H
#define POLICY_FLATU32MAP_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

template <class V>
class CFlatU32Map {
public:
    CFlatU32Map() { Rehash(16); }

    const V* Find(uint32_t key) const
    {
        for (size_t i = Home(key);; i = (i + 1) & m_mask) {
            const Slot& s = m_slots[i];
            if (s.index == 0) return nullptr;
            if (s.key == key) return s.erased ? nullptr : &m_values[s.index - 1];
        }
    }
    // The value of key, made empty when absent.
    V& Get(uint32_t key)
    {
        if ((m_used + 1) * 2 > m_slots.size()) Rehash(m_slots.size() * 2);
        for (size_t i = Home(key);; i = (i + 1) & m_mask) {
            Slot& s = m_slots[i];
            if (s.index == 0) {
                m_values.emplace_back();
                s = Slot{key, (uint32_t)m_values.size(), false};
                ++m_used;
                ++m_live;
                return m_values.back();
            }
            if (s.key == key) {
                if (s.erased) {
                    s.erased = false;
                    ++m_live;
                }
                return m_values[s.index - 1];
            }
        }
    }
    void Erase(uint32_t key)
    {
        for (size_t i = Home(key);; i = (i + 1) & m_mask) {
            Slot& s = m_slots[i];
            if (s.index == 0) return;
            if (s.key == key) {
                if (!s.erased) --m_live;
                s.erased = true;
                m_values[s.index - 1] = V();
                return;
            }
        }
    }
    size_t Live() const { return m_live; }
    template <class F>
    void ForEach(F f) const
    {
        for (const Slot& s : m_slots) {
            if (s.index != 0 && !s.erased) f(s.key, m_values[s.index - 1]);
        }
    }
    size_t Bytes() const { return m_slots.capacity() * sizeof(Slot) + m_values.capacity() * sizeof(V); }

private:
    struct Slot {
        uint32_t key;
        uint32_t index;  // 1-based into m_values; 0: free
        bool erased;
    };
    size_t Home(uint32_t key) const { return (size_t)((key * 0x9E3779B1u) >> m_shift) & m_mask; }
    void Rehash(size_t size)
    {
        std::vector<Slot> old;
        old.swap(m_slots);
        std::vector<V> values;
        values.swap(m_values);
        m_slots.assign(size, Slot{0, 0, false});
        m_mask = size - 1;
        m_shift = 32;
        for (size_t s = size; s > 1; s >>= 1) --m_shift;
        m_used = m_live = 0;
        // Erased entries are dropped here.
        for (const Slot& s : old) {
            if (s.index != 0 && !s.erased) Get(s.key) = std::move(values[s.index - 1]);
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
