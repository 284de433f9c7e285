// Received SA payloads: the strict length walk at every level and the
// flattening into phase-1 and phase-2 proposal records.
#include "app_ike/payload/sa_payload.h"

#include "IkeTraceFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace sa_payload_test {

using Bytes = std::vector<unsigned char>;

// Writes a 16-bit length high byte first over two bytes that are already there. The builders call
// it once the final size is known, and the tests call it again to falsify a length. Both at and at
// + 1 must lie inside the buffer.
void Put16(Bytes& b, size_t at, size_t v)
{
    b[at] = static_cast<unsigned char>(v >> 8);
    b[at + 1] = static_cast<unsigned char>(v);
}

// An attribute that holds its value in the slot where the long form has its length, marked by the
// top bit of the first byte. The shift binds tighter than the OR, so Basic(14, 128) gives 80 0E 00
// 80.
Bytes Basic(int type, int value)
{
    return {static_cast<unsigned char>(0x80 | type >> 8), static_cast<unsigned char>(type),
            static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
}

// The parts one after another, in a vector sized once: gcc 12 at -O3 takes
// an insert after a vector's first bytes for a read past them.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    size_t size = 0;
    for (const Bytes& p : parts) {
        size += p.size();
    }
    Bytes out(size);
    size_t at = 0;
    for (const Bytes& p : parts) {
        std::copy(p.begin(), p.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
        at += p.size();
    }
    return out;
}

// The long attribute form. Its length counts the value alone, unlike the lengths of transforms and
// proposals, which include their own headers. Variable(12, {00 01 51 80}) gives 00 0C 00 04 00 01
// 51 80.
Bytes Variable(int type, const Bytes& value)
{
    Bytes b = Cat({{static_cast<unsigned char>(type >> 8), static_cast<unsigned char>(type), 0, 0}, value});
    Put16(b, 2, value.size());
    return b;
}

// The caller picks np: 3 when another transform follows, 0 for the last one. The length at offset
// 2 covers the 8-byte header and the attributes, so with the 28 bytes of kPh1Attrs it is 36.
Bytes Transform(int np, int number, int id, const Bytes& attrs)
{
    Bytes b = Cat({{static_cast<unsigned char>(np), 0, 0, 0, static_cast<unsigned char>(number),
                    static_cast<unsigned char>(id), 0, 0},
                   attrs});
    Put16(b, 2, b.size());
    return b;
}

// The SPI size byte follows from spi, but count is written as given, so a test can let it disagree
// with the transforms present. The length covers the header, the SPI and the transforms.
Bytes Proposal(int np, int number, int protocol, const Bytes& spi, int count, const Bytes& transforms)
{
    Bytes b = Cat({{static_cast<unsigned char>(np), 0, 0, 0, static_cast<unsigned char>(number),
                    static_cast<unsigned char>(protocol), static_cast<unsigned char>(spi.size()),
                    static_cast<unsigned char>(count)},
                   spi,
                   transforms});
    Put16(b, 2, b.size());
    return b;
}

// Puts a 12-byte header with DOI 1 and situation 1 before the proposals. The first proposal
// therefore starts at offset 12, which is why the tests patch its fields at 12 + n.
Bytes Sa(const Bytes& proposals)
{
    Bytes b = Cat({{13, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1}, proposals});
    Put16(b, 2, b.size());
    return b;
}

class IkeSaPayload : public IkeTraceFixture {
protected:
    void SetUp() override
    {
        IkeTraceFixture::SetUp();
        m_trace = UseFile();
    }

    // Parses exactly these bytes: a read past them is a sanitizer fault.
    sa_payload_t* Parse(const Bytes& b)
    {
        // The copy belongs to the fixture and lives until the next Parse or the end of the test,
        // so the bytes outlast the call. The returned payload belongs to the caller, who frees it
        // with sa_payload_delete.
        m_copy.reset(new unsigned char[b.size() + 1]);
        memcpy(m_copy.get(), b.data(), b.size());
        return parse_sa_payload(m_copy.get(), static_cast<vkr_i32_t>(b.size()));
    }

    std::string Trace() const { return Read(m_trace); }

    std::unique_ptr<unsigned char[]> m_copy;
    std::string m_trace;
};

// Five short attributes of 4 bytes and one long one of 8 bytes, 28 in all. The long value 00 01 51
// 80 is 86400, the lifetime Phase1Records expects.
const Bytes kPh1Attrs = Cat({Basic(1, 129), Basic(20, 2), Basic(2, 20), Basic(3, 10), Basic(11, 1),
                             Variable(12, {0x00, 0x01, 0x51, 0x80})});

}  // namespace sa_payload_test

using namespace sa_payload_test;

// Each refused case breaks one length or chain rule and leaves the other lengths as the builders
// computed them, so the named trace shows which level noticed it.
TEST_F(IkeSaPayload, LengthsMustAddUpAtEveryLevel)
{
    Bytes t = Transform(0, 0, 1, kPh1Attrs);
    // The sizes nest as 12 + 8 + 36 = 56 bytes. The cases below cut or patch copies of this
    // layout.
    Bytes good = Sa(Proposal(0, 0, 1, {}, 1, t));
    struct {
        const char* name;
        Bytes data;
        vkr_i32_t data_len;  // -1: the whole buffer
        const char* trace;   // nullptr: refused without a trace
        bool accepted;
    } cases[] = {
        {"well formed", good, -1, nullptr, true},
        {"no room for a proposal", Bytes(good.begin(), good.begin() + 12), -1, nullptr, false},
        {"payload longer than the data", good, static_cast<vkr_i32_t>(good.size()) - 1, nullptr, false},
        {"first of two proposals ends the chain", Sa(Cat({Proposal(0, 0, 1, {}, 1, t), Proposal(0, 1, 1, {}, 1, t)})),
         -1, "parse_sa_payload error", false},
        {"trailing bytes after the last transform",
         [&] {
             // The four zero bytes are counted in the proposal's length, 8 + 36 + 4 = 48, and in
             // the payload's. The outer levels therefore add up, and what is left over shows once
             // the last transform has been read.
             Bytes p = Proposal(0, 0, 1, {}, 1, Cat({t, Bytes(4, 0)}));
             return Sa(p);
         }(),
         -1, "parse_proposal_substructure error", false},
        {"spi past the proposal",
         [&] {
             // The four extra bytes lie inside the payload but outside the proposal, whose length
             // stays 8. An SPI check against the end of the data alone would let this case
             // through.
             Bytes sa = Sa(Cat({Proposal(0, 0, 1, {}, 1, {}), Bytes(4, 1)}));
             sa[12 + 6] = 4;  // the SPI size reaches past the 8-byte proposal
             return sa;
         }(),
         -1, "parse_proposal_substructure error", false},
        {"attribute value past the transform",
         [&] {
             Bytes attrs = Variable(12, {0, 1, 0x51, 0x80});
             // Patches the low byte of the value length from 4 to 9, so the attribute claims 13
             // bytes where the transform has 8 left.
             attrs[3] = 9;
             return Sa(Proposal(0, 0, 1, {}, 1, Transform(0, 0, 1, attrs)));
         }(),
         -1, "parse_transform_substructure error", false},
        // The last bytes of the data: a length one past them must not be read.
        {"attribute value one byte past the data",
         [&] {
             Bytes attrs = Variable(12, {0, 1, 0x51, 0x80});
             attrs[3] = 5;
             return Sa(Proposal(0, 0, 1, {}, 1, Transform(0, 0, 1, attrs)));
         }(),
         -1, "parse_transform_substructure error", false},
        {"spi past the end of the data",
         [&] {
             Bytes sa = Sa(Proposal(0, 0, 1, {}, 1, {}));
             // The data is 20 bytes long and ends with the proposal header, so a 4-byte SPI would
             // end at 24. Here no bytes follow that could hide a read past the end.
             sa[12 + 6] = 4;
             return sa;
         }(),
         -1, "parse_proposal_substructure error", false},
        // A last child that runs past its parent's length, with data behind.
        {"transform past the proposal's end",
         [&] {
             Bytes sa = Sa(Proposal(0, 0, 1, {}, 1, t));
             // Sets the proposal length to 40 instead of 44. The proposal then ends at offset 52
             // while its transform still claims 36 bytes and ends at 56, which is inside the data.
             Put16(sa, 12 + 2, 8 + t.size() - 4);
             return sa;
         }(),
         -1, "parse_proposal_substructure error", false},
        {"proposal past the payload's end",
         [&] {
             Bytes sa = Sa(Proposal(0, 0, 1, {}, 1, t));
             // The payload now claims 52 of its 56 bytes, while its proposal still runs from 12 to
             // 56.
             Put16(sa, 2, sa.size() - 4);
             return sa;
         }(),
         -1, "parse_sa_payload error", false},
    };
    for (const auto& c : cases) {
        // The trace file keeps growing across the cases, so the text from before the call is cut
        // off below and an older error cannot satisfy a later case.
        std::string before = Trace();
        // The buffer has exactly the size of the data, so a sanitizer can catch a read one byte
        // past it. The case that passes a shorter data_len still has its full buffer behind it.
        m_copy.reset(new unsigned char[c.data.size()]);
        memcpy(m_copy.get(), c.data.data(), c.data.size());
        vkr_i32_t len = c.data_len >= 0 ? c.data_len : static_cast<vkr_i32_t>(c.data.size());
        sa_payload_t* sa = parse_sa_payload(m_copy.get(), len);
        EXPECT_EQ(c.accepted, sa != nullptr) << c.name;
        std::string added = Trace().substr(before.size());
        if (!c.accepted && c.trace != nullptr) {
            EXPECT_NE(std::string::npos, added.find(c.trace)) << c.name;
        }
        // A silent refusal is held to adding no text with "error" in it. Other trace output is
        // allowed.
        if (!c.accepted && c.trace == nullptr) {
            EXPECT_EQ(std::string::npos, added.find("error")) << c.name;
        }
        // Runs for the refused cases too, where sa is null.
        sa_payload_delete(sa);
    }
}

// A substructure whose length field is below its fixed part would never
// advance the walk: it is refused, the parse ends.
TEST_F(IkeSaPayload, ZeroLengthSubstructuresAreRefused)
{
    Bytes t = Transform(0, 0, 1, kPh1Attrs);
    Bytes zero_tran = Sa(Proposal(0, 0, 1, {}, 1, t));
    // Offset 22 is the transform's length field: 12 bytes of payload header, 8 of proposal header,
    // then 2 into the transform.
    Put16(zero_tran, 12 + 8 + 2, 0);
    Bytes zero_prop = Sa(Proposal(0, 0, 1, {}, 1, t));
    // Offset 14 is the length field of the proposal itself.
    Put16(zero_prop, 12 + 2, 0);
    Bytes zero_var = Sa(Proposal(0, 0, 1, {}, 1, Transform(0, 0, 1, Variable(12, {}))));
    for (const Bytes* b : {&zero_tran, &zero_prop}) {
        EXPECT_EQ(nullptr, Parse(*b));
    }
    sa_payload_t* sa = Parse(zero_var);  // an empty variable value is still 4 bytes
    ASSERT_NE(nullptr, sa);
    sa_payload_delete(sa);
}

// Checks that each transform becomes one record in list order, with attribute values converted and
// defaults filled in for what is absent.
TEST_F(IkeSaPayload, Phase1Records)
{
    Bytes t0 = Transform(3, 0, 1, Cat({kPh1Attrs, Basic(14, 128)}));
    // This transform leaves out types 3, 11 and 20, so the record has to supply its own
    // authentication and asymmetric methods.
    Bytes t1 = Transform(0, 1, 1, Cat({Basic(1, 128), Basic(2, 20), Basic(14, 255), Variable(12, {0x01, 0x51, 0x80})}));
    sa_payload_t* sa = Parse(Sa(Proposal(0, 0, 1, {}, 3, Cat({t0, t1}))));
    ASSERT_NE(nullptr, sa);
    EXPECT_EQ(1u, sa->doi);
    EXPECT_EQ(1u, sa->situation);
    vkr_list_t* records = proposal_substructures_to_ike_proposals(sa->p_proposals);
    ASSERT_NE(nullptr, records);
    ASSERT_EQ(2, vkr_list_len(records));  // the count field says 3: not compared
    const ike_proposal_t* a = static_cast<ike_proposal_t*>(vkr_list_begin(records)->p_data);
    const ike_proposal_t* b = static_cast<ike_proposal_t*>(vkr_list_iter_next(vkr_list_begin(records))->p_data);
    EXPECT_EQ(129, a->encr_alg);
    EXPECT_EQ(20, a->hash_alg);
    EXPECT_EQ(86400u, a->lifetime);
    // The key length attribute is in bits and the record holds whole bytes: 128 gives 16, and the
    // 255 of the second transform is rounded down to 31.
    EXPECT_EQ(16, a->encr_key_size);
    EXPECT_EQ(1, a->protocol_id);
    EXPECT_EQ(1, b->transform_number);
    EXPECT_EQ(31, b->encr_key_size);
    EXPECT_EQ(86400u, b->lifetime);  // three value bytes read big-endian
    EXPECT_EQ(10, b->auth_method);    // defaults when absent
    EXPECT_EQ(2, b->asym_method);
    vkr_list_delete_ex(records, ike_proposal_delete);
    sa_payload_delete(sa);

    // An eight-byte lifetime value does not make the parse fail. The conversion still gives a
    // record, with lifetime 0.
    sa = Parse(Sa(Proposal(0, 0, 1, {}, 1, Transform(0, 0, 1, Variable(12, Bytes(8, 1))))));
    ASSERT_NE(nullptr, sa);
    records = proposal_substructures_to_ike_proposals(sa->p_proposals);
    ASSERT_NE(nullptr, records);
    EXPECT_EQ(0u, static_cast<ike_proposal_t*>(vkr_list_begin(records)->p_data)->lifetime);  // too long a value
    vkr_list_delete_ex(records, ike_proposal_delete);
    sa_payload_delete(sa);
}

// The transform id is 127 in each case, so the field where 127 turns up shows how the protocol
// steers the id: to encr_alg for 3, to auth_alg for 2.
TEST_F(IkeSaPayload, Phase2Records)
{
    struct {
        const char* name;
        int protocol;
        Bytes spi;
        Bytes attrs;
        vkr_u32_t lifetime;
        vkr_u64_t kbytes;
        int encr;
        int auth;
    } cases[] = {
        {"kilobytes after their type", 3, {0xA1, 0xB2, 0xC3, 0xD4},
         Cat({Basic(1, 2), Variable(2, {0, 0, 3, 0xE8}), Basic(4, 1), Basic(5, 20)}), 0, 1000, 127, 20},
        {"seconds before the type", 3, {0xA1, 0xB2, 0xC3, 0xD4},
         Cat({Variable(2, {0, 0, 3, 0xE8}), Basic(1, 2), Basic(4, 1)}), 1000, 0, 127, 0},
        {"three-byte spi", 3, {1, 2, 3}, Basic(4, 3), 0, 0, 127, 0},
        {"ah takes the id as integrity", 2, {0xA1, 0xB2, 0xC3, 0xD4}, Basic(4, 1), 0, 0, 0, 127},
    };
    for (const auto& c : cases) {
        // Attribute order matters here. Type 1 with value 2 switches the unit for a duration that
        // comes after it, so 00 00 03 E8 gives 1000 kilobytes after it but 1000 seconds before it.
        sa_payload_t* sa = Parse(Sa(Proposal(0, 0, c.protocol, c.spi, 1, Transform(0, 0, 127, c.attrs))));
        ASSERT_NE(nullptr, sa) << c.name;
        vkr_list_t* records = proposal_substructures_to_child_proposals(sa->p_proposals);
        ASSERT_NE(nullptr, records) << c.name;
        const child_proposal_t* r = static_cast<child_proposal_t*>(vkr_list_begin(records)->p_data);
        EXPECT_EQ(c.lifetime, r->lifetime) << c.name;
        EXPECT_EQ(c.kbytes, r->lifekbytes) << c.name;
        EXPECT_EQ(c.encr, r->encr_alg) << c.name;
        EXPECT_EQ(c.auth, r->auth_alg) << c.name;
        Bytes spi(4, 0);
        // Copying the bytes out compares the SPI in the order it had in the payload, whatever the
        // host's byte order.
        memcpy(spi.data(), &r->spi, 4);
        // An SPI that is not four bytes long leaves the field zero instead of holding a partial
        // value, and the record is still made.
        EXPECT_EQ(c.spi.size() == 4 ? c.spi : Bytes(4, 0), spi) << c.name;
        vkr_list_delete_ex(records, child_proposal_delete);
        sa_payload_delete(sa);
    }
    // A payload without transforms gives no records.
    sa_payload_t* sa = Parse(Sa(Proposal(0, 0, 3, {1, 2, 3, 4}, 0, {})));
    ASSERT_NE(nullptr, sa);
    // The result is null and not an empty list, so a caller has to test for null before it walks
    // the records.
    EXPECT_EQ(nullptr, proposal_substructures_to_child_proposals(sa->p_proposals));
    sa_payload_delete(sa);
}
