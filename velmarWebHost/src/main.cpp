// velmar_web_host: started by the browser for the product's extension; reads
// one request on standard input, answers it on standard output and exits.
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "BridgeSettings.h"
#include "DbgLog.h"
#include "WebHost.h"

int main(int argc, char** argv) {
    bool logOn = argc > 0 && argv[0] != nullptr && strstr(argv[0], "_log_") != nullptr;
    int testWhich = -1;
    bool sysLogin = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-log") == 0) {
            logOn = true;
        } else if (strcmp(argv[i], "-test") == 0 && i + 1 < argc) {
            testWhich = atoi(argv[++i]);
        } else if (strcmp(argv[i], "-syslogin") == 0 && i + 1 < argc) {
            ++i;  // the number is not used
            sysLogin = true;
        }
        // Anything else (the browser passes the caller's origin) is ignored.
    }
    SetDbgLogOn(logOn);
    // A browser that closed its end makes the write fail instead of ending us.
    signal(SIGPIPE, SIG_IGN);

    CBridgeSettings settings;
    settings.Load();
    CWebHost& host = CWebHost::Inst();
    host.SetSettings(settings);

    if (testWhich >= 0) {
        host.Test(testWhich);
    } else if (sysLogin) {
        neb::CJsonObject req;
        req.Add("action", std::string("SysUserLogin"));
        host.DealRequest(req, false);
    } else {
        host.DoRecvMsg();
    }
    return 0;
}
