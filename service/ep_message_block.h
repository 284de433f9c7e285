// A small bounded queue of packet buffers, and a copied byte block.
#ifndef EP_MESSAGE_BLOCK_H
#define EP_MESSAGE_BLOCK_H

#include "ep_locks.h"
#include "qg_secbuf.h"

#include <cstddef>
#include <queue>

class EP_Message_Block {
public:
    EP_Message_Block();
    ~EP_Message_Block();
    EP_Message_Block(const EP_Message_Block&) = delete;
    EP_Message_Block& operator=(const EP_Message_Block&) = delete;

    // Appends without a bound check: callers ask Fulled() first.
    int PushBuf(_QGSecBuf* b);
    bool Fulled();
    bool Empty();
    int Front(_QGSecBuf** out);
    int Pop();
    int PopBuf(_QGSecBuf** out);
    int FreeBuf(_QGSecBuf* b);
    int Clean();

private:
    std::queue<_QGSecBuf*> m_BufQueue;
    qg_criticalsection m_BufQueueMutex;
    size_t mBufCacheMaxSize;
};

class EP_Data_Block {
public:
    EP_Data_Block(const char* data, int size);
    ~EP_Data_Block();
    EP_Data_Block(const EP_Data_Block&) = delete;
    EP_Data_Block& operator=(const EP_Data_Block&) = delete;

    char* buf;
    int buflen;
};

#endif
