// Upstream proxies for the connector tests, real ones from Debian and our
// SOCKS5 peer (testing/socks_peer) with each form of bound address: each
// starts on a free loopback port with a generated configuration in its own
// temporary folder, and is stopped (by its process id) and cleaned up with
// the object.
#ifndef CLIENTCONN_TESTS_PROXYPEERS_H
#define CLIENTCONN_TESTS_PROXYPEERS_H

#include <arpa/inet.h>
#include <ftw.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>
#include "qg_testing/TestPaths.h"

// Runs one proxy process for a test. Start creates a temporary folder, picks a port, writes the
// configuration the chosen kind needs, forks the program and polls the port until it accepts. Stop
// ends the process and removes the folder, and the destructor calls it. After a failed Start the
// folder, and on a timeout the process too, stay until Stop. Call Stop before starting the same
// object again, since Start overwrites the process id and folder name that Stop relies on.
class CProxyPeer {
public:
    // The Dante and SOCKS5_BOUND kinds ignore the user and password given to Start. Tinyproxy asks
    // for a login only if the user is not empty.
    enum EKind {
        TINYPROXY_BASIC,
        SQUID_BASIC,
        SQUID_DIGEST,
        MICROSOCKS_USER,
        DANTE_OPEN,
        SOCKS5_BOUND_IPV4,
        SOCKS5_BOUND_IPV6,
        SOCKS5_BOUND_NAME
    };

    CProxyPeer() = default;
    // A copy would hold the same process id and folder, and both destructors would try to clean
    // them up.
    CProxyPeer(const CProxyPeer&) = delete;
    CProxyPeer& operator=(const CProxyPeer&) = delete;
    ~CProxyPeer() { Stop(); }

    // true once the proxy accepts connections on Port().
    bool Start(EKind kind, const std::string& user, const std::string& pwd)
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array.
        char tmpl[] = "/tmp/qg-proxy-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return false;
        m_dir = tmpl;
        chmod(m_dir.c_str(), 0777);  // squid writes here after dropping to its own user
        m_port = FreePort();
        std::vector<std::string> argv;
        std::string conf = m_dir + "/proxy.conf";
        std::string port = std::to_string(m_port);
        switch (kind) {
        case TINYPROXY_BASIC:
            Write(conf, "Port " + port + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n" +
                        (user.empty() ? std::string() : "BasicAuth " + user + " " + pwd + "\n") +
                        "LogLevel Critical\n");
            // The -d option keeps tinyproxy in the foreground, as -N does for squid below. The
            // forked process id then stays that of the proxy, which Stop and the check for an
            // early exit need.
            argv = {"/usr/bin/tinyproxy", "-d", "-c", conf};
            break;
        case SQUID_BASIC:
        case SQUID_DIGEST: {
            // Both password files are written for either squid kind, but only the one named in
            // auth is used. The basic helper reads a hash, the digest helper the plain password.
            Write(m_dir + "/passwd", user + ":" + Run("openssl passwd -apr1 '" + pwd + "'") + "\n");
            Write(m_dir + "/digest", user + ":" + pwd + "\n");
            std::string auth = kind == SQUID_BASIC
                                   ? "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + m_dir + "/passwd\n"
                                   : "auth_param digest program /usr/lib/squid/digest_file_auth " + m_dir +
                                         "/digest\nauth_param digest realm qgtest\n";
            // Squid takes the first matching http_access rule, so the allow for logged-in users
            // must stand before the deny. A shutdown lifetime of 0 lets it end promptly on
            // SIGTERM.
            Write(conf, "http_port 127.0.0.1:" + port + "\n" + auth +
                            "acl authed proxy_auth REQUIRED\nacl CONNECT method CONNECT\n"
                            "http_access allow authed\nhttp_access deny all\n"
                            "cache deny all\ncache_mem 4 MB\naccess_log none\ncache_log " + m_dir +
                            "/cache.log\npid_filename " + m_dir + "/squid.pid\ncoredump_dir " + m_dir +
                            "\nshutdown_lifetime 0 seconds\ncache_effective_user proxy\n");
            argv = {"/usr/sbin/squid", "-N", "-f", conf};
            break;
        }
        case MICROSOCKS_USER:
            argv = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", port, "-u", user, "-P", pwd};
            break;
        case DANTE_OPEN:
            Write(conf, "logoutput: " + m_dir + "/danted.log\ninternal: 127.0.0.1 port = " + port +
                            "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                            "user.privileged: root\nuser.unprivileged: nobody\n"
                            "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                            "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n");
            argv = {"/usr/sbin/danted", "-f", conf, "-N", "1"};
            break;
        case SOCKS5_BOUND_IPV4:
        case SOCKS5_BOUND_IPV6:
        case SOCKS5_BOUND_NAME:
            argv = {QG_PYTHON, std::string(QG_SOURCE_DIR) + "/testing/socks_peer/socks5_peer.py", "--port", port,
                    "--bound", kind == SOCKS5_BOUND_IPV4 ? "ipv4" : (kind == SOCKS5_BOUND_IPV6 ? "ipv6" : "name")};
            break;
        }
        m_pid = fork();
        if (m_pid == 0) {
            // The child leads its own process group, so Stop can signal the proxy together with
            // its helper processes.
            setpgid(0, 0);
            freopen((m_dir + "/out.log").c_str(), "w", stdout);
            freopen((m_dir + "/err.log").c_str(), "w", stderr);
            std::vector<char*> a;
            // The pointers refer to the strings in argv, which stay unchanged until execv. The
            // list must end with a null pointer.
            for (auto& s : argv) a.push_back(&s[0]);
            a.push_back(nullptr);
            execv(a[0], a.data());
            // Reached only if execv fails. _exit ends the child without running the test program's
            // exit handlers, and the parent sees the exit in its polling loop.
            _exit(127);
        }
        // Up to 20 s for the proxy to listen (squid is slow to start).
        for (int i = 0; i < 400; i++) {
            if (Accepts()) return true;
            // The proxy ended before it listened. This call has reaped it, so the id is cleared
            // and Stop will not signal a number that may since belong to another process.
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return false;
            }
            usleep(50000);
        }
        return false;
    }

    void Stop()
    {
        if (m_pid > 0) {
            kill(-m_pid, SIGTERM);
            // Waits up to 200 * 10 ms = 2 s for an orderly end.
            for (int i = 0; i < 200 && waitpid(m_pid, nullptr, WNOHANG) == 0; i++) usleep(10000);
            // If the loop already reaped the process, waitpid now returns -1, not 0, and the
            // SIGKILL is skipped.
            if (waitpid(m_pid, nullptr, WNOHANG) == 0) {
                kill(-m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
            }
            m_pid = -1;
        }
        if (!m_dir.empty()) {
            // FTW_DEPTH visits the contents before their folder, because remove works only on an
            // empty one. FTW_PHYS keeps the walk from following symbolic links out of the folder.
            nftw(m_dir.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
                 FTW_DEPTH | FTW_PHYS);
            m_dir.clear();
        }
    }

    int Port() const { return m_port; }

private:
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // proxy starts.
    static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    static std::string Run(const std::string& cmd)
    {
        std::string out;
        FILE* p = popen(cmd.c_str(), "r");
        char buf[256];
        while (p && fgets(buf, sizeof(buf), p)) out += buf;
        if (p) pclose(p);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        // Trailing line ends are gone by now, so the output can be placed inside a line. If the
        // command could not be started, the result is empty.
        return out;
    }
    static int FreePort()
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in a is still 0, which makes the kernel choose a free one. getsockname then
        // reads back which.
        bind(fd, (sockaddr*)&a, sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd, (sockaddr*)&a, &len);
        close(fd);
        return ntohs(a.sin_port);
    }
    bool Accepts() const
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)m_port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // This is a real connection, closed at once, so a proxy sees one empty client before the
        // test's own.
        bool ok = connect(fd, (sockaddr*)&a, sizeof(a)) == 0;
        close(fd);
        return ok;
    }

    // -1 means there is no process to stop.
    pid_t m_pid = -1;
    int m_port = 0;
    std::string m_dir;
};

#endif
