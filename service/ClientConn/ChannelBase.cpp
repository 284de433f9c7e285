/*
 * Keeps the time limit that spans one exchange of a channel. BeginExchange fixes an end time, the
 * waits ask for the remaining time in short slices, and a shared counter lets one call end the
 * running exchanges of all channels.
 */
#include "ChannelBase.h"

#include <time.h>

#include "DomainType.h"

#include <atomic>
#include <cstring>

namespace {

std::atomic<int> s_exchangeLimitMs{30000};
std::atomic<unsigned> s_abortGeneration{0};

long NowMs()
{
    // The monotonic clock keeps deadlines unaffected by changes to the system time.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

}  // namespace

void CChannelBase::SetExchangeLimitMs(int ms) { s_exchangeLimitMs = ms; }
int CChannelBase::ExchangeLimitMs() { return s_exchangeLimitMs; }
void CChannelBase::AbortExchanges() { s_abortGeneration++; }

void CChannelBase::BeginExchange()
{
    // Stored before the end time, so a thread that sees the new deadline does not pair it with an
    // old generation and report an abort.
    m_exchangeGeneration = s_abortGeneration.load();
    m_exchangeEndMs = NowMs() + s_exchangeLimitMs;
}

void CChannelBase::EndExchange() { m_exchangeEndMs = 0; }

int CChannelBase::ExchangeLeftMs() const
{
    const long end = m_exchangeEndMs;
    if (end == 0) return -1;
    if (m_exchangeAborted || m_exchangeGeneration != s_abortGeneration.load()) return 0;
    const long left = end - NowMs();
    return left > 0 ? (int)left : 0;
}

int CChannelBase::ExchangeSliceMs(int sliceMs) const
{
    const int left = ExchangeLeftMs();
    if (left < 0) return sliceMs;
    // Never 0, which a socket takes for "no time-out".
    const int slice = sliceMs > 0 && sliceMs < kExchangeSliceMs ? sliceMs : kExchangeSliceMs;
    // With sliceMs 5000 and 2500 ms left the wait is 1000; with 400 left it is 400, and with none
    // left 1.
    return left < 1 ? 1 : left < slice ? left : slice;
}

int CChannelBase::CopyServerIp(const char* kept, char* out, int outLen)
{
    int len = (int)strlen(kept);
    if (out != nullptr && outLen > len) {
        memcpy(out, kept, len);
        out[len] = '\0';
    }
    return 0;
}

bool CChannelBase::EndsWithItsSetUp(int domainType)
{
    return domainType == CDomainType::DOMAIN_SOCKS_PROXY || domainType == CDomainType::DOMAIN_HTTP_PROXY ||
           domainType == CDomainType::DOMAIN_VNIC_PROXY || domainType == CDomainType::DOMAIN_MULTI_CHANNEL;
}
