// The service program's start with a long gateway list: from its launch
// until the status action answers every gateway, and its end after a
// SIGTERM, against reading and parsing the same file with the JSON library
// alone. Runs in a private installation root and network (nsrun).
#include "StartBench.h"

#include "CJsonObject.hpp"
#include "qg_testing/TestPaths.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
const int kGateways = 100000;
const int kCommandPort = 10318;
const char kRoot[] = "/opt/velmar";
const char kConfig[] = "/opt/velmar/etc/qg_config.json";
// Far beyond any start worth measuring: the row then reports a failure.
const double kGiveUpSec = 300;
const int kReferenceRounds = 3;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The list as the service tests write it (Python's json.dump).
std::string GatewayList(int count)
{
    std::string text = "{\"svrconf\": {\"svrList\": [";
    char entry[256];
    for (int i = 0; i < count; ++i) {
        snprintf(entry, sizeof(entry),
                 "%s{\"svr_id\": \"gw-%05d\", \"alias\": \"Gateway %d\", \"protocol\": \"ssl\", "
                 "\"addrList\": [{\"ip\": \"192.0.2.%d\", \"port\": 443}]}",
                 i == 0 ? "" : ", ", i, i, i % 250 + 1);
        text += entry;
    }
    return text + "]}}";
}

// The reference: the file read and parsed, the list's length read.
double ReadAndParse(int expected)
{
    Clock::time_point t0 = Clock::now();
    std::ifstream in(kConfig, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    neb::CJsonObject doc;
    if (!doc.Parse(text.str()) || doc["svrconf"]["svrList"].GetArraySize() != expected) return -1;
    return Since(t0);
}

bool ReadWhole(int fd, char* buf, size_t len)
{
    while (len > 0) {
        ssize_t n = recv(fd, buf, len, 0);
        if (n <= 0) return false;
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// The number of gateways the status action answers; -1 when it is not
// answered (the service not yet listening, or a refusal).
int StatusListLength()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval wait = {60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(kCommandPort);
    const char body[] = "{\"action\":\"TAC_UI_QUERY_STATUS\"}";
    uint32_t head[3] = {htonl(1), htonl(99), htonl(sizeof(body) - 1)};
    std::string request(reinterpret_cast<const char*>(head), sizeof(head));
    request.append(body, sizeof(body) - 1);
    int count = -1;
    uint32_t reply[3];
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
        ReadWhole(fd, reinterpret_cast<char*>(reply), sizeof(reply)) && ntohl(reply[1]) == 0) {
        std::string text(ntohl(reply[2]), '\0');
        neb::CJsonObject doc;
        if (ReadWhole(fd, &text[0], text.size()) && doc.Parse(text)) {
            count = doc["data"]["svrlist"].GetArraySize();
        }
    }
    close(fd);
    return count;
}

struct Start {
    double up = -1;    // launch until every gateway is answered
    double stop = -1;  // SIGTERM until the process ended
};

bool EndedWithin(pid_t pid, double seconds)
{
    Clock::time_point t0 = Clock::now();
    while (Since(t0) < seconds) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
        usleep(5000);
    }
    return false;
}

Start StartService(const char* service, int expected)
{
    Start r;
    Clock::time_point t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        execl(service, service, static_cast<char*>(nullptr));
        _exit(127);
    }
    while (Since(t0) < kGiveUpSec && waitpid(pid, nullptr, WNOHANG) == 0) {
        if (StatusListLength() == expected) {
            r.up = Since(t0);
            break;
        }
        usleep(20000);
    }
    Clock::time_point term = Clock::now();
    kill(pid, SIGTERM);
    if (EndedWithin(pid, kGiveUpSec)) {
        r.stop = Since(term);
    } else {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return r;
}

}  // namespace

int StartRowInside()
{
    std::string service = QG_SERVICE_PATH;
    if (system((std::string("rm -rf ") + kRoot + "/*").c_str()) != 0) return 1;
    mkdir((std::string(kRoot) + "/etc").c_str(), 0755);
    std::ofstream(kConfig) << GatewayList(kGateways);
    double parse = 1e9;
    for (int i = 0; i < kReferenceRounds; ++i) {
        double t = ReadAndParse(kGateways);
        if (t < 0) {
            fprintf(stderr, "the reference could not read the list\n");
            return 1;
        }
        parse = std::min(parse, t);
    }
    Start ours = StartService(service.c_str(), kGateways);
    if (ours.up < 0 || ours.stop < 0) {
        printf("start with %d gateways: status not answered in full within %.0f s (stop %.2f s)\n", kGateways,
               kGiveUpSec, ours.stop);
        return 1;
    }
    printf(
        "start with %d gateways: up (status answered in full) %.2f s, stop after SIGTERM %.2f s; "
        "reading and parsing the file alone %.3f s\n",
        kGateways, ours.up, ours.stop, parse);
    printf("start time ratio (up / read and parse alone, aim <= 20): %.1f\n", ours.up / parse);
    return 0;
}

int RunStartRow(const char* self)
{
    pid_t pid = fork();
    if (pid == 0) {
        execl(QG_NSRUN, QG_NSRUN, "--mount", "--net", "--", self, "--start-row", static_cast<char*>(nullptr));
        perror("nsrun");
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
