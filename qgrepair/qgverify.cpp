// Release of the service's keep-alive in isolated mode against a
// verification code that the service checks.
#include "qgrepair.h"

#include <CJsonObject.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

const size_t kCodeLineRoom = 256;
const size_t kShortestCode = 6;

}  // namespace

std::string generate_sn()
{
    srand(static_cast<unsigned>(time(nullptr)));
    char sn[16];
    int d[4];
    // Digits are drawn and printed one by one, so leading zeros survive: 0, 4, 0, 7 gives "0407".
    for (int& digit : d) digit = rand() % 10;
    snprintf(sn, sizeof(sn), "%d%d%d%d", d[0], d[1], d[2], d[3]);
    return sn;
}

int DisableSvcKeepAlive()
{
    printf("Stop Quillgate Service.\n");
    // A failed mode query yields -1, so an unreachable service also ends here with 0 and no
    // prompt.
    if (getworkmode() != 2) return 0;
    std::string sn = generate_sn();
    printf("You are performing an high-risk operation. please enter the verification code:\n");
    printf("%-20s%s\n", "Serial Number(SN):", sn.c_str());
    printf("%-20s", "Verification Code:");
    // The prompt has no newline, so without the flush it could stay buffered while fgets waits.
    fflush(stdout);
    char line[kCodeLineRoom] = {0};
    if (fgets(line, sizeof(line), stdin) == nullptr) line[0] = '\0';
    // The line end must go before the length check: "12345\n" would otherwise count as six
    // characters.
    line[strcspn(line, "\r\n")] = '\0';
    int status = -1;
    if (strlen(line) >= kShortestCode) {
        neb::CJsonObject request;
        request.Add("action", std::string("UICloseSvcKeepalive"));
        request.Add("sn", sn);
        request.Add("code", std::string(line));
        std::vector<char> reply(QG_REPLY_ROOM, '\0');
        status = SendAction(request.ToString(), reply.data());
        if (status != 0) printf("Verify code failed, errcode %d\n", status);
    } else {
        printf("\r\nInalid verification code\n");
    }
    // Printed after a refusal too; only the returned status tells the outcome, -1 when the code
    // was too short to send.
    printf("Verify code finished\xA3\xA1\n");
    return status;
}
