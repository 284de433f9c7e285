// Fixtures of the policy tests: a channel that carries nothing, rules with
// a channel of their own (as IPSec rules have), flow addresses from texts.
#ifndef POLICY_TESTS_POLICYTESTKIT_H
#define POLICY_TESTS_POLICYTESTKIT_H

#include <arpa/inet.h>
#include <string.h>

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "AppNetAddr.h"
#include "TvnFileCipher.h"
#include "ChannelBase.h"
#include "Policy/tests/PolicyRules.h"
#include "qg_testing/TestPaths.h"

namespace policytest {

class NullChannel : public CChannelBase {
public:
    explicit NullChannel(IAuthServer* server = nullptr) : CChannelBase(server) {}
    int Init(const char*, int, int, bool) override { return -1; }
    int GetServerIP(char*, int) override { return -1; }
    std::string GetLocalIp() override { return std::string(); }
    int WriteData(const char*, int) override { return -1; }
    int ReadData(char*, int) override { return -1; }
    int ReadNData(char*, int) override { return -1; }
    int WriteNData(const char*, int) override { return -1; }
    int SetBlock(int) override { return 0; }
    int GetErrno() override { return 0; }
    int GetSSLErrno(int) override { return 0; }
    int GetFd() override { return -1; }
    void Close() override {}
    int IsTimeout() override { return 0; }
};

// A rule whose channel is its own (the base getTunnelChannel).
class ChannelRule : public IPolicy {
public:
    std::string tostring() const override { return std::string("rule ") + getPolicyKey(); }
};

inline IPolicyPTR MakeChannelRule(IAuthServer* owner, const RuleSpec& s, const CChannelBasePTR& ch)
{
    auto p = std::make_shared<ChannelRule>();
    p->setPolicyInfo(MakeRule(owner, s)->getPolicyInfo());
    p->SetOwner(owner);
    p->setTunnelChannel(ch);
    return p;
}

// A flow to dst (IPv4 or IPv6 text), optionally from src.
inline _stAppNetAddr Flow(const char* dst, int port, int proto, int proxytype, const char* src = nullptr, int sport = 0)
{
    uint8_t a[16] = {0};
    bool v6 = strchr(dst, ':') != nullptr;
    inet_pton(v6 ? AF_INET6 : AF_INET, dst, a);
    _stAppNetAddr f(a, v6 ? 16 : 4, (uint16_t)port, (uint8_t)proto, (uint8_t)proxytype);
    if (src) inet_pton(v6 ? AF_INET6 : AF_INET, src, f.s.v6);
    f.sport_ = (uint16_t)sport;
    return f;
}

// A document built by the test gateway's builders (kind "netinfo" or
// "terminal") from a JSON spec; empty when the builder failed.
inline std::string Document(const char* kind, const std::string& spec)
{
    char specPath[] = "/tmp/policy-spec-XXXXXX";
    int fd = mkstemp(specPath);
    if (fd < 0) return std::string();
    bool written = write(fd, spec.data(), spec.size()) == (ssize_t)spec.size();
    close(fd);
    std::string out;
    if (written) {
        std::string cmd = std::string(QG_PYTHON) + " " + QG_SOURCE_DIR + "/testing/gateway/gwlib/documents.py " + kind +
                          " @" + specPath;
        FILE* p = popen(cmd.c_str(), "r");
        char buf[4096];
        size_t n;
        while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
        if (p && pclose(p) != 0) out.clear();
    }
    unlink(specPath);
    return out;
}

// The plain text of a file written through the file cipher; empty when it
// cannot be read.
inline std::string Decipher(const std::string& path)
{
    CTvnFileCipher file;
    if (file.Open(path.c_str(), "rb") != 0) return std::string();
    int size = file.GetMaxReadDataLen();
    std::vector<unsigned char> buf(size > 0 ? (size_t)size : 1);
    int got = size > 0 ? file.Read(buf.data(), size) : 0;
    file.Close();
    return got > 0 ? std::string((const char*)buf.data(), (size_t)got) : std::string();
}

}  // namespace policytest

#endif
