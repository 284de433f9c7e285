// A second network namespace joined to the test's own by a veth pair:
// qgv0 10.77.0.1/24 here, qgv1 10.77.0.2/24 and 10.77.0.3/24 there.
#ifndef QGSVC_TESTS_PEERNAMESPACE_H
#define QGSVC_TESTS_PEERNAMESPACE_H

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

class CPeerNamespace {
public:
    CPeerNamespace()
    {
        FILE* p = popen("unshare -n sleep 600 >/dev/null 2>&1 & echo $!", "r");
        if (p != nullptr) {
            if (fscanf(p, "%d", &m_holder) != 1) m_holder = 0;
            pclose(p);
        }
        usleep(100 * 1000);  // let unshare enter its namespace before we move a link there
        m_ok = m_holder > 0 && Run("ip link add qgv0 type veth peer name qgv1 netns " + Pid()) &&
               Run("ip addr add 10.77.0.1/24 dev qgv0 && ip link set qgv0 up") &&
               In("ip link set lo up && ip addr add 10.77.0.2/24 dev qgv1 && "
                  "ip addr add 10.77.0.3/24 dev qgv1 && ip link set qgv1 up");
    }
    ~CPeerNamespace()
    {
        Stop();
        Run("ip link del qgv0 2>/dev/null");
        if (m_holder > 0) kill(m_holder, SIGKILL);
    }
    bool Ok() const { return m_ok; }

    // Runs a shell command inside the peer namespace.
    bool In(const std::string& cmd) const { return Run("nsenter -t " + Pid() + " -n sh -c '" + cmd + "'"); }
    // Starts a peer program inside the peer namespace; it announces itself
    // with the line "ready PID". Stop() ends it.
    bool StartIn(const std::string& cmd)
    {
        m_peer = popen(("exec nsenter -t " + Pid() + " -n " + cmd).c_str(), "r");
        if (m_peer == nullptr) return false;
        if (fscanf(m_peer, "ready %d", &m_peerPid) != 1) {
            Stop();
            return false;
        }
        return true;
    }
    void Stop()
    {
        if (m_peerPid > 0) kill(m_peerPid, SIGKILL);
        if (m_peer != nullptr) pclose(m_peer);
        m_peer = nullptr;
        m_peerPid = 0;
    }

    static bool Run(const std::string& cmd) { return system(cmd.c_str()) == 0; }

private:
    std::string Pid() const { return std::to_string(m_holder); }

    int m_holder = 0;
    FILE* m_peer = nullptr;
    int m_peerPid = 0;
    bool m_ok = false;
};

#endif
