// The request record's forms and the application tunnel exchange over a
// scripted channel: the request bytes, success, and refusals of every
// length class.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "ChannelBase.h"
#include "SocksReq.h"
#include "TunnelRequest.h"

namespace {

// A channel that takes writes into a string and serves reads from another.
class ScriptedChannel : public CChannelBase {
public:
    // The string holds everything the peer will ever send, so where it ends is where the
    // connection is cut. The flag changes only ReadErrInfo.
    explicit ScriptedChannel(std::string in, bool textReadable = true) : m_in(std::move(in)), m_text(textReadable) {}
    int Init(const char*, int, int, bool) override { return 0; }
    int GetServerIP(char*, int) override { return 0; }
    std::string GetLocalIp() override { return ""; }
    // Accepts each write whole, so a test can compare the total sent with the size of a request.
    int WriteData(const char* p, int n) override
    {
        written.append(p, n);
        return n;
    }
    int ReadData(char* p, int n) override { return ReadNData(p, n) ? n : -1; }
    // All or nothing: when fewer than n bytes are left it returns 0 and consumes none of them.
    // Asked for 10 with 3 left, it fails and the 3 remain.
    int ReadNData(char* p, int n) override
    {
        if (m_in.size() < (size_t)n) return 0;
        memcpy(p, m_in.data(), n);
        m_in.erase(0, n);
        return 1;
    }
    int WriteNData(const char*, int) override { return 1; }
    int SetBlock(int) override { return 0; }
    int GetErrno() override { return 0; }
    int GetSSLErrno(int) override { return 0; }
    int GetFd() override { return -1; }
    void Close() override {}
    int IsTimeout() override { return 0; }
    // Here 0 means success and -2 a text cut short, unlike the two reads above. An unreadable text
    // also returns 0 but leaves the buffer untouched.
    int ReadErrInfo(char* p, int n) override
    {
        if (!m_text) return 0;  // a plain channel reads nothing
        return ReadNData(p, n) ? 0 : -2;
    }
    std::string written;

private:
    std::string m_in;
    bool m_text;
};

// Builds a refusal as it travels: a 10-byte reply, a 4-byte error number and a 2-byte text length,
// both in network order, then the text. The length is passed separately from the text so that a
// case can announce 20 bytes and supply 5.
std::string Refusal(uint8_t ver, uint8_t rep, uint32_t errNo, int len, const std::string& text)
{
    std::string r = {(char)ver, (char)rep};
    r += std::string(8, '\x07');
    uint32_t e = htonl(errNo);
    uint16_t l = htons((uint16_t)len);
    r.append(reinterpret_cast<char*>(&e), 4);
    r.append(reinterpret_cast<char*>(&l), 2);
    return r + text;
}

SSocksReq V4Req(uint8_t ver, uint8_t cmd)
{
    SSocksReq r;
    r.bySocksVer = ver;
    r.byCmd = cmd;
    r.byAddrType = ver == 4 ? 0 : SOCKS_ATYP_IPV4;
    const uint8_t a[4] = {10, 1, 2, 3};
    memcpy(r.aAddr, a, 4);
    r.wPort = htons(443);
    return r;
}

TEST(SocksReqTest, TextAndRequestForms)
{
    SSocksReq v4 = V4Req(5, 1);
    EXPECT_EQ(v4.tostring(), "10.1.2.3:443");
    // Sized for the longest form, IPv6: 4 bytes of header, 16 of address and 2 of port.
    uint8_t out[22];
    ASSERT_EQ(v4.BuildTunnelRequest(out), 10);
    // Port 443 is 0x01BB, high byte first. The explicit length of 10 is needed because the request
    // contains a zero byte, which would end a plain C string.
    EXPECT_EQ(std::string((char*)out, 10), std::string("\x05\x01\x00\x01\x0a\x01\x02\x03\x01\xbb", 10));

    SSocksReq socks4 = V4Req(4, 1);
    ASSERT_EQ(socks4.BuildTunnelRequest(out), 10);
    EXPECT_EQ(out[3], 1);  // a SOCKS4 request goes out in the IPv4 form

    SSocksReq v6;
    v6.bySocksVer = 5;
    v6.byCmd = 1;
    v6.byAddrType = SOCKS_ATYP_IPV6;
    inet_pton(AF_INET6, "2001:db8::1", v6.aAddr6);
    v6.wPort = htons(443);
    EXPECT_EQ(v6.tostring(), "201:db8:00:00:00:00:00:01  443");
    EXPECT_EQ(v6.AddrText(), "2001:db8::1");
    ASSERT_EQ(v6.BuildTunnelRequest(out), 22);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 4);
    EXPECT_EQ(0, memcmp(out + 4, v6.aAddr6, 16));
    EXPECT_EQ(out[20], 0x01);
    EXPECT_EQ(out[21], 0xbb);

    // This record takes the port in host order, hence 443 again. Protocol 6 is TCP, and the
    // address type equals the address length in bytes, 4 or 16.
    _stAppNetAddr a = v4.AppAddr(1);
    EXPECT_EQ(a.port_, 443);
    EXPECT_EQ(a.proto_, 6);
    EXPECT_EQ(a.addrtype_, 4);
    EXPECT_EQ(a.u.v4[0], 10);
    EXPECT_EQ(v6.AppAddr(1).addrtype_, 16);
}

TEST(TunnelRequestTest, RepliesAndRefusalsOfEveryLength)
{
    const std::string okReply = std::string("\x05\x00", 2) + std::string(8, '\x55');
    // The place of the cut decides the result. Three bytes don't fill the 10-byte reply and give
    // TUNNEL_E_REPLY, exactly 10 leave out the error number and give TUNNEL_E_SEND, and 14 leave
    // out the length and give TUNNEL_E_REPLY again. The same text is judged against the limit of
    // the calling proxy, 10240 or 512.
    const struct {
        const char* name;
        std::string in;
        int maxText;
        bool textReadable;
        int result;
        std::string text;
    } cases[] = {
        {"success, trailing bytes ignored", okReply, kSocksRefusalTextMax, true, TUNNEL_OK, ""},
        {"version 4 with rep 0 is a refusal", Refusal(4, 0, 7, 2, "no"), kSocksRefusalTextMax, true, TUNNEL_E_REFUSED, "no"},
        {"one-byte text", Refusal(5, 1, 0xDDEEFFFE, 1, "x"), kSocksRefusalTextMax, true, TUNNEL_E_REFUSED, "x"},
        {"10240-byte text", Refusal(5, 1, 1, 10240, std::string(10240, 'a')), kSocksRefusalTextMax, true,
         TUNNEL_E_REFUSED, std::string(10240, 'a')},
        {"10241 bytes is too long", Refusal(5, 1, 1, 10241, std::string(10241, 'a')), kSocksRefusalTextMax, true,
         TUNNEL_E_TEXT_LEN, ""},
        {"empty text", Refusal(5, 1, 1, 0, ""), kSocksRefusalTextMax, true, TUNNEL_E_TEXT_LEN, ""},
        {"512 for the other proxies", Refusal(5, 1, 1, 512, std::string(512, 'b')), kAppRefusalTextMax, true,
         TUNNEL_E_REFUSED, std::string(512, 'b')},
        {"513 for the other proxies", Refusal(5, 1, 1, 513, std::string(513, 'b')), kAppRefusalTextMax, true,
         TUNNEL_E_TEXT_LEN, ""},
        {"text cut short", Refusal(5, 1, 1, 20, "short"), kSocksRefusalTextMax, true, TUNNEL_E_TEXT, ""},
        {"plain channel leaves the text empty", Refusal(5, 1, 1, 5, "hello"), kSocksRefusalTextMax, false,
         TUNNEL_E_REFUSED, ""},
        {"reply cut short", std::string("\x05\x00\x00", 3), kSocksRefusalTextMax, true, TUNNEL_E_REPLY, ""},
        {"error number missing", std::string("\x05\x01", 2) + std::string(8, 0), kSocksRefusalTextMax, true,
         TUNNEL_E_SEND, ""},
        {"length missing", std::string("\x05\x01", 2) + std::string(12, 0), kSocksRefusalTextMax, true, TUNNEL_E_REPLY,
         ""},
    };
    for (const auto& c : cases) {
        // Reads consume the script, so each case needs a channel of its own.
        ScriptedChannel ch(c.in, c.textReadable);
        STunnelRefusal refusal;
        EXPECT_EQ(TunnelRequestExchange(&ch, V4Req(5, 1), c.maxText, refusal, "test"), c.result) << c.name;
        EXPECT_EQ(refusal.text, c.text) << c.name;
        // The full 10-byte IPv4 request goes out in each case, however the answer turns out.
        EXPECT_EQ(ch.written.size(), 10u) << c.name;
    }
    // An error number with its top bit set must come through the byte order conversion unchanged
    // and unsigned.
    ScriptedChannel ch(Refusal(5, 2, 0xDDEEFFFE, 3, "abc"));
    STunnelRefusal refusal;
    EXPECT_EQ(TunnelRequestExchange(&ch, V4Req(5, 1), kSocksRefusalTextMax, refusal, "test"), TUNNEL_E_REFUSED);
    EXPECT_EQ(refusal.errorNo, 0xDDEEFFFEu);
}

}  // namespace
