// A gateway session that does nothing of its own, for the benchmarks that
// file rules for a session or carry its packets.
#ifndef BENCH_BENCHAUTHSERVER_H
#define BENCH_BENCHAUTHSERVER_H

#include "IAuthServer.h"

namespace qgbench {

class StubAuthServer : public IAuthServer {
public:
    // info is copied; null: a session without a gateway description.
    explicit StubAuthServer(AuthServerInfo* info = nullptr) : IAuthServer(info) {}
    int DoLogin(IAuthMethodPTR&) override { return 0; }
    int DoLogout(bool) override { return 0; }
    int Cancel() override { return 0; }
    int DoReAuth() override { return 0; }
    int GetToken(char*, int&, char*, int&) override { return 0; }
    int HandleAuthEvent(int, const char*) override { return 0; }
};

}  // namespace qgbench

#endif
