// The older exported SA parsers: well-formed offers and echoes (hand-made and
// from the library's own builder) are accepted and recorded; malformed ones
// are refused with the notification the peer gets.
#include "app_ike/config/peer_cfg.h"
#include "app_ike/conn/ike_sa_older.h"
#include "app_ike/payload/sa_build.h"
#include "app_ike/phase1/ike_ph1.h"
#include "base/ike_message.h"
#include "pal/vkr_mem.h"
#include "trace/ike_log.h"

#include "IkeGmConfFixture.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ike_sa_older_test {

using Bytes = std::vector<uint8_t>;

// Overwrites two existing bytes in network order and keeps only the low 16 bits of v; the vector
// must already reach at + 1.
void Put16(Bytes& b, size_t at, unsigned v)
{
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

// Network order again: the shifts run 24, 16, 8, 0, and four bytes must already exist at the
// offset.
void Put32(Bytes& b, size_t at, uint32_t v)
{
    for (int k = 0; k < 4; k++) b[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}

// An attribute: basic form, or the variable form with `var` value bytes.
struct A {
    unsigned type;
    // In basic form only the low 16 bits reach the wire, so 86400 would turn into 20864. Larger
    // values need var set.
    uint64_t value;
    // Zero selects the basic form; otherwise it is the number of value bytes, and also what goes
    // into the length field.
    int var = 0;
};

// The first byte, which says whether another transform follows, stays 0 here because only Prop
// knows the position in the list.
Bytes Tran(uint8_t id, const std::vector<A>& attrs, uint8_t number = 0)
{
    Bytes t = {0, 0, 0, 0, number, id, 0, 0};
    for (const A& a : attrs) {
        size_t at = t.size();
        t.resize(at + 4 + a.var);
        // The top bit of the type marks the basic form, where the next two bytes are the value
        // rather than a length.
        Put16(t, at, a.var == 0 ? (a.type | 0x8000) : a.type);
        Put16(t, at + 2, a.var == 0 ? static_cast<unsigned>(a.value) : static_cast<unsigned>(a.var));
        // Most significant byte first, padded on the left: 60 in three bytes becomes 00 00 3C.
        for (int k = 0; k < a.var; k++) t[at + 4 + k] = static_cast<uint8_t>(a.value >> (8 * (a.var - 1 - k)));
    }
    // The length can be written only once the attributes are in. The usual phase-1 set gives 8 + 5
    // * 4 + 8 = 36.
    Put16(t, 2, static_cast<unsigned>(t.size()));
    return t;
}

// Lays out an eight-byte header, the SPI and the transforms. The count comes from the list, so a
// row that wants a wrong count must patch it afterwards. An SPI may have at most four bytes, since
// it is cut from a 32-bit value.
Bytes Prop(uint8_t protocol, const std::vector<Bytes>& trans, uint8_t spi_size = 0, uint32_t spi = 0)
{
    Bytes p = {0, 0, 0, 0, 0, protocol, spi_size, static_cast<uint8_t>(trans.size())};
    for (int k = 0; k < spi_size; k++) p.push_back(static_cast<uint8_t>(spi >> (24 - 8 * k)));
    for (size_t i = 0; i < trans.size(); i++) {
        size_t at = p.size();
        p.insert(p.end(), trans[i].begin(), trans[i].end());
        // Type 3 announces another transform and 0 ends the chain. For two transforms the bytes
        // are 3 and 0.
        p[at] = i + 1 < trans.size() ? 3 : 0;
    }
    Put16(p, 2, static_cast<unsigned>(p.size()));
    return p;
}

// Twelve header bytes come first: generic header, DOI and situation. The defaults of 1 are what
// the parsers accept; an empty list gives a bare header for the row without proposals.
Bytes Sa(const std::vector<Bytes>& props, uint32_t doi = 1, uint32_t situation = 1)
{
    Bytes s(12, 0);
    Put32(s, 4, doi);
    Put32(s, 8, situation);
    for (size_t i = 0; i < props.size(); i++) {
        size_t at = s.size();
        s.insert(s.end(), props[i].begin(), props[i].end());
        // Same chaining as for transforms, with 2 for a further proposal.
        s[at] = i + 1 < props.size() ? 2 : 0;
    }
    Put16(s, 2, static_cast<unsigned>(s.size()));
    return s;
}

// Phase 1 under GMv1: SM1 128, SM4 127, SM3 20.
std::vector<A> Ph1Attrs(unsigned encr = 128, uint64_t life = 86400)
{
    // The life type must stand before its duration, which is sent in four variable bytes whatever
    // its value.
    return {{1, encr}, {20, 2}, {2, 20}, {3, 10}, {11, 1}, {12, life, 4}};
}

// Drops every attribute of the type, not just the first, and keeps the order of the rest.
std::vector<A> Without(std::vector<A> attrs, unsigned type)
{
    std::vector<A> out;
    for (const A& a : attrs) {
        if (a.type != type) out.push_back(a);
    }
    return out;
}

// Appends at the end, so With(Without(x, t), ...) replaces an attribute but also moves it last.
// For type 12 this still leaves it behind its life type 11.
std::vector<A> With(std::vector<A> attrs, A extra)
{
    attrs.push_back(extra);
    return attrs;
}

// Phase 2 ESP (SM4 127, HMAC-SM3 20) of an hour in tunnel mode.
std::vector<A> Ph2Attrs(unsigned mode = 1, uint64_t life = 3600)
{
    // The cipher is not listed, since phase 2 carries it as the transform id. The transform is 8 +
    // 4 + 8 + 4 + 4 = 28 bytes.
    return {{1, 1}, {2, life, 4}, {4, mode}, {5, 20}};
}

Bytes Ph1Offer(const std::vector<Bytes>& trans)
{
    return Sa({Prop(1, trans)});
}

// Offsets in a payload of one proposal: SA header, proposal, first transform.
constexpr size_t kProp = 12;
// 12 for the SA header plus 8 for a proposal header without SPI, as in phase 1.
constexpr size_t kTran1 = 20;
// Four more than kTran1 for the SPI that phase-2 proposals carry.
constexpr size_t kTran2 = 24;

// One row of a parser table. The payload is built well-formed or with the defect in it, and alter
// then patches single bytes that the builders would otherwise fill in correctly.
struct Case {
    const char* what;
    Bytes sa;
    std::function<void(Bytes&)> alter; // applied to the payload
    int avail_delta;                   // bytes of the message beyond (or short of) the payload
    // A refusal must return -1 and send exactly this type.
    unsigned notify;                   // 0: accepted
};

// Runs the parsers against a loaded configuration and looks at two results: the values recorded on
// the connection, and the notification left in the main-mode record's send buffer.
class IkeSaOlder : public IkeGmConfFixture {
protected:
    void SetUp() override
    {
        // The first IKE set is SM1 and the second SM4, so an offer of 128 or 127 matches. One
        // child is an ESP tunnel, the other ESP with AH in transport mode. The macro stops here on
        // failure, because m_ph1 is used next.
        ASSERT_NO_FATAL_FAILURE(SetUpConf(
            "isakmp-config\nname gw\nlocal-address 198.51.100.7\nremote-address 192.0.2.1\n"
            "local-product-version GMv1\nike-enc-alg SM1\nike-auth-alg SM3\nike-lifetime 86400\nike-enc-alg SM4\n"
            "ike-auth-alg SM3\nike-lifetime 86400\n"
            "child-config\nname esp\nlocal-net 172.16.5.0/24\nremote-net 10.20.0.0/16\nencap-mode tunnel\n"
            "encap-proto esp\nchild-enc-alg SM4\nchild-auth-alg SM3\nchild-lifetime 3600\n"
            "child-config\nname both\nlocal-net 172.16.6.0/24\nremote-net 10.30.0.0/16\nencap-mode transport\n"
            "encap-proto esp-ah\nchild-enc-alg SM4\nchild-auth-alg SM3\nchild-lifetime 3600\n",
            {1, 0x1234, 0x5678, VKR_FALSE}));
        // the main-mode record whose send buffer a notification is built in
        m_ph1->p_ph1 = static_cast<ike_ph1_t*>(vkr_calloc(1, sizeof(ike_ph1_t)));
        ASSERT_NE(nullptr, m_ph1->p_ph1);
        m_ph1->p_ph1->p_log = "sa-older";
        host_t* l = host_new_from_string_and_port("198.51.100.7", 500);
        host_t* r = host_new_from_string_and_port("192.0.2.1", 500);
        // The host structures are copied by value, so the two temporaries still have to be deleted
        // here.
        m_ph1->p_ph1->local = *l;
        m_ph1->p_ph1->remote = *r;
        host_delete(l);
        host_delete(r);
    }

    // The notification type in the send buffer, 0 when nothing was built.
    unsigned SentNotify()
    {
        const ike_ph1_t* p = m_ph1->p_ph1;
        // Byte 16 of the ISAKMP header is the type of the first payload. A message too short to
        // hold the notification type counts as none sent.
        if (p->tx_len < IKE_HDR_LEN + 12 || p->tx_buf[16] != 11 /* NOTIFY first */) return 0;
        // Within the notification come four bytes of generic header, four of DOI, the protocol and
        // the SPI size, which puts the type at offset 10.
        return static_cast<unsigned>(p->tx_buf[IKE_HDR_LEN + 10] << 8 | p->tx_buf[IKE_HDR_LEN + 11]);
    }

    // Must run before a parse whose notification is checked; otherwise the one from an earlier
    // refusal would be read again. Clearing up to the type field is enough, as SentNotify looks no
    // further.
    void ClearSent()
    {
        m_ph1->p_ph1->tx_len = 0;
        memset(m_ph1->p_ph1->tx_buf, 0, IKE_HDR_LEN + 12);
    }

    // Runs `parse` on the case's payload, altered, at the start of a message
    // of the case's size (exact, so that a read past it is caught) and checks
    // its result and the notification sent. True when it accepted.
    bool ParseCase(const Case& c, const std::function<vkr_i32_t(const uint8_t*, vkr_u32_t)>& parse)
    {
        // Altered on a copy, because many rows start from the same payload.
        Bytes sa = c.sa;
        if (c.alter) c.alter(sa);
        // Good in phase 1 has 92 bytes, so a delta of -1 gives a message of 91 and a delta of 40
        // one of 132.
        const size_t avail = sa.size() + c.avail_delta;
        std::unique_ptr<uint8_t[]> msg(new uint8_t[avail + 1]());
        // A shortened message takes only its own part of the payload. In a longer one the bytes
        // after the payload stay zero from the allocation.
        memcpy(msg.get(), sa.data(), std::min(avail, sa.size()));
        ClearSent();
        const vkr_i32_t rc = parse(msg.get(), static_cast<vkr_u32_t>(avail));
        if (c.notify != 0) {
            EXPECT_EQ(-1, rc);
            EXPECT_EQ(c.notify, SentNotify());
            return false;
        }
        // The parser reports the payload's length and not the message's: 92 even when 132 bytes
        // are available.
        EXPECT_EQ(static_cast<vkr_i32_t>(sa.size()), rc);
        EXPECT_EQ(0u, SentNotify());
        return true;
    }

    // The deleter is a lambda because child_conn_delete takes a second argument, which unique_ptr
    // could not supply by itself.
    std::unique_ptr<child_conn_t, void (*)(child_conn_t*)> NewChild(child_cfg_t* cfg)
    {
        std::unique_ptr<child_conn_t, void (*)(child_conn_t*)> c(
            child_conn_new(cfg, 1), [](child_conn_t* p) { child_conn_delete(p, VKR_FALSE); });
        // The phase-2 parsers are given only the child, while SentNotify looks at m_ph1's buffer;
        // this link connects the two.
        c->ph1 = m_ph1;
        return c;
    }
};

TEST_F(IkeSaOlder, PhaseOneOfferAndEcho)
{
    // Both transforms match a configured set. The size is 12 + 8 + 36 + 36 = 92 bytes.
    const Bytes good = Ph1Offer({Tran(1, Ph1Attrs(128)), Tran(1, Ph1Attrs(127, 3600), 1)});
    std::vector<Bytes> many;
    // One transform above the limit, each of them acceptable, so only the count can be the reason
    // for refusal. The proposals below follow the same idea.
    for (int i = 0; i < SA_OLDER_TRAN_MAX + 1; i++) many.push_back(Tran(1, Ph1Attrs(128), static_cast<uint8_t>(i)));
    std::vector<Bytes> props;
    for (int i = 0; i < SA_OLDER_PROP_MAX + 1; i++) props.push_back(Prop(1, {Tran(1, Ph1Attrs(128))}));
    // An SA length or message end that cuts the payload short gives
    // INFO_TYPE_UNEQUAL_PAYLOAD_LENGTHS, while inner lengths that do not fit and reserved bytes
    // give kMalformed. kSyntax stands for wrong counts and for absent or misplaced attributes,
    // kAttrs for attribute types or values that are not taken.
    const unsigned kMalformed = INFO_TYPE_PAYLOAD_MALFORMED, kSyntax = INFO_TYPE_BAD_PROPOSAL_SYNTAX,
                   kAttrs = INFO_TYPE_ATTRIBUTES_NOT_SUPPORTED;
    // The patched offsets follow from the layout of good. At kTran1 + 30 lies the length of the
    // lifetime attribute, after 8 header bytes, five basic attributes and its own type: 8 + 20 +
    // 2. Writing 40 there reaches past the transform's 36 bytes. For lifetimes the edge is a day:
    // 86400 passes, 86401 and 0 do not. An eight-byte duration is fine as long as its value fits
    // 32 bits.
    Case cases[] = {
        {"two sets, the first configured", good, nullptr, 0, 0},
        {"message goes on after the payload", good, nullptr, 40, 0},
        {"only the second offered set is configured",
         Ph1Offer({Tran(1, Ph1Attrs(12)), Tran(1, Ph1Attrs(127, 3600), 1)}), nullptr, 0, 0},
        {"lifetime in eight variable bytes",
         Ph1Offer({Tran(1, With(Without(Ph1Attrs(), 12), {12, 7200, 8}))}), nullptr, 0, 0},
        {"lifetime in one variable byte", Ph1Offer({Tran(1, With(Without(Ph1Attrs(), 12), {12, 60, 1}))}), nullptr,
         0, 0},
        {"group and key length are taken", Ph1Offer({Tran(1, With(With(Ph1Attrs(), {4, 2}), {14, 128}))}), nullptr, 0,
         0},
        {"nothing configured", Ph1Offer({Tran(1, Ph1Attrs(12))}), nullptr, 0, INFO_TYPE_NO_PROPOSAL_CHOSEN},
        {"truncated: message ends inside", good, nullptr, -1, INFO_TYPE_UNEQUAL_PAYLOAD_LENGTHS},
        {"message shorter than a generic header", Bytes{0, 0, 0}, nullptr, 0, kMalformed},
        {"SA length beyond the message", good, [](Bytes& b) { Put16(b, 2, b.size() + 8); }, 0,
         INFO_TYPE_UNEQUAL_PAYLOAD_LENGTHS},
        {"SA length cuts the last attribute", good, [](Bytes& b) { Put16(b, 2, b.size() - 4); }, 0, kMalformed},
        {"SA length below its header", good, [](Bytes& b) { Put16(b, 2, 8); }, 0, kMalformed},
        {"SA without proposals", Sa({}), nullptr, 0, kMalformed},
        {"proposal length beyond the SA", good, [](Bytes& b) { Put16(b, kProp + 2, b.size()); }, 0, kMalformed},
        {"zero-length proposal", good, [](Bytes& b) { Put16(b, kProp + 2, 0); }, 0, kMalformed},
        {"transform length overlong", good, [](Bytes& b) { Put16(b, kTran1 + 2, 400); }, 0, kMalformed},
        {"transform length below its header", good, [](Bytes& b) { Put16(b, kTran1 + 2, 4); }, 0, kMalformed},
        {"attribute's variable length beyond its transform", good, [](Bytes& b) { Put16(b, kTran1 + 30, 40); },
         0, kMalformed},
        {"proposal without transforms", Sa({Prop(1, {})}), nullptr, 0, kSyntax},
        {"transform count above the transforms", good, [](Bytes& b) { b[kProp + 7] = 3; }, 0, kSyntax},
        {"too many transforms", Ph1Offer(many), nullptr, 0, kSyntax},
        {"too many proposals", Sa(props), nullptr, 0, kSyntax},
        {"last proposal says another follows", good, [](Bytes& b) { b[kProp] = 2; }, 0,
         INFO_TYPE_INVALID_PAYLOAD_TYPE},
        {"last transform says another follows",
         Ph1Offer({Tran(1, Ph1Attrs())}), [](Bytes& b) { b[kTran1] = 3; }, 0, INFO_TYPE_INVALID_PAYLOAD_TYPE},
        {"generic header reserved byte", good, [](Bytes& b) { b[1] = 1; }, 0, kMalformed},
        {"proposal reserved byte", good, [](Bytes& b) { b[kProp + 1] = 1; }, 0, kMalformed},
        {"transform reserved bytes", good, [](Bytes& b) { b[kTran1 + 7] = 1; }, 0, kMalformed},
        {"DOI 2", good, [](Bytes& b) { Put32(b, 4, 2); }, 0, INFO_TYPE_DOI_NOT_SUPPORTED},
        {"situation 2", good, [](Bytes& b) { Put32(b, 8, 2); }, 0, INFO_TYPE_SITUATION_NOT_SUPPORTED},
        {"protocol ESP in phase 1", good, [](Bytes& b) { b[kProp + 5] = 3; }, 0, INFO_TYPE_INVALID_PROTOCOL_ID},
        {"SPI in a phase-1 proposal", Sa({Prop(1, {Tran(1, Ph1Attrs())}, 4, 7)}), nullptr, 0, kSyntax},
        {"transform id 2", Ph1Offer({Tran(2, Ph1Attrs())}), nullptr, 0, INFO_TYPE_INVALID_TRANSFORM_ID},
        {"authentication method 1", Ph1Offer({Tran(1, With(Without(Ph1Attrs(), 3), {3, 1}))}), nullptr, 0, kAttrs},
        {"asymmetric method 3", Ph1Offer({Tran(1, With(Without(Ph1Attrs(), 20), {20, 3}))}), nullptr, 0, kAttrs},
        {"RSA asymmetric method is taken", Ph1Offer({Tran(1, With(Without(Ph1Attrs(), 20), {20, 1}))}), nullptr, 0,
         0},
        {"life type 3", Ph1Offer({Tran(1, {{1, 128}, {20, 2}, {2, 20}, {3, 10}, {11, 3}, {12, 60, 4}})}), nullptr, 0,
         kAttrs},
        {"lifetime 0", Ph1Offer({Tran(1, Ph1Attrs(128, 0))}), nullptr, 0, kAttrs},
        {"lifetime a day and a second", Ph1Offer({Tran(1, Ph1Attrs(128, 86401))}), nullptr, 0, kAttrs},
        {"lifetime beyond 32 bits", Ph1Offer({Tran(1, With(Without(Ph1Attrs(), 12), {12, 1ull << 32, 8}))}), nullptr,
         0, kAttrs},
        {"lifetime in three variable bytes", Ph1Offer({Tran(1, With(Without(Ph1Attrs(), 12), {12, 60, 3}))}),
         nullptr, 0, kAttrs},
        {"life duration before its type", Ph1Offer({Tran(1, {{1, 128}, {20, 2}, {2, 20}, {3, 10}, {12, 60, 4}, {11, 1}})}),
         nullptr, 0, kSyntax},
        {"unknown attribute type", Ph1Offer({Tran(1, With(Ph1Attrs(), {99, 1}))}), nullptr, 0, kAttrs},
        {"missing encryption", Ph1Offer({Tran(1, Without(Ph1Attrs(), 1))}), nullptr, 0, kSyntax},
        {"missing hash", Ph1Offer({Tran(1, Without(Ph1Attrs(), 2))}), nullptr, 0, kSyntax},
        {"missing authentication method", Ph1Offer({Tran(1, Without(Ph1Attrs(), 3))}), nullptr, 0, kSyntax},
        {"missing life type and duration", Ph1Offer({Tran(1, Without(Without(Ph1Attrs(), 11), 12))}), nullptr, 0,
         kSyntax},
        {"missing life duration", Ph1Offer({Tran(1, Without(Ph1Attrs(), 12))}), nullptr, 0, kSyntax},
        {"missing asymmetric method", Ph1Offer({Tran(1, Without(Ph1Attrs(), 20))}), nullptr, 0, kSyntax},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset for each row, so that the hash seen after an accepted offer was written by that
        // parse.
        m_ph1->sym_alg = m_ph1->hash_alg = 0;
        m_ph1->life_time = 0;
        if (ParseCase(c, [&](const uint8_t* msg, vkr_u32_t avail) { return parse_sa_msg1_ph1(msg, avail, m_ph1); })) {
            // The accepted rows differ in cipher and lifetime; the hash is the value they share.
            EXPECT_EQ(20, m_ph1->hash_alg);
        }
    }
    // what the match took is recorded: the second set and its lifetime
    ClearSent();
    Bytes second = Ph1Offer({Tran(1, Ph1Attrs(12)), Tran(1, Ph1Attrs(127, 3600), 1)});
    ASSERT_EQ(static_cast<vkr_i32_t>(second.size()),
              parse_sa_msg1_ph1(second.data(), static_cast<vkr_u32_t>(second.size()), m_ph1));
    EXPECT_EQ(127, m_ph1->sym_alg);
    // The number from the wire stays in sym_alg, while the internal identifier for the same cipher
    // is a different one.
    EXPECT_EQ(129, m_ph1->internal_encr_alg);
    // The offered lifetime is recorded, although the configured set says 86400.
    EXPECT_EQ(3600u, m_ph1->life_time);

    // the echo carries one proposal with one transform
    Bytes echo = Ph1Offer({Tran(1, Ph1Attrs(127, 28800))});
    EXPECT_EQ(static_cast<vkr_i32_t>(echo.size()), parse_sa_msg2_ph1(echo.data(), echo.size(), m_ph1));
    // The echo's lifetime replaces the 3600 recorded from the offer.
    EXPECT_EQ(28800u, m_ph1->life_time);
    // a kilobytes duration beside the seconds leaves the recorded seconds alone
    Bytes kb = Ph1Offer({Tran(1, With(With(Ph1Attrs(127, 28800), {11, 2}), {12, 5000, 4}))});
    // The previous echo left 28800 here, so without the reset the check below would pass even if
    // nothing were recorded.
    m_ph1->life_time = 0;
    EXPECT_EQ(static_cast<vkr_i32_t>(kb.size()), parse_sa_msg2_ph1(kb.data(), kb.size(), m_ph1));
    EXPECT_EQ(28800u, m_ph1->life_time);
    ClearSent();
    // The same payload is a valid offer; only as an echo is the choice of two transforms refused.
    EXPECT_EQ(-1, parse_sa_msg2_ph1(good.data(), good.size(), m_ph1)) << "two transforms";
    EXPECT_EQ(static_cast<unsigned>(INFO_TYPE_BAD_PROPOSAL_SYNTAX), SentNotify());
    // Each proposal is a valid echo by itself, so the refusal is due to their number.
    Bytes two = Sa({Prop(1, {Tran(1, Ph1Attrs())}), Prop(1, {Tran(1, Ph1Attrs())})});
    ClearSent();
    EXPECT_EQ(-1, parse_sa_msg2_ph1(two.data(), two.size(), m_ph1)) << "two proposals";
    EXPECT_EQ(static_cast<unsigned>(INFO_TYPE_BAD_PROPOSAL_SYNTAX), SentNotify());
}

TEST_F(IkeSaOlder, MissingAttributeTexts)
{
    // The complete set of phase-1 attribute bits; each row takes some away. With nothing taken
    // away the result must be null.
    const unsigned all1 = SA_ATTR_ENCR | SA_ATTR_HASH | SA_ATTR_AUTH | SA_ATTR_LIFE_TYPE | SA_ATTR_LIFE | SA_ATTR_ASYM;
    struct {
        unsigned absent;
        const char* text;
    } ph1[] = {
        {0, nullptr},
        {SA_ATTR_ENCR, "缺少加密算法"},
        {SA_ATTR_HASH, "缺少HASH算法"},
        {SA_ATTR_AUTH, "缺少鉴别方式"},
        {SA_ATTR_LIFE_TYPE, "缺少生存期类型"},
        {SA_ATTR_LIFE, "缺少生存期"},
        {SA_ATTR_ASYM, "缺少公钥算法"},
        {SA_ATTR_HASH | SA_ATTR_ASYM, "缺少HASH算法"},
    };
    for (auto& c : ph1) {
        // The function receives the attributes that were seen and names an absent one. When hash
        // and asymmetric method are both absent it reports the hash, so one text is given, not a
        // list.
        const char* got = get_missing_attr_ph1(all1 & ~c.absent);
        // EXPECT_STREQ treats two null pointers as equal, which lets the complete set share this
        // check.
        EXPECT_STREQ(c.text, got) << c.absent;
    }
    // No encryption bit in phase 2, because the cipher is the transform id there.
    const unsigned all2 = SA_ATTR_AUTH | SA_ATTR_LIFE_TYPE | SA_ATTR_LIFE | SA_ATTR_MODE;
    // The protocol matters for one attribute: without an authentication algorithm ESP (3) is
    // incomplete, while AH (2) is not.
    struct {
        unsigned absent;
        unsigned protocol;
        const char* text;
    } ph2[] = {
        {0, 3, nullptr},
        {SA_ATTR_AUTH, 3, "缺少鉴别算法"},
        {SA_ATTR_AUTH, 2, nullptr},
        {SA_ATTR_LIFE_TYPE, 3, "缺少生存期类型"},
        {SA_ATTR_LIFE, 2, "缺少生存期"},
        {SA_ATTR_MODE, 3, "缺少封装模式"},
    };
    for (auto& c : ph2) {
        EXPECT_STREQ(c.text, get_missing_attr_ph2(all2 & ~c.absent, static_cast<vkr_u8_t>(c.protocol)))
            << c.absent << " protocol " << c.protocol;
    }
}

TEST_F(IkeSaOlder, PhaseTwoOfferAndEcho)
{
    // Four different bytes, so an SPI stored in the wrong byte order cannot compare equal.
    const uint32_t spi = 0xF1020304u;
    // One ESP proposal with one transform and the fixed SPI. The id is the cipher, SM4 by default.
    auto esp = [&](std::vector<A> attrs, uint8_t id = 127) { return Sa({Prop(3, {Tran(id, attrs)}, 4, spi)}); };
    // 12 + 8 + 4 + 28 = 52 bytes, with the transform at kTran2.
    const Bytes good = esp(Ph2Attrs());
    std::vector<Bytes> many;
    for (int i = 0; i < SA_OLDER_TRAN_MAX + 1; i++) many.push_back(Tran(127, Ph2Attrs(), static_cast<uint8_t>(i)));
    // kNone differs from kAttrs in that the payload is valid but matches nothing configured: mode
    // 5 is no known mode and gives kAttrs, while mode 2 is known but wrong for a tunnel child and
    // gives kNone.
    const unsigned kMalformed = INFO_TYPE_PAYLOAD_MALFORMED, kSyntax = INFO_TYPE_BAD_PROPOSAL_SYNTAX,
                   kAttrs = INFO_TYPE_ATTRIBUTES_NOT_SUPPORTED, kNone = INFO_TYPE_NO_PROPOSAL_CHOSEN;
    // The AH proposal in the accepted rows carries SPI 9 and no attribute 5; it is passed over,
    // and the ESP proposal's SPI must be the one recorded. In the last row the first proposal
    // would match, so the refusal shows that the whole payload is checked before a choice stands.
    // An hour is the edge for lifetimes: 3600 passes, 3601 does not.
    Case cases[] = {
        {"ESP tunnel", good, nullptr, 0, 0},
        {"second transform configured", Sa({Prop(3, {Tran(2, Ph2Attrs()), Tran(127, Ph2Attrs(), 1)}, 4, spi)}),
         nullptr, 0, 0},
        {"AH proposal first, ESP second", Sa({Prop(2, {Tran(20, Without(Ph2Attrs(), 5))}, 4, 9), Prop(3, {Tran(127, Ph2Attrs())}, 4, spi)}),
         nullptr, 0, 0},
        {"kilobytes besides seconds", esp(With(With(Ph2Attrs(), {1, 2}), {2, 5000000, 4})), nullptr, 0, 0},
        {"truncated", good, nullptr, -1, INFO_TYPE_UNEQUAL_PAYLOAD_LENGTHS},
        {"SA length cuts the transform", good, [](Bytes& b) { Put16(b, 2, b.size() - 4); }, 0, kMalformed},
        {"zero-length proposal", good, [](Bytes& b) { Put16(b, kProp + 2, 0); }, 0, kMalformed},
        {"transform length overlong", good, [](Bytes& b) { Put16(b, kTran2 + 2, 200); }, 0, kMalformed},
        {"too many transforms", Sa({Prop(3, many, 4, spi)}), nullptr, 0, kSyntax},
        {"proposal without transforms", Sa({Prop(3, {}, 4, spi)}), nullptr, 0, kSyntax},
        {"protocol ISAKMP in phase 2", good, [](Bytes& b) { b[kProp + 5] = 1; }, 0, INFO_TYPE_INVALID_PROTOCOL_ID},
        {"SPI size 0", Sa({Prop(3, {Tran(127, Ph2Attrs())})}), nullptr, 0, kSyntax},
        {"lifetime an hour and a second", esp(Ph2Attrs(1, 3601)), nullptr, 0, kAttrs},
        {"lifetime 0", esp(Ph2Attrs(1, 0)), nullptr, 0, kAttrs},
        {"kilobytes 0", esp(With(With(Ph2Attrs(), {1, 2}), {2, 0, 4})), nullptr, 0, kAttrs},
        {"life type 3", esp({{1, 3}, {2, 3600, 4}, {4, 1}, {5, 20}}), nullptr, 0, kAttrs},
        {"life duration before its type", esp({{2, 3600, 4}, {1, 1}, {4, 1}, {5, 20}}), nullptr, 0, kSyntax},
        {"lifetime in three variable bytes", esp(With(Without(Ph2Attrs(), 2), {2, 60, 3})), nullptr, 0, kAttrs},
        {"transform reserved bytes", good, [](Bytes& b) { b[kTran2 + 7] = 1; }, 0, kMalformed},
        {"encapsulation mode 5", esp(Ph2Attrs(5)), nullptr, 0, kAttrs},
        {"modes differ within a proposal", Sa({Prop(3, {Tran(127, Ph2Attrs(1)), Tran(127, Ph2Attrs(2), 1)}, 4, spi)}),
         nullptr, 0, kSyntax},
        {"missing integrity", esp(Without(Ph2Attrs(), 5)), nullptr, 0, kSyntax},
        {"missing life type", esp(Without(Ph2Attrs(), 1)), nullptr, 0, kSyntax},
        {"missing life duration", esp(Without(Ph2Attrs(), 2)), nullptr, 0, kSyntax},
        {"missing mode", esp(Without(Ph2Attrs(), 4)), nullptr, 0, kSyntax},
        {"unknown attribute", esp(With(Ph2Attrs(), {77, 1})), nullptr, 0, kAttrs},
        {"transport mode for a tunnel child", esp(Ph2Attrs(2)), nullptr, 0, kNone},
        {"unconfigured cipher", esp(Ph2Attrs(), 2), nullptr, 0, kNone},
        {"a malformed second proposal refuses the whole payload",
         Sa({Prop(3, {Tran(127, Ph2Attrs())}, 4, spi), Prop(3, {Tran(127, Without(Ph2Attrs(), 4))}, 4, spi)}),
         nullptr, 0, kSyntax},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh child for each row, so recorded values cannot come from an earlier one.
        auto child = NewChild(m_esp);
        auto parse = [&](const uint8_t* msg, vkr_u32_t avail) { return parse_sa_msg1_ph2(msg, avail, child.get()); };
        if (ParseCase(c, parse)) {
            // Every accepted row must lead to the same ESP, SM4, HMAC-SM3, one-hour tunnel,
            // whatever else was offered beside it.
            EXPECT_EQ(CHILD_PROTO_ESP, child->proto_id);
            EXPECT_EQ(127, child->sym_alg);
            EXPECT_EQ(20, child->hash_alg);
            EXPECT_EQ(3600u, child->life_time);
            EXPECT_EQ(ENC_MODE_TUNNEL, child->mode);
            uint8_t wire[4];
            // Copied out as bytes so that the comparison does not depend on the host's byte order.
            // The SPI the peer offers becomes the outbound one here.
            memcpy(wire, &child->esp_spi_out, 4);
            EXPECT_EQ(Bytes({0xF1, 2, 3, 4}), Bytes(wire, wire + 4)) << "the peer's SPI as sent";
        }
    }
    auto child = NewChild(m_esp);
    Bytes kb = esp(With(With(Ph2Attrs(), {1, 2}), {2, 5000000, 4}));
    ASSERT_EQ(static_cast<vkr_i32_t>(kb.size()), parse_sa_msg1_ph2(kb.data(), kb.size(), child.get()));
    // Checked apart from the table, since the kilobyte duration is present in just one of its
    // rows.
    EXPECT_EQ(5000000u, child->life_flow);

    // echo: one transform per proposal, every proposal admitted
    auto echo_child = NewChild(m_esp);
    EXPECT_EQ(static_cast<vkr_i32_t>(good.size()), parse_sa_msg2_ph2(good.data(), good.size(), echo_child.get()));
    // A single proposal whose two transforms would both match; an echo must have settled on one.
    Bytes two = Sa({Prop(3, {Tran(127, Ph2Attrs()), Tran(127, Ph2Attrs(), 1)}, 4, spi)});
    ClearSent();
    EXPECT_EQ(-1, parse_sa_msg2_ph2(two.data(), two.size(), echo_child.get()));
    EXPECT_EQ(static_cast<unsigned>(INFO_TYPE_BAD_PROPOSAL_SYNTAX), SentNotify());
}

// What the library's own builder offers and echoes, the parsers accept, and
// they record what the builder wrote.
TEST_F(IkeSaOlder, TheBuildersOutputIsAccepted)
{
    uint8_t buf[IKE_MSG_BUF_SIZE];
    ike_wbuf_t w;
    // The builder's own record, separate from the fixture's m_ph1 on the receiving side. The two
    // sides share the configuration, and the SA itself passes between them only as bytes in buf.
    std::unique_ptr<ike_ph1_t> ph1(new ike_ph1_t());
    ph1->p_ike_cfg = peer_cfg_get_ike(m_peer);
    ph1->version = IKEGM;
    ph1->product_ver = PRODUCT_IKEGM_V1;
    ph1->asym_alg = 2;
    ike_wbuf_init(&w, buf, sizeof(buf), "builder");
    // The 13 is the type of the payload announced to follow, the vendor ID in ISAKMP. No such
    // payload is written, and the parser does not need it.
    vkr_i32_t len = install_sa_msg1_ph1(&w, 13, ph1.get());
    ASSERT_GT(len, 0);
    EXPECT_EQ(len, parse_sa_msg1_ph1(buf, static_cast<vkr_u32_t>(len), m_ph1));
    // SM1 is the first configured set and so the first transform offered.
    EXPECT_EQ(128, m_ph1->sym_alg);

    // The echo selects the other set, so 127 below has to replace the 128 recorded from the offer.
    ph1->sym_alg = 127;
    ph1->hash_alg = 20;
    ph1->life_time = 7200;
    ike_wbuf_init(&w, buf, sizeof(buf), "builder");
    len = install_sa_msg2_ph1(&w, ph1.get());
    ASSERT_GT(len, 0);
    EXPECT_EQ(len, parse_sa_msg2_ph1(buf, static_cast<vkr_u32_t>(len), m_ph1));
    EXPECT_EQ(127, m_ph1->sym_alg);
    EXPECT_EQ(7200u, m_ph1->life_time);

    // ESP and AH with their own SPIs, in transport mode
    ike_ph2_sa_t offer = ike_ph2_sa_t();
    offer.p_log = "builder";
    // The offer takes its mode and algorithms from this child configuration, so unlike the echo
    // further down it needs no values set by hand.
    offer.p_cfg = m_both;
    offer.version = IKEGM;
    offer.product_ver = PRODUCT_IKEGM_V1;
    ike_wbuf_init(&w, buf, sizeof(buf), "builder");
    // Announces type 10, the nonce. The builder also stores the SPIs it sends on the offer record,
    // where they are compared later.
    len = install_sa_msg1_ph2(&w, 10, &offer);
    ASSERT_GT(len, 0);
    auto child = NewChild(m_both);
    EXPECT_EQ(len, parse_sa_msg1_ph2(buf, static_cast<vkr_u32_t>(len), child.get()));
    EXPECT_EQ(CHILD_PROTO_ESP, child->proto_id) << "the first proposal admitted is ESP";
    // The offering side's inbound SPI is the outbound one for the receiver. The fields are
    // compared directly, so both records must keep the same byte order.
    EXPECT_EQ(offer.esp_spi_in, child->esp_spi_out);
    EXPECT_EQ(ENC_MODE_TRNS, child->mode);

    ike_ph2_sa_t echo = ike_ph2_sa_t();
    echo.p_log = "builder";
    echo.p_cfg = m_esp;
    echo.version = IKEGM;
    echo.product_ver = PRODUCT_IKEGM_V1;
    // From here on the record says what was accepted: the echo is written from these fields, and
    // the protocol bit selects the ESP proposal.
    echo.proto_id = PH2_PROTO_BIT_ESP;
    echo.sym_alg = 127;
    echo.hash_alg = 20;
    echo.life_time = 1800;
    echo.life_flow = 4000;
    echo.mode = ENC_MODE_TUNNEL;
    ike_wbuf_init(&w, buf, sizeof(buf), "builder");
    len = install_sa_msg2_ph2(&w, &echo);
    ASSERT_GT(len, 0);
    auto initiator = NewChild(m_esp);
    EXPECT_EQ(len, parse_sa_msg2_ph2(buf, static_cast<vkr_u32_t>(len), initiator.get()));
    EXPECT_EQ(echo.esp_spi_in, initiator->esp_spi_out);
    // Shorter than the configured 3600 seconds, so the value must have come from the echo.
    EXPECT_EQ(1800u, initiator->life_time);
    // Both durations survive the trip: the seconds do not overwrite the kilobytes, although they
    // share an attribute type.
    EXPECT_EQ(4000u, initiator->life_flow);
}

} // namespace ike_sa_older_test
