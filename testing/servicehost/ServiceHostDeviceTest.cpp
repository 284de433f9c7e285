// The host's certificate use of the embedded service with the software
// security device: a certificate login through the host entry against the
// simulated gateway that asks for the client's certificate, a channel
// through that session, and a certificate request made on the device that
// openssl verifies.
#include <SoftSkfSeed.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <qg_testing/GatewaySim.h>
#include <qg_testing/Sandbox.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ServiceHost.h"

namespace servicehosttest {
namespace {

typedef int (*DeviceP10Fn)(const char*, char*, unsigned long*);

const char* const kDevicePin = "host-dev-pin-3372";
const int kDeviceBufferInsufficient = -7;

std::string DeviceFolderOf(const std::string& file)
{
    return file.substr(0, file.rfind('/'));
}

// The output of a shell command, and its exit status in *status.
std::string DeviceShell(const std::string& cmd, int* status)
{
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        *status = -1;
        return out;
    }
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    *status = pclose(p);
    return out;
}

// The device's seeded pairs come from the gateway's SM2 test PKI; the
// device is removed again at the end, so that tests of a host without a
// key still find none.
class CHostDevice {
public:
    CHostDevice() : m_lib(HostDeviceLibrary()) {}
    ~CHostDevice()
    {
        auto remove = m_lib ? reinterpret_cast<int (*)(const char*)>(dlsym(m_lib, "SoftSkf_RemoveDevice")) : nullptr;
        if (remove != nullptr) remove("KEY-1");
    }
    bool Seed(const std::string& sm2Dir, const std::string& pass)
    {
        return m_lib != nullptr && SoftSkfSeedPairs(m_lib, sm2Dir, pass.c_str(), kDevicePin);
    }

private:
    void* m_lib;
};

TEST(ServiceHostDeviceTest, CertificateLoginChannelAndRequestOnTheDevice)
{
    QG_REQUIRE_MOUNT_SANDBOX();
    QG_REQUIRE_NET_SANDBOX();
    if (HostGatewayArgs().empty()) GTEST_SKIP() << "the TLCP peer was not built";
    ASSERT_NE(nullptr, Library().Handle()) << dlerror();
    ASSERT_EQ(0, EmbeddedStart().result);
    qg_testing::CGatewaySim gw;
    ASSERT_EQ(0, gw.Start(R"({"listeners": [{"name": "main", "transport": "tlcp", "tlcp": {"client_cert": "required"}}],
        "domains": {"1": {"password": "unused"}, "3": {"target": "request"}}})",
                          HostGatewayArgs()))
        << gw.LastError();
    const std::string ca = gw.CertFile("sm2_ca");
    setenv("SSL_CERT_FILE", ca.c_str(), 1);
    // The key's certificate is checked against the root in the host's
    // configuration folder.
    ASSERT_EQ(0, system(("cp " + ca + " " + EmbeddedStart().cfgDir + "tvnrootcer.pem").c_str()));
    CHostDevice device;
    ASSERT_TRUE(device.Seed(DeviceFolderOf(ca), gw.CertFile("sm2_pass")));

    auto [login, logout, connect, readFn, writeFn, fdOf, closeFn] = HostClient();
    ASSERT_TRUE(login && logout && connect && readFn && writeFn && fdOf && closeFn);

    // A certificate login: the PIN stands where the user name does. A wrong
    // PIN fails at the key, before the gateway.
    SHostGateway gateway = HostGateway("host-cert-gw", gw.Host(), gw.Port());
    SHostCredential pin = HostPassword("");
    pin.nAuthType = 1;
    const struct {
        const char* what;
        const char* pin;
        bool ok;
    } logins[] = {{"wrong PIN", "host-dev-wrong-1", false}, {"device PIN", kDevicePin, true}};
    void* session = nullptr;
    for (const auto& row : logins) {
        snprintf(pin.szUserName, sizeof(pin.szUserName), "%s", row.pin);
        void* handle = nullptr;
        const int ret = login(&gateway, &pin, &handle);
        if (row.ok) {
            ASSERT_EQ(0, ret) << row.what << "\n" << HostServiceLog();
            ASSERT_NE(nullptr, handle);
            session = handle;
        } else {
            EXPECT_LT(ret, 0) << row.what;
            EXPECT_EQ(nullptr, handle) << row.what;
        }
    }
    // The listener takes only handshakes with the key's certificate; the
    // login there names the certificate method.
    bool certificateLogin = false;
    for (int n = 0; !gw.RecordJson(n).empty(); ++n)
        certificateLogin = certificateLogin || gw.RecordJson(n).find("\"auth_type\": 1") != std::string::npos;
    EXPECT_TRUE(certificateLogin) << gw.RecordJson(0);

    // The session carries a channel to the gateway's echo target.
    SHostDestination echo = HostDestination("127.0.0.1", gw.TargetPort("echo"));
    void* channel = nullptr;
    ASSERT_EQ(0, connect(session, &echo, &channel)) << HostServiceLog();
    const std::string sent = "certificate session bytes";
    ASSERT_GT(writeFn(channel, sent.data(), static_cast<int>(sent.size())), 0);
    std::string got;
    pollfd p{fdOf(channel), POLLIN, 0};
    while (got.size() < sent.size() && poll(&p, 1, 30000) == 1) {
        char buf[64];
        size_t len = sizeof(buf);
        const int r = readFn(channel, buf, &len);
        if (r <= 0) break;
        got.append(buf, len);
    }
    EXPECT_EQ(sent, got);
    EXPECT_EQ(0, closeFn(channel));
    EXPECT_EQ(0, logout(session));

    // A request made on the device: too small a buffer gets nothing, one
    // of the request's size gets it whole, and openssl verifies it with the
    // standard signer id and reads the subject given.
    auto p10 = Library().Get<DeviceP10Fn>("createPKCS10");
    ASSERT_NE(nullptr, p10);
    const char* subject = R"({"Country":"CN","Province":"SC","City":"CD","Organize":"Velmar","Depart":"Host",
        "Common":"erin","Email":"erin@host.test"})";
    std::vector<char> small(64, '\x7f');
    unsigned long smallLen = small.size();
    EXPECT_EQ(kDeviceBufferInsufficient, p10(subject, small.data(), &smallLen));
    EXPECT_EQ(std::vector<char>(64, '\x7f'), small);
    std::vector<char> request(4096, '\0');
    unsigned long requestLen = request.size();
    ASSERT_EQ(0, p10(subject, request.data(), &requestLen)) << HostServiceLog();
    ASSERT_GT(requestLen, 0u);
    const std::string file = EmbeddedStart().hostRoot + "/host.p10";
    std::ofstream(file, std::ios::binary).write(request.data(), static_cast<std::streamsize>(requestLen));
    int status = -1;
    const std::string checked = DeviceShell(
        "openssl req -in " + file + " -noout -verify -subject -vfyopt distid:1234567812345678", &status);
    EXPECT_EQ(0, status) << checked;
    EXPECT_NE(std::string::npos, checked.find("verify OK")) << checked;
    for (const char* field : {"C = CN", "ST = SC", "L = CD", "O = Velmar", "OU = Host", "CN = erin",
                              "emailAddress = erin@host.test"})
        EXPECT_NE(std::string::npos, checked.find(field)) << field << "\n" << checked;
    for (const char* secret : {kDevicePin, "host-dev-wrong-1"})
        EXPECT_EQ(std::string::npos, HostServiceLog().find(secret)) << secret;
}

}  // namespace
}  // namespace servicehosttest
