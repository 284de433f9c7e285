// The rules of one list of the policy manager, in filing order, with an
// index by destination network: a lookup tries only the rules whose network
// contains the address (one hash probe per distinct mask or prefix length)
// and still answers with the first filed rule that passes, as a walk of the
// list would. Each bucket holds copies of its rules' matched fields side by
// side, so trying a rule reads no memory of its own; the first rule's fields
// also sit in the network's slot of the hash table, so a network whose first
// rule fails and that has no other (the common case) costs one read of the
// slot and none of the bucket.
#ifndef POLICY_POLICYINDEX_H
#define POLICY_POLICYINDEX_H

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <functional>
#include <list>
#include <map>
#include <unordered_map>
#include <vector>

#include "FlatU32Map.h"
#include "IPolicy.h"

struct _stAppNetAddr;

class CPolicyIndex {
public:
    // The fields a rule is tried on, copied at filing.
    struct Fields {
        uint8_t proxyType = 0, proto = 0;
        uint16_t startPort = 0, endPort = 0;
    };
    // With the filing order and the rule: a lookup reads no rule object.
    // policy stays valid while the rule is filed.
    struct Match : Fields {
        uint64_t seq = 0;
        IPolicy* policy = nullptr;
    };
    struct Rule : Match {
        IPolicyPTR owned;
        // Parsed once at filing; a rule whose text does not parse has no
        // network of that family and never matches it.
        bool hasV4 = false;
        uint32_t net4 = 0, mask4 = 0;  // network order, net4 already masked
        bool hasV6 = false;
        std::array<uint8_t, 16> net6{};
        int prefix6 = 0;
    };
    void Add(const IPolicyPTR& policy);
    // The first filed rule whose network holds addr (16 bytes when v6) and
    // that passes pass(fields); null when none. Valid until the next change.
    template <class Pass>
    const Match* Find(const uint8_t* addr, bool v6, const Pass& pass) const
    {
        const Match* best = nullptr;
        // Each bucket is in filing order: stop at the first that passes, or
        // at a rule filed after the best answer so far.
        auto scan = [&](const Bucket& bucket, size_t from) {
            for (size_t i = from; i < bucket.size(); ++i) {
                const Match& r = bucket[i];
                if (best && r.seq >= best->seq) return;
                if (pass(static_cast<const Fields&>(r))) {
                    Take(best, r);
                    return;
                }
            }
        };
        if (v6) {
            for (const V6Group& g : m_v6) {
                auto it = g.buckets.find(MaskV6(addr, g.prefix));
                if (it != g.buckets.end()) scan(it->second, 0);
            }
        } else {
            uint32_t a;
            memcpy(&a, addr, 4);
            // A few groups at a time: the slots their filters do not rule
            // out, then the entries that must be read, are fetched from
            // memory together rather than one after another. Most networks
            // found fail on the fields in their slot and cost no read of
            // their entry.
            const size_t kChunk = 8;
            size_t at[kChunk];
            bool head[kChunk];
            for (size_t first = 0; first < m_v4.size(); first += kChunk) {
                size_t n = std::min(kChunk, m_v4.size() - first);
                const V4Group* g = &m_v4[first];
                bool maybe[kChunk];
                for (size_t i = 0; i < n; ++i) maybe[i] = g[i].buckets.Prefetch(a & g[i].mask);
                for (size_t i = 0; i < n; ++i) {
                    at[i] = maybe[i] ? g[i].buckets.Find(a & g[i].mask) : Table::kNone;
                    if (at[i] == Table::kNone) continue;
                    const Head& h = g[i].buckets.HeadAt(at[i]);
                    head[i] = pass(static_cast<const Fields&>(h));
                    if (head[i] || h.more)
                        g[i].buckets.PrefetchValue(at[i]);
                    else
                        at[i] = Table::kNone;
                }
                for (size_t i = 0; i < n; ++i) {
                    if (at[i] == Table::kNone) continue;
                    const Entry& e = g[i].buckets.ValueAt(at[i]);
                    if (best && e.seq >= best->seq) continue;
                    if (head[i])
                        Take(best, e);
                    else
                        scan(e.rules, 1);
                }
            }
        }
        return best;
    }
    // The caller reads the answer's rule object next: its first line is
    // fetched while the other masks are tried.
    static void Take(const Match*& best, const Match& m)
    {
        best = &m;
        __builtin_prefetch(m.policy);
    }
    // addr with the bits past prefix cleared.
    static std::array<uint8_t, 16> MaskV6(const uint8_t* addr, int prefix);
    // Unlinks the rules pred selects (the first one only when firstOnly)
    // and hands them to removed.
    void Remove(const std::function<bool(const IPolicy&)>& pred, bool firstOnly, std::vector<IPolicyPTR>& removed);
    // Every rule in filing order.
    template <class F>
    void ForEach(F f) const
    {
        for (const auto& r : m_rules) f(r.second.owned);
    }
    void Clear(std::vector<IPolicyPTR>& removed);
    size_t Size() const { return m_rules.size(); }
    // Rough bytes held by the rules' index entries and the buckets.
    size_t IndexBytes() const;

private:
    // The matched fields of a network's rules: a walk of a bucket reads
    // nothing else.
    using Bucket = std::vector<Match>;
    // A network's rules, and a copy of the first one's (a network of one
    // rule, the common case, answers from the entry alone).
    struct Entry : Match {
        Bucket rules;
    };
    // In the network's slot: the first rule's fields, and whether others
    // follow.
    struct Head : Fields {
        bool more = false;
    };
    using Table = CFlatU32Map<Entry, Head>;
    struct V4Group {
        uint32_t mask;
        Table buckets;
    };
    struct V6Hash {
        size_t operator()(const std::array<uint8_t, 16>& a) const;
    };
    struct V6Group {
        int prefix;
        std::unordered_map<std::array<uint8_t, 16>, Bucket, V6Hash> buckets;
    };
    // Copies the first rule's matched fields into e and h; e has rules.
    static void SetHead(Entry& e, Head& h);
    void Unlink(const Rule& r);

    uint64_t m_nextSeq = 0;
    std::map<uint64_t, Rule> m_rules;  // by filing order
    std::vector<V4Group> m_v4;
    std::vector<V6Group> m_v6;
};

#endif
