// The rules of one list of the policy manager, in filing order, with an
// index by destination network: a lookup tries only the rules whose network
// contains the address (one hash probe per distinct mask or prefix length)
// and still answers with the first filed rule that passes, as a walk of the
// list would.
#ifndef POLICY_POLICYINDEX_H
#define POLICY_POLICYINDEX_H

#include <stdint.h>

#include <array>
#include <functional>
#include <list>
#include <map>
#include <unordered_map>
#include <vector>

#include "IPolicy.h"

struct _stAppNetAddr;

class CPolicyIndex {
public:
    struct Rule {
        IPolicyPTR policy;
        uint64_t seq = 0;
        // Parsed once at filing; a rule whose text does not parse has no
        // network of that family and never matches it.
        bool hasV4 = false;
        uint32_t net4 = 0, mask4 = 0;  // network order, net4 already masked
        bool hasV6 = false;
        std::array<uint8_t, 16> net6{};
        int prefix6 = 0;
    };
    typedef std::function<bool(const Rule&)> Filter;

    void Add(const IPolicyPTR& policy);
    // The first filed rule whose network holds addr (16 bytes when v6) and
    // that passes the filter; null when none.
    const Rule* Find(const uint8_t* addr, bool v6, const Filter& pass) const;
    // Unlinks the rules pred selects (the first one only when firstOnly)
    // and hands them to removed.
    void Remove(const std::function<bool(const IPolicy&)>& pred, bool firstOnly, std::vector<IPolicyPTR>& removed);
    // Every rule in filing order.
    template <class F>
    void ForEach(F f) const
    {
        for (const auto& r : m_rules) f(r.second.policy);
    }
    void Clear(std::vector<IPolicyPTR>& removed);
    size_t Size() const { return m_rules.size(); }
    // Rough bytes held by the rules' index entries and the buckets.
    size_t IndexBytes() const;

private:
    struct V4Group {
        uint32_t mask;
        std::unordered_map<uint32_t, std::vector<const Rule*>> buckets;
    };
    struct V6Hash {
        size_t operator()(const std::array<uint8_t, 16>& a) const;
    };
    struct V6Group {
        int prefix;
        std::unordered_map<std::array<uint8_t, 16>, std::vector<const Rule*>, V6Hash> buckets;
    };
    void Unlink(const Rule& r);

    uint64_t m_nextSeq = 0;
    std::map<uint64_t, Rule> m_rules;  // by filing order
    std::vector<V4Group> m_v4;
    std::vector<V6Group> m_v6;
};

#endif
