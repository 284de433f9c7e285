// Starts the simulated gateway (testing/gateway, Python) for a C++ test, on
// free loopback ports with a scenario, and reads back what it received.
//
//   qg_testing::CGatewaySim gw;
//   ASSERT_EQ(gw.Start(R"({"listeners": [{"name": "main", "transport": "tls"}]})"), 0);
//   connect to gw.Host(), gw.Port(); verify with gw.CertFile("ca")
//   gw.WaitClosed(0); gw.ReceivedBytes(0); gw.RecordJson(0)
//
// The gateway stops when the object goes (its stdin is closed; it is killed
// if it has not exited after ten seconds) and its directory is removed.
#ifndef QG_TESTING_GATEWAY_SIM_H
#define QG_TESTING_GATEWAY_SIM_H

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ReadyLine.h"
#include "qg_testing/TestPaths.h"

namespace qg_testing {

class CGatewaySim {
public:
    CGatewaySim() = default;
    CGatewaySim(const CGatewaySim&) = delete;
    CGatewaySim& operator=(const CGatewaySim&) = delete;
    ~CGatewaySim() { Stop(); }

    // 0 once the gateway printed its ready line; -1 (with LastError) otherwise.
    // extraArgs go to the gateway as they are (for example TlcpArgs()).
    int Start(const std::string& scenarioJson, const std::vector<std::string>& extraArgs = {})
    {
        Stop();
        char tmpl[] = "/tmp/qg-gwsim-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            return Fail("mkdtemp failed");
        }
        m_dir = tmpl;
        std::ofstream(m_dir + "/scenario.json") << scenarioJson;
        std::vector<std::string> args = {Python(), Script(), "--scenario", m_dir + "/scenario.json",
                                         "--records", m_dir + "/records", "--watch-stdin"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(&a[0]);
        }
        argv.push_back(nullptr);
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return Fail("pipe failed");
        }
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_stdin = in[1];
        if (m_pid < 0) {
            close(out[0]);
            return Fail("fork failed");
        }
        m_ready = ReadReadyLine(out[0], m_startWaitMs);
        close(out[0]);
        if (m_ready.find("\"ready\": true") == std::string::npos) {
            Stop();
            return Fail("gateway did not start");
        }
        return 0;
    }

    void Stop()
    {
        if (m_stdin >= 0) {
            close(m_stdin);
            m_stdin = -1;
        }
        if (m_pid > 0) {
            int status = 0;
            for (int i = 0; i < 1000 && waitpid(m_pid, &status, WNOHANG) == 0; i++) {
                usleep(10000);
            }
            if (waitpid(m_pid, &status, WNOHANG) == 0) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
            }
            m_pid = -1;
        }
        if (!m_dir.empty()) {
            nftw(m_dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
            m_dir.clear();
        }
        m_ready.clear();
    }

    // How long Start waits for the ready line (a loaded machine can take
    // long to start Python).
    void SetStartWaitMs(int ms) { m_startWaitMs = ms; }

    bool Running() const { return m_pid > 0 && kill(m_pid, 0) == 0; }
    pid_t Pid() const { return m_pid; }
    const std::string& ReadyLine() const { return m_ready; }
    const std::string& LastError() const { return m_error; }

    // Address of a listener of the scenario ("main" when none is named).
    std::string Host(const std::string& listener = "main") const
    {
        return Field(ListenerText(listener), "host");
    }
    int Port(const std::string& listener = "main") const
    {
        return atoi(Field(ListenerText(listener), "port").c_str());
    }
    // Port of a relay target the gateway started: "echo" or "http".
    int TargetPort(const std::string& name) const
    {
        size_t at = m_ready.find("\"targets\"");
        return at == std::string::npos ? 0 : atoi(Field(m_ready.substr(at), name).c_str());
    }
    // Files of the test PKI: "ca", "client_cert", "client_key", and with TLCP
    // "sm2_ca", "sm2_client_certs", "sm2_client_keys", "sm2_pass".
    std::string CertFile(const std::string& name) const
    {
        size_t at = m_ready.find("\"certs\"");
        return at == std::string::npos ? std::string() : Field(m_ready.substr(at), name);
    }

    std::string RecordsDir() const { return m_dir + "/records"; }
    // Every byte received on the n-th accepted connection (after TLS).
    std::string ReceivedBytes(int n) const { return ReadFile(RecordPath(n, ".bin")); }
    // The gateway's JSON record of the n-th connection (messages as parsed).
    std::string RecordJson(int n) const { return ReadFile(RecordPath(n, ".json")); }
    // Waits (up to maxWaitMs) until the gateway has finished the n-th connection.
    bool WaitClosed(int n, int maxWaitMs = 5000) const
    {
        for (int waited = 0; waited <= maxWaitMs; waited += 10) {
            if (RecordJson(n).find("\"closed\": true") != std::string::npos) {
                return true;
            }
            usleep(10000);
        }
        return false;
    }

    // Arguments a TLCP listener needs; empty when the peer was not built.
    static std::vector<std::string> TlcpArgs()
    {
#if defined(QG_GMSSL_BIN_PATH) && defined(QG_TLCP_TERMINATOR_PATH)
        return {"--gmssl", QG_GMSSL_BIN_PATH, "--terminator", QG_TLCP_TERMINATOR_PATH};
#else
        return {};
#endif
    }

private:
    static std::string Python()
    {
#ifdef QG_PYTHON
        return QG_PYTHON;
#else
        return "/usr/bin/python3";
#endif
    }
    static std::string Script()
    {
        const char* env = getenv("QG_GATEWAY_SCRIPT");
        if (env != nullptr && *env != '\0') {
            return env;
        }
#ifdef QG_SOURCE_DIR
        return std::string(QG_SOURCE_DIR) + "/testing/gateway/qg_gateway.py";
#else
        return "testing/gateway/qg_gateway.py";
#endif
    }
    int Fail(const char* what)
    {
        m_error = what;
        return -1;
    }
    static int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
    {
        return remove(path);
    }
    std::string RecordPath(int n, const char* ext) const
    {
        char name[32];
        snprintf(name, sizeof(name), "/conn-%04d", n);
        return RecordsDir() + name + ext;
    }
    static std::string ReadFile(const std::string& path)
    {
        std::ifstream f(path, std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    }
    std::string ListenerText(const std::string& name) const
    {
        size_t at = m_ready.find("\"" + name + "\": {\"host\"");
        return at == std::string::npos ? std::string() : m_ready.substr(at + name.size() + 4);
    }
    // Value of the first "key": in text: a JSON string (no escapes in our paths) or a number.
    static std::string Field(const std::string& text, const std::string& key)
    {
        size_t at = text.find("\"" + key + "\": ");
        if (at == std::string::npos) {
            return std::string();
        }
        at += key.size() + 4;
        if (text[at] == '"') {
            size_t end = text.find('"', at + 1);
            return text.substr(at + 1, end - at - 1);
        }
        size_t end = text.find_first_of(",}", at);
        return text.substr(at, end - at);
    }

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_startWaitMs = 60000;
    std::string m_dir;
    std::string m_ready;
    std::string m_error;
};

}  // namespace qg_testing

#endif
