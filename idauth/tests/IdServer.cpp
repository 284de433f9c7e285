/*
 * Runs the Python fake server as a child process and exchanges files with it in a temporary
 * directory: the scenario goes in as one JSON file, and the requests come back as one JSON record
 * each. Start forks the child and waits for its ready line, which carries the port, the scheme and
 * the certificate paths that the accessors return. Stop ends the child and removes the directory.
 * Requests reads the records afresh on each call, so its result is a snapshot. The free functions
 * at the end match request texts, find a port and run shell commands.
 */
#include "IdServer.h"

#include <qg_testing/ReadyLine.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <strings.h>
#include "qg_testing/TestPaths.h"

namespace idtest {
namespace {

// Callback for nftw, which stops its walk at the first non-zero result. It can remove directories
// only because the walk is depth-first and has emptied them by then.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

std::string Text(cJSON* obj, const char* name)
{
    cJSON* item = obj ? cJSON_GetObjectItem(obj, name) : nullptr;
    return item && item->valuestring ? item->valuestring : "";
}

// Latin-1 text back to the bytes it stands for.
std::string Latin1Bytes(const std::string& utf8)
{
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80 || i + 1 >= utf8.size()) {
            out += static_cast<char>(c);
        } else {
            // Joins a two-byte UTF-8 sequence into one byte: C3 A9 gives (0x03 << 6) | 0x29 = E9.
            // A lone byte at the very end is copied as it is by the branch above.
            out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3f));
        }
    }
    return out;
}

}  // namespace

std::string SRequest::Header(const std::string& name) const
{
    for (const auto& h : headers) {
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
    }
    return "";
}

bool SRequest::HasHeader(const std::string& name) const
{
    for (const auto& h : headers) {
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
    }
    return false;
}

int CIdServer::Start(const std::string& scenarioJson, const std::vector<std::string>& args)
{
    // Lets one object be started again without leaving the former child and directory behind.
    Stop();
    char tmpl[] = "/tmp/qg-idserver-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return -1;
    m_dir = tmpl;
    SetScenario(scenarioJson);
    std::vector<std::string> argv = {QG_PYTHON, std::string(QG_SOURCE_DIR) + "/testing/idserver/qg_idserver.py",
                                     "--scenario", m_dir + "/scenario.json", "--records", m_dir + "/records",
                                     "--watch-stdin"};
    for (const auto& a : args) {
        std::istringstream words(a);
        std::string w;
        while (words >> w) argv.push_back(w);
    }
    std::vector<char*> cargv;
    // The pointers lead into the strings of argv, so argv must not change from here until execv.
    for (auto& a : argv) cargv.push_back(&a[0]);
    cargv.push_back(nullptr);
    int in[2], out[2];
    // Close-on-exec keeps the parent's ends out of the child. If the child held the write end of
    // its own stdin, it would not see end of file when Stop closes it. dup2 clears the flag on
    // descriptors 0 and 1, so those two survive execv.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return -1;
    m_pid = fork();
    if (m_pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        execv(cargv[0], cargv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers that the
        // fork copied from the test process.
        _exit(127);
    }
    // With the child's ends closed here, the read below meets end of file if the child dies before
    // it is ready.
    close(in[0]);
    close(out[1]);
    m_stdin = in[1];
    std::string ready = qg_testing::ReadReadyLine(out[0], 60000);
    close(out[0]);
    cJSON* root = cJSON_Parse(ready.c_str());
    cJSON* port = root ? cJSON_GetObjectItem(root, "port") : nullptr;
    m_port = port ? static_cast<int>(port->valueint) : 0;
    m_scheme = Text(root, "scheme");
    m_ca = Text(root, "ca");
    m_serverCert = Text(root, "server_cert");
    m_issuingCa = Text(root, "issuing_ca");
    cJSON_Delete(root);
    // On failure the child and the directory remain until Stop, which the destructor also calls.
    return m_port > 0 ? 0 : -1;
}

void CIdServer::Stop()
{
    if (m_stdin >= 0) close(m_stdin);
    m_stdin = -1;
    if (m_pid > 0) {
        int status = 0;
        // Waits up to 500 times 10 ms, 5 seconds, for the child to leave by itself. Once the loop
        // has reaped it, the next waitpid returns -1 rather than 0, so the kill is skipped.
        for (int i = 0; i < 500 && waitpid(m_pid, &status, WNOHANG) == 0; i++) usleep(10000);
        if (waitpid(m_pid, &status, WNOHANG) == 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
    }
    m_pid = -1;
    if (!m_dir.empty()) nftw(m_dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    m_dir.clear();
}

void CIdServer::SetScenario(const std::string& scenarioJson)
{
    std::string tmp = m_dir + "/scenario.tmp";
    // The temporary stream is flushed and closed at the end of this statement, before the rename.
    // The rename swaps the file in one step, so a reader finds the old scenario or the new one,
    // not half of one.
    std::ofstream(tmp) << scenarioJson;
    rename(tmp.c_str(), (m_dir + "/scenario.json").c_str());
}

std::string CIdServer::Url() const { return m_scheme + "://127.0.0.1:" + std::to_string(m_port); }

std::vector<SRequest> CIdServer::Requests() const
{
    std::vector<std::string> names;
    if (DIR* d = opendir((m_dir + "/records").c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0) names.push_back(n);
        }
        closedir(d);
    }
    // readdir promises no order, so the order of arrival rests on record names that sort that way.
    std::sort(names.begin(), names.end());
    std::vector<SRequest> out;
    for (const auto& n : names) {
        cJSON* root = cJSON_Parse(ReadFile(m_dir + "/records/" + n).c_str());
        if (root == nullptr) continue;
        SRequest r;
        r.method = Text(root, "method");
        r.path = Text(root, "path");
        r.body = Latin1Bytes(Text(root, "body"));
        cJSON* headers = cJSON_GetObjectItem(root, "headers");
        // Headers are kept as a list of name and value pairs, not a map, so that their order and
        // repeats survive for the tests.
        for (int i = 0; headers && i < cJSON_GetArraySize(headers); ++i) {
            cJSON* h = cJSON_GetArrayItem(headers, i);
            r.headers.emplace_back(cJSON_GetArrayItem(h, 0)->valuestring, cJSON_GetArrayItem(h, 1)->valuestring);
        }
        out.push_back(r);
        cJSON_Delete(root);
    }
    return out;
}

void CIdServer::ClearRequests()
{
    // Goes through the shell for the wildcard; -f makes an empty directory no error.
    RunCommand("rm -f " + m_dir + "/records/*.json");
}

bool MatchesShape(const std::string& text, const std::string& pattern, std::vector<std::string>* captures)
{
    size_t t = 0, p = 0;
    while (p < pattern.size()) {
        // A placeholder takes the longest run it can and gives nothing back, so "{enc}x" cannot
        // match: the run would have taken the x. Captures are added as they are found and stay in
        // the vector even if a later part fails.
        bool enc = pattern.compare(p, 5, "{enc}") == 0;
        bool hex = pattern.compare(p, 7, "{hex64}") == 0;
        if (!enc && !hex) {
            if (t >= text.size() || text[t] != pattern[p]) return false;
            ++t;
            ++p;
            continue;
        }
        size_t start = t;
        if (enc) {
            while (t < text.size() && (isalnum(static_cast<unsigned char>(text[t])) || text[t] == '%')) ++t;
            if (t == start) return false;
            p += 5;
        } else {
            while (t < text.size() && t - start < 64 && (isdigit(static_cast<unsigned char>(text[t])) ||
                                                         (text[t] >= 'a' && text[t] <= 'f'))) {
                ++t;
            }
            if (t - start != 64) return false;
            p += 7;
        }
        if (captures) captures->push_back(text.substr(start, t - start));
    }
    return t == text.size();
}

std::string FormField(const std::string& text, const std::string& name)
{
    for (size_t at = text.find(name + "="); at != std::string::npos; at = text.find(name + "=", at + 1)) {
        // Only a name at the start of a parameter counts. For "id" in "sid=1&id=2" the hit at 1
        // follows an "s" and is passed over; the hit at 6 follows "&" and gives "2".
        if (at == 0 || text[at - 1] == '&' || text[at - 1] == '?') {
            size_t start = at + name.size() + 1;
            size_t end = text.find('&', start);
            return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        }
    }
    return "<none>";
}

int UnusedPort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // The zeroed port makes the kernel choose one, which getsockname then reads back. The socket
    // never listens, and once it is closed another process may take the port, so use the number
    // soon.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    close(fd);
    return port;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

int RunCommand(const std::string& command, std::string* out)
{
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return -1;
    std::string text;
    char buf[4096];
    // The output is read to its end before pclose, or a command that fills the pipe would block
    // while pclose waits for it.
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
    int status = pclose(p);
    if (out) *out = text;
    // A command ended by a signal has no exit status and gives -1, the same as one that could not
    // be started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace idtest
