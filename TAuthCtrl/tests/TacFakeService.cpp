/*
 * Runs a Python script as a child process and trades files with it in a fresh temporary directory:
 * the scenario goes in, the record comes out. Start makes that directory, launches the script and
 * reads the port from its standard output. Answer, Record and WriteConfig build their paths from
 * the directory, so Start has to succeed before them. Stop ends the child and deletes the
 * directory, and a failed Start goes through it as well.
 */
#include "TacFakeService.h"

#include <qg_testing/ReadyLine.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>
#include "qg_testing/TestPaths.h"

namespace tactest {

const char kTestToken[] = "3F2A9C41-7B0D-4E8A-9D21-6C5B0A7E19F4";

namespace {

// The fake prints its port within this time or is taken as failed.
const int kStartMs = 10000;

}  // namespace

bool WriteTextFile(const std::string& path, const std::string& text, int mode)
{
    std::string tmp = path + ".new";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << text;
        if (!out) return false;
    }
    // The mode is set before the rename, so a reader of path finds either the old file or the
    // whole new one with its final permissions.
    return chmod(tmp.c_str(), static_cast<mode_t>(mode)) == 0 && rename(tmp.c_str(), path.c_str()) == 0;
}

bool CTacFakeService::Fail(const std::string& why)
{
    m_error = why;
    Stop();
    return false;
}

bool CTacFakeService::Start(const std::string& scenarioJson)
{
    char tmpl[] = "/tmp/tac-fake-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return Fail("mkdtemp failed");
    m_dir = tmpl;
    if (!WriteTextFile(m_dir + "/scenario.json", scenarioJson, 0600)) return Fail("scenario not written");
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return Fail("pipe failed");
    std::vector<std::string> args = {QG_PYTHON, std::string(QG_SOURCE_DIR) + "/testing/fakeservice/fakeservice.py", "--scenario",
                                     m_dir + "/scenario.json", "--record", m_dir + "/record.jsonl"};
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must stay unchanged until execv.
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
        // dup2 clears close-on-exec on descriptor 1, so the script keeps its output while both
        // pipe descriptors close at execv.
        dup2(out[1], 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // With the parent's write end open, a child that died early would never show as end of file.
    close(out[1]);
    if (m_pid < 0) {
        close(out[0]);
        return Fail("fork failed");
    }
    std::string line = qg_testing::ReadReadyLine(out[0], kStartMs);
    close(out[0]);
    if (sscanf(line.c_str(), "PORT %d", &m_port) != 1) return Fail("the fake service did not start: " + line);
    return true;
}

bool CTacFakeService::Answer(const std::string& scenarioJson)
{
    unlink((m_dir + "/record.jsonl").c_str());
    return WriteTextFile(m_dir + "/scenario.json", scenarioJson, 0600);
}

std::string CTacFakeService::Record() const
{
    std::ifstream in(m_dir + "/record.jsonl");
    std::stringstream text;
    // A record file that does not exist yields an empty string.
    text << in.rdbuf();
    return text.str();
}

std::string CTacFakeService::WriteConfig(int port) const
{
    std::string path = m_dir + "/qg_config.json";
    WriteTextFile(path, "{\"AutoRun\": false, \"commport\": {\"notify_port\": 10315, \"svr_port\": " +
                            std::to_string(port) + "}}", 0600);
    return path;
}

void CTacFakeService::Stop()
{
    // The check matters after a failed fork, because kill with -1 would signal every process the
    // user may signal.
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    if (!m_dir.empty()) {
        std::string cmd = "rm -rf '" + m_dir + "'";
        if (system(cmd.c_str()) != 0) m_error = "directory not removed";
        m_dir.clear();
    }
}

}  // namespace tactest
