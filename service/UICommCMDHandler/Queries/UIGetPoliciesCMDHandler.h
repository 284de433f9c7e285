// "UIGetPolicys": for each authenticated gateway with rules, its session
// (for a permitted caller only), its virtual interface settings and its
// rules, as JSON.
#ifndef UIGETPOLICIESCMDHANDLER_H
#define UIGETPOLICIESCMDHANDLER_H

#include <list>
#include <memory>
#include <string>

#include "UICommandBaseHandler.h"

class IAuthServer;
class IPolicy;
namespace neb {
class CJsonObject;
}

class CUIGetPoliciesCMDHandler : public CUICommandBaseHandler {
public:
    CUIGetPoliciesCMDHandler(const std::string& action, int fd) : CUICommandBaseHandler(action, fd) {}
    int DealUIRequest(const unsigned char* data, int len) override;
    // 0, -1 no gateway, -101 unknown gateway id.
    int ConstructPoliciesJson(const std::string& id, std::string& out);

private:
    static void GetSession(IAuthServer* gateway, bool permitted, neb::CJsonObject& entry);
    static void GetVnic(IAuthServer* gateway, neb::CJsonObject& entry);
    static void GetPolicy(const std::list<std::shared_ptr<IPolicy>>& rules, neb::CJsonObject& entry);
};

#endif
