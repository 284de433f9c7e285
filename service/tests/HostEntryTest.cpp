// The host entry functions and the embedded gateway client in-process: the
// SM3 digest's copy-out, the package's folders, the gateway connect exchange
// over a socket pair, and the refusals of the embedded login and connect.
#include <QGConfig.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <qg_testing/LoopbackListener.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BaseConfigStorage.h"
#include "ChannelBase.h"
#include "Runtime/EmbeddedClient.h"
#include "Runtime/HostEntry.h"
#include "ServerConfigStorage.h"
#include "SocksReq.h"
#include "UasAuthServer.h"
#include "v4_error.h"

namespace hostentrytest {
namespace {

// A gateway channel over one end of a socket pair.
class CPairChannel : public CChannelBase {
public:
    // Takes over the descriptor, which the destructor closes; the caller closes only the other end
    // of the pair.
    explicit CPairChannel(int fd) : m_fd(fd) {}
    ~CPairChannel() override { close(m_fd); }
    int Init(const char*, int, int, bool) override { return 0; }
    int GetServerIP(char*, int) override { return 0; }
    std::string GetLocalIp() override { return ""; }
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would
    // end the test program.
    int WriteData(const char* p, int n) override { return static_cast<int>(send(m_fd, p, n, MSG_NOSIGNAL)); }
    int ReadData(char* p, int n) override { return static_cast<int>(recv(m_fd, p, n, 0)); }
    // Answers 1 only when all n bytes have come, however the stream splits them, and 0 on end of
    // stream or error. Bytes read before a failure stay in p, and n of 0 succeeds without reading.
    int ReadNData(char* p, int n) override
    {
        for (int got = 0; got < n;) {
            ssize_t r = recv(m_fd, p + got, n - got, 0);
            if (r <= 0) return 0;
            got += static_cast<int>(r);
        }
        return 1;
    }
    // Makes a single send, so a partial write counts as failure.
    int WriteNData(const char* p, int n) override { return WriteData(p, n) == n ? 1 : 0; }
    int SetBlock(int) override { return 0; }
    int GetErrno() override { return 0; }
    int GetSSLErrno(int) override { return 0; }
    int GetFd() override { return m_fd; }
    // Only shuts the stream down: the number stays taken until the destructor closes it, so it is
    // not closed twice.
    void Close() override { shutdown(m_fd, SHUT_RDWR); }
    int IsTimeout() override { return 0; }
    // The sense is turned round from ReadNData: 0 is success here and -2 failure.
    int ReadErrInfo(char* p, int n) override { return ReadNData(p, n) ? 0 : -2; }

private:
    int m_fd;
};

// Builds a refusal: a 10-byte reply whose second byte is 1, then the error number in 4 bytes and
// the text length in 2, both in network order, then the text. The length is given apart from the
// text, so a row can announce 100 bytes and send only 5.
std::string RefusalBytes(uint32_t errNo, uint16_t len, const std::string& text)
{
    std::string r = {5, 1};
    r += std::string(8, '\0');
    uint32_t e = htonl(errNo);
    uint16_t l = htons(len);
    r.append(reinterpret_cast<char*>(&e), 4);
    r.append(reinterpret_cast<char*>(&l), 2);
    return r + text;
}

TEST(EmbeddedClientTest, ConnectExchange)
{
    const std::string t10240(10240, 't');
    // A text length from 1 to 10240 is accepted and 0 or 10241 refused. The cut rows count from
    // the layout: 14 bytes are the reply and the error number without a text length, and 12 bytes
    // end halfway through the error number.
    const struct {
        const char* name;
        std::string answer;
        int expected;
    } rows[] = {
        {"accepted", std::string("\x05\x00", 2) + std::string(8, '\x09'), 0},
        {"1-byte refusal", RefusalBytes(7, 1, "x"), -6},
        {"10240-byte refusal", RefusalBytes(7, 10240, t10240), -6},
        {"10241-byte refusal", RefusalBytes(7, 10241, t10240 + "t"), -3},
        {"empty refusal text", RefusalBytes(7, 0, ""), -3},
        {"text cut short", RefusalBytes(7, 100, "short"), -5},
        {"no text length", RefusalBytes(7, 1, "").substr(0, 14), -2},
        {"no error number", RefusalBytes(7, 1, "").substr(0, 12), -1},
        {"reply cut short", std::string("\x05\x00\x00", 3), -2},
    };
    for (const auto& row : rows) {
        int sv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        std::string answer = row.answer;
        // The peer answers whatever came and closes: a reader past the answer
        // meets the end of the stream.
        ASSERT_EQ(static_cast<ssize_t>(answer.size()), send(sv[1], answer.data(), answer.size(), 0)) << row.name;
        // Only the sending side is shut, so the request can still be read from sv[1] after the
        // exchange.
        shutdown(sv[1], SHUT_WR);
        CPairChannel ch(sv[0]);
        SSocksReq req;
        req.byAddrType = SOCKS_ATYP_IPV4;
        inet_pton(AF_INET, "10.1.2.3", &req.iaAddr);
        req.wPort = htons(443);
        EXPECT_EQ(row.expected, SocksTreat(req, &ch)) << row.name;
        char sent[32] = {0};
        ASSERT_EQ(10, recv(sv[1], sent, sizeof(sent), 0)) << row.name;
        EXPECT_EQ(std::string("\x05\x01\x00\x01\x0a\x01\x02\x03\x01\xbb", 10), std::string(sent, 10)) << row.name;
        close(sv[1]);
    }
}

TEST(HostEntryTest, DigestCopyOut)
{
    // SM3("abc") and SM3(""), Base64 with the encoder's line end.
    const std::string abc = "Zsfw9GLu7dnR8tRr3BDk4kFnxIdc8veiKX2gK49LqOA=\r\n";
    const std::string empty = "GrIdg1XPoX+OYRlIMegajyK+yMco/vt0ftA161CCqis=\r\n";
    // A 32-byte digest gives 44 Base64 characters; with the line end that is 46, and with the
    // terminator 47 bytes.
    const int fits = static_cast<int>(abc.size()) + 1;
    // Length limits how much of Input is hashed: 3 of "abcdef" hashes "abc", 99 stops at the end
    // of the text, and a missing Length counts as 0 and gives the digest of the empty text. An
    // empty out marks a refused row.
    const struct {
        const char* json;
        int outLen;
        std::string out;
    } rows[] = {
        {R"({"Input":"abc","Length":3,"Alg":"SM3"})", 256, abc},
        {R"({"Input":"abc","Length":3,"Alg":"sm3"})", fits, abc},
        {R"({"Input":"abc","Length":99,"Alg":"SM3"})", fits, abc},
        {R"({"Input":"abcdef","Length":3,"Alg":"SM3"})", fits, abc},
        {R"({"Input":"abc","Alg":"SM3"})", fits, empty},
        // Text and terminator must fit: nothing is written otherwise.
        {R"({"Input":"abc","Length":3,"Alg":"SM3"})", fits - 1, ""},
        {R"({"Input":"abc","Length":3,"Alg":"SM3"})", 8, ""},
        {R"({"Input":"abc","Length":3,"Alg":"SHA1"})", 256, ""},
        {R"({"Input":"abc","Length":3})", 256, ""},
        {"not json", 256, ""},
    };
    for (const auto& row : rows) {
        // Exactly the caller's size on the heap: a write past it is caught.
        std::vector<char> out(static_cast<size_t>(row.outLen), '\x7f');
        int len = row.outLen;
        // len goes in as the buffer's size and comes back as the text's length without the
        // terminator. On a refusal it keeps its value, and the buffer keeps its filler bytes.
        CalcInputData(row.json, out.data(), &len);
        if (row.out.empty()) {
            EXPECT_EQ(row.outLen, len) << row.json << " " << row.outLen;
            EXPECT_EQ(std::vector<char>(static_cast<size_t>(row.outLen), '\x7f'), out) << row.json;
        } else {
            EXPECT_EQ(static_cast<int>(row.out.size()), len) << row.json;
            EXPECT_EQ(row.out, std::string(out.data())) << row.json;
        }
    }
    // With a size of 0 not even a terminator may be written.
    int len = 0;
    char one = '\x7f';
    CalcInputData(R"({"Input":"abc","Length":3,"Alg":"SM3"})", &one, &len);
    EXPECT_EQ('\x7f', one);
}

// A package's folders apply to every later file access, and a second name
// is not taken. The folders are the process's: the checks run in a fresh
// copy of this program.
TEST(HostEntryTest, AppDataPathFoldersStay)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto check = [] {
        // A writable array, because mkdtemp replaces the X characters in place.
        char base[] = "/tmp/qg-appdata-XXXXXX";
        // Exit code 2 sets a failed preparation apart from a failed check, which ends with 1.
        if (mkdtemp(base) == nullptr) exit(2);
        const std::string pkg = std::string(base) + "/pkg";
        SetAPPDataPath(pkg.c_str());
        // This second name must have no effect: each row below still expects the folders under
        // pkg.
        SetAPPDataPath("/tmp/qg-appdata-second");
        const struct {
            const char* what;
            std::string got;
            std::string want;
        } rows[] = {
            {"module", GetModuleDirPath(), pkg + "/"},
            {"configuration", GetCfgDirPath(), pkg + "//etc/"},
            {"log", GetLogDirPath(), pkg + "//data/"},
        };
        bool ok = true;
        for (const auto& row : rows) {
            struct stat st;
            // The test itself creates only base, so a folder found under pkg was made by the calls
            // under test. The paths are compared as text, double slashes included.
            const bool made = stat(row.want.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            if (row.got != row.want || !made) {
                fprintf(stderr, "%s folder %s, wanted %s (%s)\n", row.what, row.got.c_str(), row.want.c_str(),
                        made ? "made" : "not made");
                ok = false;
            }
        }
        if (system((std::string("rm -rf ") + base).c_str()) != 0) ok = false;
        exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

class CEmbeddedLoginTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_port = m_listener.Port();
        ASSERT_NE(0, m_port);
    }
    qg_testing::CLoopbackListener m_listener;
    uint16_t m_port = 0;
};

// The longest name accepted has 23 characters, 24 bytes with its terminator; 24 characters are
// already refused, and so is an empty name. Each row has its own id, so the lookup cannot find the
// record of another row.
TEST_F(CEmbeddedLoginTest, HostNamesTheRecordCannotHoldAreRefused)
{
    const struct {
        const char* id;
        std::string host;
        bool added;
    } rows[] = {
        {"embedded-24", std::string(24, 'h'), false},
        {"embedded-200", std::string(200, 'h'), false},
        {"embedded-0", "", false},
        {"embedded-23", std::string(23, 'h'), true},
    };
    for (const auto& row : rows) {
        _st_qg_authserverinfo gw;
        // memcpy below brings no terminator with the host name; the zeros set here supply it.
        memset(&gw, 0, sizeof(gw));
        snprintf(gw.vpn_id, sizeof(gw.vpn_id), "%s", row.id);
        snprintf(gw.vpn_name, sizeof(gw.vpn_name), "%s", "embedded");
        gw.nPortocol = SVC_SSL;
        memcpy(gw.serverAddr.szHost, row.host.data(), row.host.size());
        gw.serverAddr.nPort = m_port;
        gw.serverAddr.ipVersion = 4;
        _st_qg_usercredential cred;
        memset(&cred, 0, sizeof(cred));
        cred.nAuthType = E_QG_AUTH_METHOD_USER_PASSWORD;
        void* handle = nullptr;
        int ret = qg_login(&gw, &cred, &handle);
        AuthServerInfo* info = CServerConfigStorage::Instance()->FindVPNServerByID(row.id);
        EXPECT_EQ(row.added, info != nullptr) << row.id;
        if (row.added) {
            // Kept whole; the login itself then fails without a gateway.
            EXPECT_NE(0, ret) << row.id;
            ASSERT_NE(nullptr, info);
            EXPECT_EQ(row.host, info->listServerAddr_Intranet.front()->szHost);
        } else {
            EXPECT_EQ(V4_E_PARAMETER_INVALID, ret) << row.id;
        }
        // No handle is given out on either path, refused record or failed login.
        EXPECT_EQ(nullptr, handle);
    }
    void* handle = nullptr;
    _st_qg_usercredential cred = {};
    EXPECT_EQ(V4_E_PARAMETER_INVALID, qg_login(nullptr, &cred, &handle));
}

TEST_F(CEmbeddedLoginTest, ConnectRefusals)
{
    auto* info = new AuthServerInfo();
    info->vpn_id = "embedded-connect";
    info->vpn_name = "embedded-connect";
    info->nProtocol = SVC_UAS;
    ServerAddr addr;
    snprintf(addr.szHost, sizeof(addr.szHost), "%s", "127.0.0.1");
    addr.nPort = m_port;
    info->AddServerInfo(0, addr);
    auto* session = new UasAuthServer(info);
    delete info;

    _st_qg_proxyinfo dest;
    void* channel = nullptr;
    // The last row is the longest dotted address, 15 characters, with one more behind it: an
    // address followed by other text is refused, not cut to fit.
    const struct {
        const char* addr;
        int expected;
    } rows[] = {
        {"10.0.0.300", V4_E_PARAMETER_INVALID},
        {"", V4_E_PARAMETER_INVALID},
        {"not an address", V4_E_PARAMETER_INVALID},
        {"255.255.255.255x", V4_E_PARAMETER_INVALID},
    };
    for (const auto& row : rows) {
        memset(&dest, 0, sizeof(dest));
        snprintf(dest.strServiceAddr, sizeof(dest.strServiceAddr), "%s", row.addr);
        dest.nServicePort = 80;
        EXPECT_EQ(row.expected, qg_tls_connect(session, &dest, &channel)) << row.addr;
        EXPECT_EQ(nullptr, channel);
    }
    // A destination text that fills its field without a terminator.
    memset(dest.strServiceAddr, '1', sizeof(dest.strServiceAddr));
    EXPECT_EQ(V4_E_PARAMETER_INVALID, qg_tls_connect(session, &dest, &channel));
    // The two missing arguments are told apart: no session is a handle error, no destination a
    // parameter error.
    EXPECT_EQ(V4_E_HANDLE_INVALID, qg_tls_connect(nullptr, &dest, &channel));
    EXPECT_EQ(V4_E_PARAMETER_INVALID, qg_tls_connect(session, nullptr, &channel));

    // No channel kind for the configured transfer type: a defined failure.
    snprintf(dest.strServiceAddr, sizeof(dest.strServiceAddr), "%s", "10.1.2.3");
    _st_BaseInfo* base = CBaseConfigStorage::Instance()->GetGeneralBaseInfo();
    // The setting belongs to the whole process, so it is saved here and put back after the call
    // for the tests that follow.
    const int commType = base->nCommType;
    base->nCommType = -1;
    EXPECT_EQ(V4_E_CONNECT_GATEWAY_FAIL, qg_tls_connect(session, &dest, &channel));
    EXPECT_EQ(nullptr, channel);
    base->nCommType = commType;
    session->Release();

    // The write gets valid data and a valid length, so its refusal can only come from the null
    // handle.
    for (int r : {qg_tls_read(nullptr, nullptr, nullptr), qg_tls_write(nullptr, "x", 1), qg_get_fd(nullptr),
                  qg_tls_close(nullptr), qg_logout(nullptr)})
        EXPECT_EQ(V4_E_HANDLE_INVALID, r);
}

TEST(EmbeddedClientTest, ErrorTextCopyOut)
{
    const std::string text = v4_err_desp(V4_E_SERVER_EMPTY);
    // Keeps the row of length 3 a real truncation.
    ASSERT_GT(text.size(), 3u);
    // The text is cut to leave room for the terminator: a length of 3 keeps 2 characters, and a
    // length equal to the text's size loses the last one. Only size + 1 keeps it whole.
    const struct {
        size_t length;
        std::string out;
    } rows[] = {{1, ""}, {3, text.substr(0, 2)}, {text.size(), text.substr(0, text.size() - 1)},
                {text.size() + 1, text}, {text.size() + 8, text}};
    for (const auto& row : rows) {
        std::vector<char> buf(row.length, '\x7f');
        EXPECT_EQ(0, qg_get_error_desp(V4_E_SERVER_EMPTY, buf.data(), row.length));
        EXPECT_EQ(row.out, std::string(buf.data())) << row.length;
        // Starts at the terminator and runs to the end of the buffer: the whole rest must be zero,
        // not just one byte.
        for (size_t i = row.out.size(); i < row.length; ++i) EXPECT_EQ(0, buf[i]) << row.length << " " << i;
    }
    char untouched = '\x7f';
    // A length of 0 still answers 0 but leaves the buffer alone, as there is no room even for a
    // terminator.
    EXPECT_EQ(0, qg_get_error_desp(V4_E_SERVER_EMPTY, &untouched, 0));
    EXPECT_EQ('\x7f', untouched);
}

}  // namespace
}  // namespace hostentrytest
