/*
 * Files each rule under a growing sequence number and copies its matched fields into tables
 * grouped by IPv4 mask and IPv6 prefix length. m_rules owns the rules, while the table copies hold
 * plain pointers, so a rule's copies must go before its m_rules entry does. Removed rules are
 * handed to the caller, who decides when the last reference goes.
 */
#include "PolicyIndex.h"

#include <arpa/inet.h>
#include <string.h>

#include <algorithm>

namespace {

// remove_if keeps the order of what stays, so the bucket remains in filing order, which Find needs
// to stop early.
template <class Bucket>
void EraseFrom(Bucket& b, uint64_t seq)
{
    b.erase(std::remove_if(b.begin(), b.end(), [seq](const CPolicyIndex::Match& x) { return x.seq == seq; }), b.end());
}

}  // namespace

std::array<uint8_t, 16> CPolicyIndex::MaskV6(const uint8_t* a, int prefix)
{
    std::array<uint8_t, 16> out{};
    // With prefix 20, bytes 0 and 1 are copied whole, byte 2 keeps its top 4 bits (mask 0xF0), and
    // the rest stay zero.
    for (int i = 0; i < 16 && prefix > 0; ++i, prefix -= 8) {
        out[i] = prefix >= 8 ? a[i] : (uint8_t)(a[i] & (0xFF << (8 - prefix)));
    }
    return out;
}

size_t CPolicyIndex::V6Hash::operator()(const std::array<uint8_t, 16>& a) const
{
    uint64_t h[2];
    // Copied because a byte array need not be aligned for reading as 64-bit words.
    memcpy(h, a.data(), 16);
    return std::hash<uint64_t>()(h[0] * 0x9E3779B97F4A7C15ULL ^ h[1]);
}

void CPolicyIndex::Add(const IPolicyPTR& policy)
{
    const PolicyInfo& info = policy->getPolicyInfo();
    Rule r;
    r.owned = policy;
    r.policy = policy.get();
    r.seq = m_nextSeq++;
    r.proxyType = info.proxyType;
    r.proto = info.proto;
    r.startPort = info.startPort;
    r.endPort = info.endPort;
    char text[sizeof(info.ipv6Addr) + 1] = {0};
    memcpy(text, info.ipv4Addr, sizeof(info.ipv4Addr));
    struct in_addr a4;
    // inet_aton as inet_addr reads the text, without taking a bad text for
    // 255.255.255.255.
    if (info.ipAddrType != 6 && inet_aton(text, &a4) != 0) {
        r.hasV4 = true;
        r.mask4 = info.dstMask;
        r.net4 = a4.s_addr & r.mask4;
    }
    // Overwrites all of the IPv4 text; the extra last byte stays zero, so even a completely filled
    // field ends properly.
    memcpy(text, info.ipv6Addr, sizeof(info.ipv6Addr));
    uint8_t a6[16];
    // Only a network: host bits past the prefix mean no IPv6 network at all
    // (a missing prefix length would otherwise take every IPv6 address).
    if (info.nMaskIPv6Len >= 0 && info.nMaskIPv6Len <= 128 && inet_pton(AF_INET6, text, a6) == 1 &&
        memcmp(MaskV6(a6, info.nMaskIPv6Len).data(), a6, 16) == 0) {
        r.hasV6 = true;
        r.prefix6 = info.nMaskIPv6Len;
        memcpy(r.net6.data(), a6, 16);
    }
    // The sequence number is new, so this always inserts, and map nodes do not move, so the
    // reference holds below.
    const Rule& kept = m_rules.emplace(r.seq, r).first->second;
    if (kept.hasV4) {
        auto g = std::find_if(m_v4.begin(), m_v4.end(), [&](const V4Group& x) { return x.mask == kept.mask4; });
        if (g == m_v4.end()) g = m_v4.insert(m_v4.end(), V4Group{kept.mask4, {}});
        size_t at = g->buckets.Get(kept.net4);
        Entry& e = g->buckets.ValueAt(at);
        e.rules.push_back(kept);
        // Needed for later rules too: the first rule's copy stays the same, but a second rule must
        // turn the head's more flag on.
        SetHead(e, g->buckets.HeadAt(at));
    }
    if (kept.hasV6) {
        auto g = std::find_if(m_v6.begin(), m_v6.end(), [&](const V6Group& x) { return x.prefix == kept.prefix6; });
        if (g == m_v6.end()) g = m_v6.insert(m_v6.end(), V6Group{kept.prefix6, {}});
        g->buckets[kept.net6].push_back(kept);
    }
}

void CPolicyIndex::SetHead(Entry& e, Head& h)
{
    static_cast<Match&>(e) = e.rules.front();
    static_cast<Fields&>(h) = e.rules.front();
    // When this is false and the first rule fails, Find drops the network without reading its
    // entry.
    h.more = e.rules.size() > 1;
}

void CPolicyIndex::Unlink(const Rule& r)
{
    if (r.hasV4) {
        for (auto g = m_v4.begin(); g != m_v4.end(); ++g) {
            if (g->mask != r.mask4) continue;
            size_t at = g->buckets.Find(r.net4);
            if (at == Table::kNone) break;
            Entry& e = g->buckets.ValueAt(at);
            EraseFrom(e.rules, r.seq);
            if (e.rules.empty())
                g->buckets.Erase(r.net4);
            else
                SetHead(e, g->buckets.HeadAt(at));
            // An emptied group would cost every IPv4 lookup a probe. Erasing it invalidates g, so
            // the loop must end right after.
            if (g->buckets.Live() == 0) m_v4.erase(g);
            break;
        }
    }
    if (r.hasV6) {
        for (auto g = m_v6.begin(); g != m_v6.end(); ++g) {
            if (g->prefix != r.prefix6) continue;
            auto b = g->buckets.find(r.net6);
            if (b != g->buckets.end()) {
                EraseFrom(b->second, r.seq);
                if (b->second.empty()) g->buckets.erase(b);
            }
            if (g->buckets.empty()) m_v6.erase(g);
            break;
        }
    }
}

void CPolicyIndex::Remove(const std::function<bool(const IPolicy&)>& pred, bool firstOnly,
                          std::vector<IPolicyPTR>& removed)
{
    for (auto it = m_rules.begin(); it != m_rules.end();) {
        if (!pred(*it->second.policy)) {
            ++it;
            continue;
        }
        Unlink(it->second);
        // The owning pointer is copied out before the erase, so the rule object outlives its index
        // entry.
        removed.push_back(it->second.owned);
        it = m_rules.erase(it);
        if (firstOnly) return;
    }
}

void CPolicyIndex::Clear(std::vector<IPolicyPTR>& removed)
{
    for (auto& r : m_rules) removed.push_back(r.second.owned);
    // m_nextSeq keeps counting, so rules filed after a clear never reuse a number.
    m_rules.clear();
    m_v4.clear();
    m_v6.clear();
}

size_t CPolicyIndex::IndexBytes() const
{
    // Per rule: its map node; per bucket: the hash node and its copies.
    size_t bytes = m_rules.size() * (sizeof(Rule) + 4 * sizeof(void*));
    for (const V4Group& g : m_v4) {
        // Covers the table's arrays, entries included; only each live entry's separately allocated
        // rule copies are added below.
        bytes += g.buckets.Bytes();
        g.buckets.ForEach([&bytes](uint32_t, const Entry& e) {
            bytes += e.rules.capacity() * sizeof(Match);
        });
    }
    for (const V6Group& g : m_v6) {
        bytes += g.buckets.bucket_count() * sizeof(void*);
        for (const auto& b : g.buckets) bytes += sizeof(b) + 2 * sizeof(void*) + b.second.capacity() * sizeof(Match);
    }
    return bytes;
}
