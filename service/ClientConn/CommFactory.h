// Makes the gateway channel of a communication type.
#ifndef CLIENTCONN_COMMFACTORY_H
#define CLIENTCONN_COMMFACTORY_H

class CChannelBase;
class IAuthServer;

class CCommFactory {
public:
    enum { COMM_TYPE_DIRECT_COMM = 0, COMM_TYPE_SIMPLE_COMM = 1, COMM_TYPE_TLS_COMM = 2 };

    static CCommFactory* Instance();
    // The channel of the configured type nCommType; null for a negative type.
    CChannelBase* Create(IAuthServer* server);
    CChannelBase* CreateByType(int nCommType, IAuthServer* server);
    CChannelBase* DoCreate(int nCommType, IAuthServer* server);

private:
    template <class T>
    friend T* LazyInstance();
    CCommFactory() = default;
};

#endif
