// Base of the per-connection proxy workers: one object per accepted client,
// run once by a set-up thread and deleted by it.
#ifndef APPPROXY_LOCALPROXY_H
#define APPPROXY_LOCALPROXY_H

class CLocalProxy {
public:
    virtual int DoProxy() = 0;
    virtual ~CLocalProxy() {}
};

#endif
