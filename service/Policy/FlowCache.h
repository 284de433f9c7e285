// The policy manager's cache of answers per flow. Flows come from outside
// traffic, so the cache has a fixed capacity and never grows: each flow has
// one set of kWays slots (chosen by its hash), and a new flow whose set is
// full takes the place of one of the set's flows. A lookup reads the set's
// tags (and a slot whose tag matches), an insertion writes one slot: no
// allocation per flow, no node to free, no rehash.
#ifndef POLICY_FLOWCACHE_H
#define POLICY_FLOWCACHE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <utility>

#include "AppNetAddr.h"

template <class V>
class CFlowCache {
public:
    static constexpr size_t kWays = 4;

    // capacity: entries at most, rounded up to a power of two of at least
    // kWays. The slots are allocated by the first insertion, the tags (two
    // bytes an entry) at once.
    explicit CFlowCache(size_t capacity)
    {
        m_capacity = kWays;
        while (m_capacity < capacity) m_capacity <<= 1;
        m_setMask = m_capacity / kWays - 1;
        m_tags.reset(new uint16_t[m_capacity]());
    }
    CFlowCache(const CFlowCache&) = delete;
    CFlowCache& operator=(const CFlowCache&) = delete;

    class Probe;

    // Starts loading the flow's tags. The tags stay where they are for the
    // cache's life, so this may run before the caller takes its lock.
    void Prefetch(const Probe& flow) const { __builtin_prefetch(&m_tags[SetOf(flow.m_hash)]); }

    // The cached value of the flow, or null; valid until the next change.
    // A miss reads no slot: most flows not cached have no answer to put
    // either, and loading their sets would push the index out of cache.
    V* Find(const Probe& flow)
    {
        size_t i = SlotOf(flow.m_key, flow.m_hash);
        return i == kNone ? nullptr : &m_slots[i].value;
    }

    // Files value for the flow, in place of its earlier value; a full set
    // gives up one of its flows for it.
    void Put(const Probe& flow, V value)
    {
        if (!m_slots) m_slots.reset(new Slot[m_capacity]);
        const Key& k = flow.m_key;
        uint64_t h = flow.m_hash;
        size_t i = SlotOf(k, h);
        if (i == kNone) {
            size_t first = SetOf(h);
            for (size_t w = 0; w < kWays && i == kNone; w++) {
                if (m_tags[first + w] == 0) i = first + w;
            }
            if (i == kNone) {
                // The set's flows take turns to go.
                i = first + m_victim++ % kWays;
            } else {
                ++m_size;
            }
            m_tags[i] = TagOf(h);
            m_slots[i].key = k;
        }
        m_slots[i].value = std::move(value);
    }

    void Erase(const Probe& flow)
    {
        size_t i = SlotOf(flow.m_key, flow.m_hash);
        if (i != kNone) Release(i);
    }

    // Drops every entry whose value satisfies gone(value).
    template <class Pred>
    void EraseIf(Pred gone)
    {
        if (!m_slots || m_size == 0) return;
        for (size_t i = 0; i < m_capacity; i++) {
            if (m_tags[i] != 0 && gone(static_cast<const V&>(m_slots[i].value))) Release(i);
        }
    }

    void Clear()
    {
        if (m_size != 0) memset(m_tags.get(), 0, m_capacity * sizeof(m_tags[0]));
        m_slots.reset();
        m_size = 0;
    }

    size_t Size() const { return m_size; }
    size_t Capacity() const { return m_capacity; }

private:
    static constexpr size_t kNone = ~(size_t)0;

    // The fields the flow ordering compares, packed into three words: the
    // destination (all 16 bytes of IPv6, the first 4 of IPv4), then port,
    // protocol, asking path and address family.
    struct Key {
        uint64_t w[3] = {0, 0, 0};
        Key() = default;
        explicit Key(const _stAppNetAddr& a)
        {
            memcpy(w, a.u.v6, a.IsV6() ? 16 : 4);
            w[2] = (uint64_t)a.port_ | (uint64_t)a.proto_ << 16 | (uint64_t)a.proxytype_ << 24 |
                   (uint64_t)(a.IsV6() ? 2 : 1) << 32;
        }
        bool operator==(const Key& o) const { return w[0] == o.w[0] && w[1] == o.w[1] && w[2] == o.w[2]; }
        uint64_t Hash() const
        {
            uint64_t h = (w[0] ^ (w[1] * 0x9E3779B97F4A7C15ULL) ^ (w[2] << 7)) * 0xBF58476D1CE4E5B9ULL;
            h ^= h >> 31;
            h *= 0x94D049BB133111EBULL;
            return h ^ (h >> 29);
        }
    };
    struct Slot {
        Key key;
        V value{};
    };

    size_t SetOf(uint64_t h) const { return (size_t)(h & m_setMask) * kWays; }
    // A tag per slot, never 0 (a free slot): a set's tags share one small
    // line, so a flow that is not cached costs no read of the slots.
    static uint16_t TagOf(uint64_t h) { return (uint16_t)((h >> 48) | 1); }
    size_t SlotOf(const Key& k, uint64_t h) const
    {
        if (!m_slots) return kNone;
        size_t first = SetOf(h);
        uint16_t tag = TagOf(h);
        for (size_t w = 0; w < kWays; w++) {
            if (m_tags[first + w] == tag && m_slots[first + w].key == k) return first + w;
        }
        return kNone;
    }
    void Release(size_t i)
    {
        m_tags[i] = 0;
        m_slots[i].key = Key();
        m_slots[i].value = V();
        --m_size;
    }

public:
    // A flow's key and hash, worked out once for all the calls of one
    // lookup (a flow converts to one where a call takes it).
    class Probe {
    public:
        Probe(const _stAppNetAddr& flow) : m_key(flow), m_hash(m_key.Hash()) {}

    private:
        friend class CFlowCache;
        Key m_key;
        uint64_t m_hash;
    };

private:
    std::unique_ptr<uint16_t[]> m_tags;
    std::unique_ptr<Slot[]> m_slots;
    size_t m_capacity = 0;
    size_t m_setMask = 0;
    size_t m_size = 0;
    size_t m_victim = 0;
};

#endif
