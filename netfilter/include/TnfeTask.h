// Thread base of the network filter library: Start runs Svc on a detached
// thread.
#ifndef TNFE_TNFETASK_H
#define TNFE_TNFETASK_H

#include <qg_export.h>

class QG_EXPORT CTask {
public:
    virtual ~CTask() = default;
    // 0 when the thread started, else the thread-creation error.
    virtual int Start();
    virtual int Svc() = 0;

protected:
    static void* _Svc_(void* self);
};

#endif
