#include "PolicyStandIn.h"

CControlCfg* CControlCfg::Instance()
{
    static CControlCfg* self = new CControlCfg();
    return self;
}

CSessionTimeout* CSessionTimeout::Instance()
{
    static CSessionTimeout* self = new CSessionTimeout();
    return self;
}
