// User-space ESP against an independent codec (peers/esp_codec.py: SM4-CBC
// and HMAC-SM3 from python3-cryptography and Python's hmac), with the SM
// algorithms of the real engine chain.
#include "IkeMgr.h"

#include "BaseConfigStorage.h"
#include "IPSecChannel.h"
#include "EngineManagement.h"
#include "IPSecTestKit.h"
#include "Runtime/SmCryptoProvider.h"
#include "UtilityFixture.h"
#include "v4_error.h"

#include <qg_testing/PacketBuilder.h>
#include <qg_testing/Shell.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "qg_testing/TestPaths.h"

namespace {

using EspBytes = std::vector<unsigned char>;

const char kEspEncKey[] = "00112233445566778899aabbccddeeff";
const char kEspIntKey[] = "0f0e0d0c0b0a09080706050403020100fedcba98765432100123456789abcdef";
const uint32_t kEspOutSpi = 0x1000a001;
const uint32_t kEspInSpi = 0x2000b002;

std::string EspHex(const unsigned char* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

EspBytes EspUnhex(const std::string& s) { return tuntest::Bytes(s); }

// The codec's answers to a batch of command lines, one per line: one
// interpreter start for the whole batch.
std::vector<std::string> EspCodec(const std::vector<std::string>& commands)
{
    char path[] = "/tmp/espcodecXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return {};
    std::string input;
    for (const std::string& c : commands) input += c + "\n";
    bool written = write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
    close(fd);
    std::string output = written ? qg_testing::ShellOutput(std::string(QG_PYTHON) + " " + QG_ESP_CODEC + " < " + std::string(path)) : "";
    unlink(path);
    std::vector<std::string> answers;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) answers.push_back(line);
    return answers;
}

// An inner packet of n bytes that reads the same nowhere twice.
EspBytes EspInner(size_t n, int seed)
{
    EspBytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 7 + seed);
    return b;
}

IPSecEspSaPtr EspSa(uint32_t spi, int direction, uint16_t encAlg = 127, uint16_t intAlg = 20)
{
    auto sa = std::make_shared<EQG_SA>();
    sa->spi = spi;
    sa->direction = static_cast<uint8_t>(direction);
    sa->proto = IKE_PROTO_ESP;
    sa->enc_alg = encAlg;
    sa->int_alg = intAlg;
    EspBytes enc = EspUnhex(kEspEncKey), integ = EspUnhex(kEspIntKey);
    memcpy(sa->p_enc_key, enc.data(), enc.size());
    sa->enc_key_len = static_cast<uint32_t>(enc.size());
    memcpy(sa->p_int_key, integ.data(), integ.size());
    sa->int_key_len = static_cast<uint32_t>(integ.size());
    strcpy(sa->src, "10.9.9.9");
    strcpy(sa->dst, "10.9.9.9");
    return sa;
}

IPSecEspSpPtr EspPolicy(const IPSecEspSaPtr& sa, int action = IKE_POLICY_PROTECT)
{
    auto sp = std::make_shared<EQG_SP>();
    sp->policy_id = 9;
    sp->key = 9;
    sp->direction = IKE_DIRECTION_OUT;
    sp->policy = static_cast<uint8_t>(action);
    if (sa) {
        sp->sa[0] = sa;
        sp->sp_state = 0;
    }
    return sp;
}

// libcrypto's generator behind a counter, failing on demand.
std::atomic<int> g_espDraws{0};
std::atomic<bool> g_espDrawsFail{false};

int EspCountedBytes(unsigned char* buf, int num)
{
    ++g_espDraws;
    return g_espDrawsFail ? 0 : RAND_OpenSSL()->bytes(buf, num);
}

int EspDrawStatus() { return 1; }

// The counter installed for as long as it lives.
struct CountedDraws {
    CountedDraws() { RAND_set_rand_method(&m_method); }
    ~CountedDraws() { RAND_set_rand_method(nullptr); }
    RAND_METHOD m_method = {nullptr, EspCountedBytes, nullptr, nullptr, EspCountedBytes, EspDrawStatus};
};

class IkeEspTest : public skftest::CEngineTest {
protected:
    // One engine for the whole program: the provider loads it once.
    void SetUp() override
    {
        ASSERT_TRUE(s_dev && s_dev->m_handle);
        SmCryptoProvider* sm = SmCryptoProvider::inst();
        if (!sm->Loaded()) {
            s_dev->Reset();
            skftest::SetSkfSettings("libsoftskf.so");
            CEngineManagement::Instance()->SetEngineInfo(
                std::make_shared<_st_qg_engne_info>(skftest::Sm2EngineInfo()));
            ASSERT_EQ(0, sm->LoadEngine());
        }
        CBaseConfigStorage::Instance()->GetGeneralPCInfo()->bEnableSM4SoftEncrpty = true;
    }
    void TearDown() override
    {
        if (m_multi) LeaveSessionKeys();
    }
    static void TearDownTestSuite()
    {
        CEngineTcUtility::Instance()->Release();
        CEngineTest::TearDownTestSuite();
    }

    // Seals inner with the policy's SA; the packet, or empty on failure
    // (the answer in *ret).
    EspBytes Pack(const EspBytes& inner, IPSecEspSpPtr& sp, int* ret = nullptr)
    {
        EspBytes in(inner);
        in.resize(inner.size() + 64);
        EspBytes out(65536);
        int outLen = static_cast<int>(out.size());
        int r = m_mgr.PackEsp(in.data(), static_cast<int>(inner.size()), out.data(), outLen, sp);
        if (ret != nullptr) *ret = r;
        if (r != 0) return EspBytes();
        out.resize(static_cast<size_t>(outLen));
        return out;
    }

    // Opens a packet through the SA table; the inner packet, or the answer.
    int Unpack(const EspBytes& packet, EspBytes& inner)
    {
        inner.assign(packet.size() + 64, 0xEE);
        int outLen = static_cast<int>(inner.size());
        int r = m_mgr.UnpackEsp(packet.data(), static_cast<int>(packet.size()), inner.data(), outLen);
        inner.resize(r == 0 ? static_cast<size_t>(outLen) : 0);
        return r;
    }

    static std::string SealCommand(uint32_t spi, uint32_t seq, const EspBytes& inner, const char* padByte = "")
    {
        return "seal " + std::to_string(spi) + " " + std::to_string(seq) + " " + kEspEncKey + " " + kEspIntKey +
               " 000102030405060708090a0b0c0d0e0f " + EspHex(inner.data(), inner.size()) + " " + padByte;
    }

    // A header and IV under a good ICV, with no ciphertext at all.
    static std::string BareCommand(uint32_t spi, uint32_t seq)
    {
        return "bare " + std::to_string(spi) + " " + std::to_string(seq) + " " + kEspIntKey +
               " 000102030405060708090a0b0c0d0e0f";
    }

    static std::string OpenCommand(const EspBytes& packet)
    {
        return std::string("open ") + kEspEncKey + " " + kEspIntKey + " " + EspHex(packet.data(), packet.size());
    }

    // An inbound SA in the table; no session has its address, so it is
    // kept without owner.
    IPSecEspSaPtr StoreInbound()
    {
        IPSecEspSaPtr sa = EspSa(kEspInSpi, IKE_DIRECTION_IN);
        EXPECT_EQ(V4_E_IPSEC_SA_CHECK_SVRID_ERROR, m_mgr.AddSa(sa));
        return sa;
    }

    // Soft SM4 off on the device with the multi-packet entries, logged in,
    // with a gateway session whose SAs get session keys at AddSa.
    void EnterSessionKeys()
    {
        skftest::InstallLibrary(QG_SOFTSKF_MULTI_PATH, "libsoftskf_multi.so");
        m_multi.reset(new skftest::CSoftDevice(std::string(skftest::kLibDir) + "libsoftskf_multi.so"));
        ASSERT_NE(nullptr, m_multi->m_handle);
        m_multi->Reset();
        skftest::CSoftDevice* plainDevice = s_dev;
        s_dev = m_multi.get();  // the fixture's container helpers work on s_dev
        AddContainer("KEY-E", "APP", "CONT");
        s_dev = plainDevice;
        skftest::SetSkfSettings("libsoftskf_multi.so");
        ASSERT_EQ(0, CEngineTcUtility::Instance()->ResetEngine());
        ASSERT_EQ(0, SmCryptoProvider::inst()->Login(const_cast<char*>("12345678"), 8));
        CBaseConfigStorage::Instance()->GetGeneralPCInfo()->bEnableSM4SoftEncrpty = false;
        m_session = ipsectest::MakeSession("ipk", ipsectest::kGateway, 1);
        ASSERT_NE(nullptr, m_session);
    }

    void LeaveSessionKeys()
    {
        // The SAs hand their session keys back while the device is open.
        for (uint32_t spi : {kEspOutSpi, kEspInSpi}) m_mgr.RemoveSaBySpi(spi);
        m_mgr.RemoveSpAll();
        CBaseConfigStorage::Instance()->GetGeneralPCInfo()->bEnableSM4SoftEncrpty = true;
        CEngineTcUtility::Instance()->Logout();
        skftest::SetSkfSettings("libsoftskf.so");
        CEngineTcUtility::Instance()->ResetEngine();
        if (m_session) ipsectest::DropSessions({m_session});
    }

    // An SA of the gateway's session, in the tables with its session key.
    IPSecEspSaPtr AddGatewaySa(uint32_t spi, int direction)
    {
        IPSecEspSaPtr sa = EspSa(spi, direction);
        sa->reqid = 6;
        snprintf(direction == IKE_DIRECTION_OUT ? sa->dst : sa->src, EQG_ADDR_LEN, "%s", ipsectest::kGateway);
        EXPECT_EQ(0, m_mgr.AddSa(sa));
        EXPECT_NE(nullptr, sa->encSessionKey.hSessionKey);
        return sa;
    }

    int DeviceCalls(const char* entry) { return m_multi->CallCount(entry); }

    IkeMgr m_mgr;
    std::unique_ptr<skftest::CSoftDevice> m_multi;
    IPSecAuthServer* m_session = nullptr;
};

// Outbound packets open with the independent codec: padding from none to
// fifteen bytes (a whole block less one), the next header 4, the 12-byte ICV
// and sequence numbers from 1.
TEST_F(IkeEspTest, SealedPacketsOpenWithTheIndependentCodec)
{
    struct Case {
        size_t len;
        int pad;
    } cases[] = {{14, 0}, {15, 15}, {1, 13}, {16, 14}, {1400, 6}};
    IPSecEspSpPtr sp = EspPolicy(EspSa(kEspOutSpi, IKE_DIRECTION_OUT));
    std::vector<std::string> opens, expected;
    uint32_t seq = 0;
    for (const Case& c : cases) {
        EspBytes inner = EspInner(c.len, static_cast<int>(c.len));
        EspBytes packet = Pack(inner, sp);
        EXPECT_EQ(24 + c.len + c.pad + 2 + 12, packet.size()) << c.len;
        opens.push_back(OpenCommand(packet));
        expected.push_back(std::to_string(kEspOutSpi) + " " + std::to_string(++seq) + " " + std::to_string(c.pad) +
                           " 4 " + EspHex(inner.data(), inner.size()));
    }
    EXPECT_EQ(expected, EspCodec(opens));
    // A rekeyed SA numbers its packets from 1 again.
    IPSecEspSpPtr rekeyed = EspPolicy(EspSa(kEspOutSpi + 1, IKE_DIRECTION_OUT));
    EspBytes packet = Pack(EspInner(20, 1), rekeyed);
    ASSERT_GE(packet.size(), 8u);
    EXPECT_EQ("00000001", EspHex(packet.data() + 4, 4));
}

// Two packets with the same content never share an IV.
TEST_F(IkeEspTest, EveryPacketHasAFreshIv)
{
    IPSecEspSpPtr sp = EspPolicy(EspSa(kEspOutSpi, IKE_DIRECTION_OUT));
    EspBytes a = Pack(EspInner(40, 3), sp), b = Pack(EspInner(40, 3), sp);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_NE(EspHex(a.data() + 8, 16), EspHex(b.data() + 8, 16));
}

// Packets of the independent codec, good and bad, through the SA table.
// What a hostile or broken peer sends never yields an inner packet; the
// 64-packet replay window accepts each number once, late numbers inside
// the window once, numbers behind it never, and moves only for packets
// with a good ICV. Our own outbound SA sits in the same table under its
// SPI (here with the inbound SA's keys): a packet of ours sent back to us
// must not open with it.
TEST_F(IkeEspTest, InboundPacketsOfTheIndependentCodec)
{
    StoreInbound();
    IPSecEspSaPtr outbound = EspSa(kEspOutSpi, IKE_DIRECTION_OUT);
    EXPECT_EQ(V4_E_IPSEC_SA_CHECK_SVRID_ERROR, m_mgr.AddSa(outbound));
    EspBytes small = EspInner(14, 9), odd = EspInner(15, 5), big = EspInner(1400, 5), none;
    enum Damage { kNone, kFlipIcv, kFlipFirstIcv, kFlipData, kTruncate };
    struct Step {
        const char* what;
        uint32_t spi, seq;
        const EspBytes* inner;
        const char* padByte;
        Damage damage;
        int answer;
    } steps[] = {
        {"no padding", kEspInSpi, 1, &small, "", kNone, 0},
        {"15 padding bytes", kEspInSpi, 2, &odd, "", kNone, 0},
        {"1400 bytes", kEspInSpi, 3, &big, "", kNone, 0},
        {"pad length beyond the data", kEspInSpi, 4, &small, "200", kNone, -6},
        {"pad length one past the data", kEspInSpi, 5, &small, "15", kNone, -6},
        {"unknown SPI", kEspInSpi + 7, 5, &small, "", kNone, ESP_E_NO_SA},
        {"flipped ICV byte", kEspInSpi, 6, &small, "", kFlipIcv, -5},
        {"flipped first ICV byte", kEspInSpi, 6, &small, "", kFlipFirstIcv, -5},
        {"our outbound SA's SPI", kEspOutSpi, 6, &small, "", kNone, -2},
        {"nothing encrypted", kEspInSpi, 6, &none, "", kNone, -6},
        {"flipped ciphertext byte", kEspInSpi, 7, &small, "", kFlipData, -5},
        {"shorter than header and ICV", kEspInSpi, 8, &small, "", kTruncate, -6},
        {"sequence number 0", kEspInSpi, 0, &small, "", kNone, ESP_E_REPLAY},
        {"forged far ahead", kEspInSpi, 500, &small, "", kFlipIcv, -5},
        {"window jumps", kEspInSpi, 100, &small, "", kNone, 0},
        {"replayed", kEspInSpi, 100, &small, "", kNone, ESP_E_REPLAY},
        {"late inside the window", kEspInSpi, 99, &small, "", kNone, 0},
        {"window's last place", kEspInSpi, 37, &small, "", kNone, 0},
        {"behind the window", kEspInSpi, 36, &small, "", kNone, ESP_E_REPLAY},
        {"a full window ahead", kEspInSpi, 164, &small, "", kNone, 0},
        {"still inside", kEspInSpi, 101, &small, "", kNone, 0},
        {"now behind", kEspInSpi, 100, &small, "", kNone, ESP_E_REPLAY},
        {"seen", kEspInSpi, 101, &small, "", kNone, ESP_E_REPLAY},
    };
    std::vector<std::string> seals;
    for (const Step& s : steps) {
        seals.push_back(s.inner == &none ? BareCommand(s.spi, s.seq) : SealCommand(s.spi, s.seq, *s.inner, s.padByte));
    }
    std::vector<std::string> packets = EspCodec(seals);
    ASSERT_EQ(seals.size(), packets.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE(s.what);
        EspBytes packet = EspUnhex(packets[i]), opened;
        if (s.damage == kFlipIcv) packet.back() ^= 0x01;
        if (s.damage == kFlipFirstIcv) packet[packet.size() - 12] ^= 0x01;
        if (s.damage == kFlipData) packet[30] ^= 0x80;
        if (s.damage == kTruncate) packet.resize(30);
        EXPECT_EQ(s.answer, Unpack(packet, opened));
        EXPECT_EQ(s.answer == 0 ? *s.inner : EspBytes(), opened);
    }
    EspBytes opened;
    EXPECT_EQ(ESP_E_NO_SA, Unpack(EspBytes{0x20, 0x00}, opened));
    // An output smaller than the packet is refused before a byte is written.
    EspBytes whole = EspUnhex(EspCodec({SealCommand(kEspInSpi, 200, big)}).at(0));
    EspBytes tooSmall(whole.size() - 40, 0xEE);
    int room = static_cast<int>(tooSmall.size());
    EXPECT_EQ(-1, m_mgr.UnpackEsp(whole.data(), static_cast<int>(whole.size()), tooSmall.data(), room));
    EXPECT_EQ(EspBytes(whole.size() - 40, 0xEE), tooSmall);
    const TUNNEL_FLOW& flow = m_mgr.GetFlowData();
    EXPECT_EQ(8u, flow.recvPktOK.load());
    EXPECT_EQ(14u, flow.recvPktDroped.load());
}

TEST_F(IkeEspTest, PolicyActionsAndMissingSas)
{
    EspBytes inner = EspInner(60, 4);
    struct Case {
        const char* name;
        IPSecEspSpPtr sp;
        int answer;
        bool unchanged;
    } cases[] = {
        {"bypass with SA", EspPolicy(EspSa(kEspOutSpi, IKE_DIRECTION_OUT), IKE_POLICY_BYPASS), 0, true},
        {"bypass without SA", EspPolicy(nullptr, IKE_POLICY_BYPASS), V4_E_WOULD_BOLCK, false},
        {"drop", EspPolicy(EspSa(kEspOutSpi, IKE_DIRECTION_OUT), IKE_POLICY_DROP), -1, false},
        {"protect without SA", EspPolicy(nullptr), V4_E_WOULD_BOLCK, false},
        {"SM1 cipher", EspPolicy(EspSa(kEspOutSpi, IKE_DIRECTION_OUT, 128)), -3, false},
        {"DES is not offered", EspPolicy(EspSa(kEspOutSpi, IKE_DIRECTION_OUT, 2)), -3, false},
        {"HMAC-SHA1 is not offered", EspPolicy(EspSa(kEspOutSpi, IKE_DIRECTION_OUT, 127, 2)), -4, false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        int ret = 1;
        EspBytes out = Pack(inner, c.sp, &ret);
        EXPECT_EQ(c.answer, ret);
        EXPECT_EQ(c.unchanged, out == inner);
    }
    const TUNNEL_FLOW& flow = m_mgr.GetFlowData();
    EXPECT_EQ(7u, flow.sendPkt.load());
    EXPECT_EQ(1u, flow.sendPktOK.load());
    EXPECT_EQ(6u, flow.sendPktDroped.load());
    EXPECT_EQ(7u * inner.size(), flow.sendBytes.load());
}

// Cipher 201 pads to 32 bytes; it is written in place behind the packet
// even though no provider knows the cipher.
TEST_F(IkeEspTest, VariantCipherPadsToThirtyTwoBytesAndCarriesNothing)
{
    IPSecEspSpPtr sp = EspPolicy(EspSa(kEspOutSpi, IKE_DIRECTION_OUT, 201));
    EspBytes in = EspInner(14, 0);
    in.resize(14 + 33, 0);
    EspBytes out(4096);
    int outLen = static_cast<int>(out.size());
    EXPECT_EQ(-3, m_mgr.PackEsp(in.data(), 14, out.data(), outLen, sp));
    EspBytes trailer(in.begin() + 14, in.begin() + 32);
    EXPECT_EQ("0102030405060708090a0b0c0d0e0f101004", EspHex(trailer.data(), trailer.size()));
}

// The output must hold the header, the padded packet and the whole digest.
TEST_F(IkeEspTest, TooSmallAnOutputBufferIsRefused)
{
    IPSecEspSpPtr sp = EspPolicy(EspSa(kEspOutSpi, IKE_DIRECTION_OUT));
    EspBytes in = EspInner(100, 0);
    in.resize(200);
    // 100 bytes pad to 112; the whole 32-byte digest follows them.
    EspBytes out(24 + 112 + 32 + 16, 0xAB);
    int room = 24 + 112 + 31;
    int outLen = room;
    EXPECT_EQ(-1, m_mgr.PackEsp(in.data(), 100, out.data(), outLen, sp));
    for (size_t i = static_cast<size_t>(room); i < out.size(); ++i) ASSERT_EQ(0xAB, out[i]) << i;
    outLen = room + 1;
    EXPECT_EQ(0, m_mgr.PackEsp(in.data(), 100, out.data(), outLen, sp));
    EXPECT_EQ(24 + 112 + 12, outLen);
}

// The last sequence number is sent once and ends the tunnel; the counter
// never wraps to reuse numbers the peer has seen.
TEST_F(IkeEspTest, SequenceNumbersNeverWrap)
{
    IPSecEspSaPtr sa = EspSa(kEspOutSpi, IKE_DIRECTION_OUT);
    sa->seqNum = 0xFFFFFFFEu;
    IPSecEspSpPtr sp = EspPolicy(sa);
    EspBytes last = Pack(EspInner(20, 0), sp);
    ASSERT_FALSE(last.empty());
    EXPECT_EQ("ffffffff", EspHex(last.data() + 4, 4));
    _IkeStateInfo raised;
    ASSERT_EQ(0, m_mgr.PopStatus(&raised));
    EXPECT_EQ(IKE_STATE_ERR, raised.iType);
    int ret = 0;
    EXPECT_TRUE(Pack(EspInner(20, 0), sp, &ret).empty());
    EXPECT_EQ(ESP_E_SEQ_EXHAUSTED, ret);
    EXPECT_EQ(0xFFFFFFFFu, sa->seqNum.load());
    EXPECT_EQ(-1, m_mgr.PopStatus(&raised));
}

// Two tunnel threads sending on one SA: every packet gets its own sequence
// number and every packet is counted.
TEST_F(IkeEspTest, TwoSendingThreadsShareOneSa)
{
    IPSecEspSpPtr sp = EspPolicy(EspSa(kEspOutSpi, IKE_DIRECTION_OUT));
    const int perThread = 300;
    std::vector<uint32_t> seen[2];
    auto sender = [&](int t) {
        for (int i = 0; i < perThread; ++i) {
            EspBytes p = Pack(EspInner(64, t), sp);
            if (p.size() < 8) return;
            seen[t].push_back((uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7]);
        }
    };
    std::thread a(sender, 0), b(sender, 1);
    a.join();
    b.join();
    std::vector<bool> used(2 * perThread + 1, false);
    for (auto& s : seen) {
        ASSERT_EQ(static_cast<size_t>(perThread), s.size());
        for (uint32_t n : s) {
            ASSERT_TRUE(n >= 1 && n <= 2u * perThread) << n;
            EXPECT_FALSE(used[n]) << n;
            used[n] = true;
        }
    }
    const TUNNEL_FLOW& flow = m_mgr.GetFlowData();
    EXPECT_EQ(2u * perThread, flow.sendPktOK.load());
    EXPECT_EQ(2u * perThread * 64, flow.sendBytes.load());
}

// The IKE library rekeys while a tunnel thread sends: every packet is
// sealed with a whole SA that is either the old or the new one.
TEST_F(IkeEspTest, RekeysWhileSending)
{
    IPSecAuthServer* ps = ipsectest::MakeSession("ipr", ipsectest::kGateway, 1);
    ASSERT_NE(nullptr, ps);
    IPSecEspSpPtr sp = ipsectest::MakeSp(7, IKE_DIRECTION_OUT, "192.168.10.0", 24, 5);
    ASSERT_EQ(0, m_mgr.AddSp(sp));
    auto outbound = [](uint32_t spi) {
        IPSecEspSaPtr sa = EspSa(spi, IKE_DIRECTION_OUT);
        sa->reqid = 5;
        snprintf(sa->dst, sizeof(sa->dst), "%s", ipsectest::kGateway);
        return sa;
    };
    const uint32_t firstSpi = 0x7000;
    const int rekeys = 40;
    IPSecEspSaPtr first = outbound(firstSpi);
    ASSERT_EQ(0, m_mgr.AddSa(first));
    std::atomic<bool> done{false};
    std::vector<std::string> failures;
    int sent = 0;
    std::thread sender([&] {
        while (!done || sent < 100) {
            int ret = 0;
            EspBytes p = Pack(EspInner(200, sent), sp, &ret);
            uint32_t spi = p.size() >= 4 ? (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3] : 0;
            if (ret != 0 || spi < firstSpi || spi > firstSpi + rekeys) {
                failures.push_back(std::to_string(ret) + "/" + std::to_string(spi));
            }
            ++sent;
        }
    });
    for (uint32_t spi = firstSpi + 1; spi <= firstSpi + rekeys; ++spi) {
        IPSecEspSaPtr next = outbound(spi);
        EXPECT_EQ(0, m_mgr.AddSa(next));
        EXPECT_EQ(0, m_mgr.RemoveSaBySpi(spi - 1));
    }
    done = true;
    sender.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << sent << ", first "
                                  << (failures.empty() ? "" : failures.front());
    ipsectest::DropSessions({ps});
}

// Two threads open packets of one inbound SA at once (the library's
// receive thread and the tunnel's write thread): the SA's contexts are
// never shared mid-packet, so every packet opens to its own inner packet.
TEST_F(IkeEspTest, TwoThreadsOpenOnOneSa)
{
    StoreInbound();
    // All numbers inside one replay window, whatever order the threads
    // take them in.
    const int perThread = 30;
    std::vector<EspBytes> inners;
    std::vector<std::string> seals;
    for (int i = 0; i < 2 * perThread; ++i) {
        inners.push_back(EspInner(100 + static_cast<size_t>(i) * 9, i));
        seals.push_back(SealCommand(kEspInSpi, static_cast<uint32_t>(i + 1), inners.back()));
    }
    std::vector<std::string> packets = EspCodec(seals);
    ASSERT_EQ(seals.size(), packets.size());
    std::vector<int> wrong[2];
    auto opener = [&](int t) {
        for (int i = t; i < 2 * perThread; i += 2) {
            EspBytes opened;
            if (Unpack(EspUnhex(packets[static_cast<size_t>(i)]), opened) != 0 || opened != inners[i])
                wrong[t].push_back(i);
        }
    };
    std::thread a(opener, 0), b(opener, 1);
    a.join();
    b.join();
    EXPECT_TRUE(wrong[0].empty() && wrong[1].empty()) << wrong[0].size() << " + " << wrong[1].size();
    EXPECT_EQ(2u * perThread, m_mgr.GetFlowData().recvPktOK.load());
}

// Soft SM4 off: the SAs' keys live on the device as session keys, made at
// AddSa, and every packet goes to the device as one multi-packet record
// under its SA's handle. The independent codec, which has the raw key,
// opens what is sealed and seals what is opened.
TEST_F(IkeEspTest, PacketsBothWaysUnderTheDevicesSessionKeys)
{
    EnterSessionKeys();
    ASSERT_FALSE(HasFatalFailure());
    IPSecEspSpPtr sp = ipsectest::MakeSp(11, IKE_DIRECTION_OUT, "192.168.10.0", 24, 6);
    ASSERT_EQ(0, m_mgr.AddSp(sp));
    AddGatewaySa(kEspOutSpi, IKE_DIRECTION_OUT);
    AddGatewaySa(kEspInSpi, IKE_DIRECTION_IN);
    const size_t sizes[] = {14, 15, 1400};
    const int pads[] = {0, 15, 6};

    int sealsBefore = DeviceCalls("SKF_EncryptUpdateMultiEx");
    std::vector<std::string> opens, expected;
    for (size_t i = 0; i < 3; ++i) {
        EspBytes inner = EspInner(sizes[i], static_cast<int>(i) + 60);
        EspBytes packet = Pack(inner, sp);
        ASSERT_FALSE(packet.empty()) << sizes[i];
        opens.push_back(OpenCommand(packet));
        expected.push_back(std::to_string(kEspOutSpi) + " " + std::to_string(i + 1) + " " + std::to_string(pads[i]) +
                           " 4 " + EspHex(inner.data(), inner.size()));
    }
    EXPECT_EQ(expected, EspCodec(opens));
    EXPECT_EQ(sealsBefore + 3, DeviceCalls("SKF_EncryptUpdateMultiEx"));

    struct Step {
        const char* what;
        size_t len;
        uint32_t seq;
        bool flipIcv;
        int answer;
    } steps[] = {
        {"no padding", 14, 1, false, 0},
        {"1400 bytes", 1400, 2, false, 0},
        {"flipped ICV byte", 64, 3, true, -5},
        {"replayed", 14, 1, false, ESP_E_REPLAY},
    };
    std::vector<std::string> seals;
    for (const Step& st : steps) seals.push_back(SealCommand(kEspInSpi, st.seq, EspInner(st.len, 7)));
    std::vector<std::string> packets = EspCodec(seals);
    ASSERT_EQ(seals.size(), packets.size());
    int opensBefore = DeviceCalls("SKF_DecryptUpdateMultiEx");
    for (size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(steps[i].what);
        EspBytes packet = EspUnhex(packets[i]), opened;
        if (steps[i].flipIcv) packet.back() ^= 0x01;
        EXPECT_EQ(steps[i].answer, Unpack(packet, opened));
        EXPECT_EQ(steps[i].answer == 0 ? EspInner(steps[i].len, 7) : EspBytes(), opened);
    }
    // Only packets with a good ICV and a new number reach the device.
    EXPECT_EQ(opensBefore + 2, DeviceCalls("SKF_DecryptUpdateMultiEx"));
}

// A policy tells when a packet last passed under it: an outbound one when
// one was sealed with its SA, an inbound one when a packet of the same
// request id opened with a good ICV; the IKE library takes that as a sign
// the peer lives.
TEST_F(IkeEspTest, APolicyTellsWhenItLastCarriedTraffic)
{
    EnterSessionKeys();
    ASSERT_FALSE(HasFatalFailure());
    IPSecEspSpPtr out = ipsectest::MakeSp(11, IKE_DIRECTION_OUT, "192.168.10.0", 24, 6);
    IPSecEspSpPtr in = ipsectest::MakeSp(12, IKE_DIRECTION_IN, "192.168.10.0", 24, 6);
    ASSERT_EQ(0, m_mgr.AddSp(out));
    ASSERT_EQ(0, m_mgr.AddSp(in));
    AddGatewaySa(kEspOutSpi, IKE_DIRECTION_OUT);
    AddGatewaySa(kEspInSpi, IKE_DIRECTION_IN);
    std::vector<std::string> packets = EspCodec({SealCommand(kEspInSpi, 1, EspInner(40, 7))});
    ASSERT_EQ(1u, packets.size());
    const uint32_t start = static_cast<uint32_t>(time(nullptr));
    auto within = [start](uint32_t t) { return t >= start && t <= static_cast<uint32_t>(time(nullptr)); };
    struct Step {
        const char* what;
        std::function<void()> act;
        bool outUsed, inUsed;
    } steps[] = {
        {"nothing passed yet", [] {}, false, false},
        {"a packet sealed", [&] { ASSERT_FALSE(Pack(EspInner(40, 3), out).empty()); }, true, false},
        {"a forged packet", [&] {
             EspBytes packet = EspUnhex(packets[0]), opened;
             packet.back() ^= 0x01;
             EXPECT_EQ(-5, Unpack(packet, opened));
         }, true, false},
        {"a packet from the gateway", [&] {
             EspBytes opened;
             EXPECT_EQ(0, Unpack(EspUnhex(packets[0]), opened));
         }, true, true},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        st.act();
        uint32_t outUse = m_mgr.PolicyLastUse(11), inUse = m_mgr.PolicyLastUse(12);
        EXPECT_EQ(st.outUsed, within(outUse)) << outUse;
        EXPECT_EQ(st.outUsed, outUse != 0);
        EXPECT_EQ(st.inUsed, within(inUse)) << inUse;
        EXPECT_EQ(st.inUsed, inUse != 0);
    }
    EXPECT_EQ(0u, m_mgr.PolicyLastUse(99)) << "an unknown policy";
}

// An SA that never got a session key (not filed through AddSa) seals
// nothing: the device refuses the empty handle and the packet is dropped.
TEST_F(IkeEspTest, AnSaWithoutSessionKeySealsNothing)
{
    EnterSessionKeys();
    ASSERT_FALSE(HasFatalFailure());
    IPSecEspSpPtr sp = EspPolicy(EspSa(kEspOutSpi, IKE_DIRECTION_OUT));
    int ret = 0;
    EXPECT_TRUE(Pack(EspInner(40, 1), sp, &ret).empty());
    EXPECT_EQ(-3, ret);
    EXPECT_EQ(1u, m_mgr.GetFlowData().sendPktDroped.load());
}

// A channel write of several tunnel records, as the send loop gathers them,
// leaves as one ESP packet per record in their order, under sequence
// numbers that keep rising from write to write; each opens with the
// independent codec.
TEST_F(IkeEspTest, AChannelWriteOfSeveralRecordsLeavesAsOnePacketEach)
{
    int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(4500);
    at.sin_addr.s_addr = inet_addr("127.0.0.9");
    ASSERT_EQ(0, bind(rx, reinterpret_cast<sockaddr*>(&at), sizeof(at)));
    timeval wait{10, 0};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    IPSecEspSpPtr sp = EspPolicy(EspSa(kEspOutSpi, IKE_DIRECTION_OUT));
    snprintf(sp->dst, sizeof(sp->dst), "127.0.0.9");
    IPSecChannel ch;
    ch.SetSp(sp);
    IkeMgr::Inst()->SetUdpSocket(tx);
    const std::vector<std::vector<size_t>> writes = {{14, 15, 1400, 1}, {20}, {16, 300, 47}};
    std::vector<std::string> expected;
    uint32_t seq = 0;
    int seed = 0;
    for (const auto& lens : writes) {
        std::vector<char> data;
        for (size_t len : lens) {
            EspBytes inner = EspInner(len, ++seed);
            uint16_t prefix = static_cast<uint16_t>(len);
            data.insert(data.end(), reinterpret_cast<char*>(&prefix), reinterpret_cast<char*>(&prefix) + 2);
            data.insert(data.end(), inner.begin(), inner.end());
            size_t pad = (16 - (len + 2) % 16) % 16;
            expected.push_back(std::to_string(kEspOutSpi) + " " + std::to_string(++seq) + " " + std::to_string(pad) +
                               " 4 " + EspHex(inner.data(), inner.size()));
        }
        int len = static_cast<int>(data.size());
        data.resize(data.size() + 64);  // the room the tunnel leaves behind its records
        EXPECT_EQ(len, ch.WriteData(data.data(), len));
    }
    std::vector<std::string> opens;
    for (size_t i = 0; i < expected.size(); ++i) {
        unsigned char buf[4096];
        ssize_t n = recv(rx, buf, sizeof(buf), 0);
        ASSERT_GT(n, 0) << "datagram " << i;
        opens.push_back(OpenCommand(EspBytes(buf, buf + n)));
    }
    EXPECT_EQ(expected, EspCodec(opens));

    // Length fields that do not describe the write end to end: one packet
    // of everything behind the first prefix.
    EspBytes whole = EspInner(40, 99);
    std::vector<char> odd(2 + whole.size() + 64);
    uint16_t wrong = 21;
    memcpy(odd.data(), &wrong, 2);
    memcpy(odd.data() + 2, whole.data(), whole.size());
    EXPECT_EQ(42, ch.WriteData(odd.data(), 42));
    unsigned char buf[4096];
    ssize_t n = recv(rx, buf, sizeof(buf), 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::vector<std::string>{std::to_string(kEspOutSpi) + " " + std::to_string(++seq) + " 6 4 " +
                                       EspHex(whole.data(), whole.size())},
              EspCodec({OpenCommand(EspBytes(buf, buf + n))}));
    IkeMgr::Inst()->SetUdpSocket(-1);
    close(rx);
    close(tx);
}

// A channel write draws the IVs of its packets from the generator in one
// call per send batch, not one per packet (each call costs the generator a
// system call); every packet still has an IV of its own, and a failed draw
// seals and sends nothing of its batch and uses up no sequence numbers.
TEST_F(IkeEspTest, AChannelWriteDrawsItsIvsTogether)
{
    int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(4500);
    at.sin_addr.s_addr = inet_addr("127.0.0.9");
    ASSERT_EQ(0, bind(rx, reinterpret_cast<sockaddr*>(&at), sizeof(at)));
    timeval wait{10, 0};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    IPSecEspSpPtr sp = EspPolicy(EspSa(kEspOutSpi, IKE_DIRECTION_OUT));
    snprintf(sp->dst, sizeof(sp->dst), "127.0.0.9");
    IPSecChannel ch;
    ch.SetSp(sp);
    IkeMgr::Inst()->SetUdpSocket(tx);
    CountedDraws counted;
    struct Case {
        int records;
        bool drawFails;
        int draws;
    } cases[] = {{40, false, 1}, {IkeMgr::kTunnelBatchMax + 36, false, 2}, {3, true, 1}, {1, false, 1}};
    std::set<std::string> ivs;
    uint32_t seq = 0;
    for (const Case& c : cases) {
        std::vector<char> data;
        for (int i = 0; i < c.records; ++i) {
            EspBytes inner = EspInner(static_cast<size_t>(20 + i % 50), i);
            uint16_t prefix = static_cast<uint16_t>(inner.size());
            data.insert(data.end(), reinterpret_cast<char*>(&prefix), reinterpret_cast<char*>(&prefix) + 2);
            data.insert(data.end(), inner.begin(), inner.end());
        }
        int len = static_cast<int>(data.size());
        data.resize(data.size() + 64);
        g_espDraws = 0;
        g_espDrawsFail = c.drawFails;
        int wrote = ch.WriteData(data.data(), len);
        g_espDrawsFail = false;
        EXPECT_EQ(c.draws, g_espDraws.load()) << c.records << " records";
        if (c.drawFails) {
            EXPECT_NE(len, wrote);
            continue;
        }
        EXPECT_EQ(len, wrote);
        // In their order, numbered on from the last packet that left: the
        // failed write sent nothing and took no number.
        for (int i = 0; i < c.records; ++i) {
            unsigned char buf[4096];
            ssize_t n = recv(rx, buf, sizeof(buf), 0);
            ASSERT_GE(n, 24) << c.records << " records, datagram " << i;
            uint32_t number = 0;
            memcpy(&number, buf + 4, 4);
            EXPECT_EQ(++seq, ntohl(number));
            ivs.insert(EspHex(buf + 8, 16));
        }
    }
    EXPECT_EQ(static_cast<size_t>(40 + IkeMgr::kTunnelBatchMax + 36 + 1), ivs.size());
    IkeMgr::Inst()->SetUdpSocket(-1);
    close(rx);
    close(tx);
}

}  // namespace
