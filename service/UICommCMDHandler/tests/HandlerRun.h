// Test helper: one request through a handler made by the factory, on one
// end of a socket pair, and the reply read from the other.
#ifndef UICMD_TESTS_HANDLERRUN_H
#define UICMD_TESTS_HANDLERRUN_H

#include "ReplyReader.h"
#include "UICMDHandlerFactory.h"
#include "UICommandBaseHandler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace uicmdtest {

struct Answer {
    int rc = 0;
    bool replied = false;
    Frame frame;
};

// code 99 with an action makes the action's handler; a null body sends none.
inline Answer Ask(int code, const std::string& action, const char* body, int waitMs = 2000)
{
    Answer a;
    int fd[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fd));
    CUICMDHandlerFactory* f = CUICMDHandlerFactory::Instance();
    std::unique_ptr<CUICommandBaseHandler> h(code == 99 ? f->MakeCommandHandlerByAction(action, fd[0])
                                                        : f->MakeCommandHandler(code, fd[0]));
    EXPECT_TRUE(h != nullptr) << code << " " << action;
    if (h) {
        std::string text = body != nullptr ? body : "";
        a.rc = h->DealUIRequest(body != nullptr ? reinterpret_cast<const unsigned char*>(text.data()) : nullptr,
                                static_cast<int>(text.size()));
        std::string wire = Drain(fd[1], waitMs);
        a.replied = !wire.empty();
        if (a.replied) {
            EXPECT_TRUE(Parse(wire, &a.frame)) << code << " " << action;
        }
    }
    close(fd[0]);
    close(fd[1]);
    return a;
}

}  // namespace uicmdtest

#endif
