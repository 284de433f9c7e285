// The virtual interface over the device library; its one handle is null
// while no device exists.
#ifndef IPPROXY_DESKOPVNIC_H
#define IPPROXY_DESKOPVNIC_H

#include <shared_mutex>

#include "IVnic.h"
#include "VnicLibrary.h"

class CDeskopVnic : public IVnic {
public:
    CDeskopVnic() = default;
    ~CDeskopVnic() override {}

    int Init(VNICINFO* pInfo) override;
    void AddRoute(const char* dst, const char* gw, const char* mask, void* ctx) override;
    int DeleteRoute(void* ctx) override;
    void AddRouteList(std::list<_st_TvnRouteInfo>& list, void* ctx) override;
    int DeleteRouteList(std::list<_st_TvnRouteInfo>& list, void* ctx) override;
    int Read(char* out, size_t maxLen) override;
    int HeldPackets() override;
    int Write(const char* in, size_t inlen) override;
    bool TakesGso() override;
    int WriteGso(const _VNIC_GSO& hdr, const struct iovec* parts, int count) override;
    bool Opened() override;
    int Error() override { return 0; }
    int Close() override;
    int GetTunFd() override;
    int SetBlockFlag(bool b) override;

private:
    void CloseLocked();

    // Reads and writes run on other threads than open and close: a handle
    // is never freed under them.
    std::shared_timed_mutex m_lock;
    HANDLE m_TunDeviceHandle = nullptr;
};

#endif
