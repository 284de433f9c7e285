// Outbound tunnel records gathered for one channel, so that packets ready at
// the same time leave in one write: one TLS record instead of one record
// each, or one send call for their ESP packets.
#ifndef IPPROXY_TUNNELRECORDBATCH_H
#define IPPROXY_TUNNELRECORDBATCH_H

#include "ChannelBase.h"
#include "IAuthServer.h"

class CTunnelRecordBatch {
public:
    // The largest plaintext one TLS record carries.
    static const int kCapacity = 16384;

    // True when a record of len bytes for ch may join: the batch is empty or
    // holds records of that channel only, and has room.
    bool Accepts(const CChannelBase* ch, int len) const;
    // Appends the record; false (nothing kept) when it does not fit.
    bool Add(const CChannelBasePTR& ch, IAuthServer* ps, const char* record, int len);
    // Appends every record of other when they may join (same channel, room
    // for all); false (nothing kept) otherwise. other is left as it was.
    bool AddAll(const CTunnelRecordBatch& other);
    bool Empty() const { return m_count == 0; }
    int Count() const { return m_count; }
    int Size() const { return m_len; }
    const char* Data() const { return m_data; }
    const CChannelBasePTR& Channel() const { return m_channel; }
    IAuthServer* Session() const { return m_session.get(); }
    // Forgets the records and lets go of the channel and the session.
    void Clear();

private:
    char m_data[kCapacity];
    int m_len = 0;
    int m_count = 0;
    CChannelBasePTR m_channel;
    CAuthServerRef m_session;
};

#endif
