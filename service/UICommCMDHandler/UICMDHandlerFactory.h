// Makes the one handler that serves a request: by command code, or by the
// JSON action of command 99. Each row also says whether the command changes
// the system or uses the user's key, and so is served only for a permitted
// caller (root or the user of the active desktop session).
#ifndef UICMDHANDLERFACTORY_H
#define UICMDHANDLERFACTORY_H

#include <string>

class CUICommandBaseHandler;

class IUICommandHandlerSource {
public:
    virtual ~IUICommandHandlerSource() {}
    // A new handler owned by the caller, or null.
    virtual CUICommandBaseHandler* MakeCommandHandler(int code, int fd) = 0;
    virtual CUICommandBaseHandler* MakeCommandHandlerByAction(const std::string& action, int fd) = 0;
    // For code 99 the action decides.
    virtual bool NeedsPermittedPeer(int code, const std::string& action) = 0;
};

class CUICMDHandlerFactory : public IUICommandHandlerSource {
public:
    static CUICMDHandlerFactory* Instance();

    CUICommandBaseHandler* MakeCommandHandler(int code, int fd) override;
    CUICommandBaseHandler* MakeCommandHandlerByAction(const std::string& action, int fd) override;
    bool NeedsPermittedPeer(int code, const std::string& action) override;

private:
    CUICMDHandlerFactory() = default;
    static CUICMDHandlerFactory* m_pSelf;
};

#endif
