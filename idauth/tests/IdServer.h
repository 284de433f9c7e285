// Starts the fake identity server (testing/idserver, Python) on a free
// loopback port, rewrites its scenario and reads back the requests it got.
#ifndef IDAUTH_TEST_IDSERVER_H
#define IDAUTH_TEST_IDSERVER_H

#include <cJSON.h>

#include <string>
#include <vector>

namespace idtest {

struct SRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The value of the first header of that name ("" when absent), and
    // whether there is one.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

class CIdServer {
public:
    CIdServer() = default;
    CIdServer(const CIdServer&) = delete;
    CIdServer& operator=(const CIdServer&) = delete;
    ~CIdServer() { Stop(); }

    // args: "--scheme https", "--tls-identity other-ca", ...
    int Start(const std::string& scenarioJson, const std::vector<std::string>& args = {});
    void Stop();
    void SetScenario(const std::string& scenarioJson);

    std::string Url() const;
    int Port() const { return m_port; }
    const std::string& CaFile() const { return m_ca; }
    const std::string& ServerCertFile() const { return m_serverCert; }
    // The SM2 CA that issues online certificates (made on the first issue);
    // the last pair it issued lies beside it as issued-sign.der and
    // issued-enc.der.
    const std::string& IssuingCaFile() const { return m_issuingCa; }
    // Every request received so far, in order.
    std::vector<SRequest> Requests() const;
    // Forgets the requests received so far.
    void ClearRequests();

private:
    int m_pid = -1;
    int m_stdin = -1;
    int m_port = 0;
    std::string m_scheme;
    std::string m_dir;
    std::string m_ca;
    std::string m_serverCert;
    std::string m_issuingCa;
};

// Whether text has the shape of pattern, where "{enc}" stands for a
// non-empty run of percent-encoded characters (letters, digits, "%") and
// "{hex64}" for 64 lower-case hex digits; the text of each in captures.
bool MatchesShape(const std::string& text, const std::string& pattern, std::vector<std::string>* captures = nullptr);
// The value of name in a query or form text, as sent (not decoded).
std::string FormField(const std::string& text, const std::string& name);

// A free loopback port that nothing listens on.
int UnusedPort();
std::string ReadFile(const std::string& path);
// Runs a shell command; its exit status, its standard output in out.
int RunCommand(const std::string& command, std::string* out = nullptr);

}  // namespace idtest

#endif
