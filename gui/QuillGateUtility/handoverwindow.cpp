/*
 * Counts datagrams in two stages: pending until a batch is full, then outstanding until the marker
 * queued behind their signals runs on the application object's thread. With limit 4 and batch 2,
 * four handed() calls make open() false until a marker subtracts 2 and writes the eventfd that
 * wakes the poller.
 */
#include "handoverwindow.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include <QCoreApplication>

CHandOverWindow::Shared::~Shared()
{
    if (wakeFd >= 0) {
        close(wakeFd);
    }
}

CHandOverWindow::CHandOverWindow(int limit, int batch)
    : m_limit(limit), m_batch(batch), m_shared(std::make_shared<Shared>())
{
    m_shared->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

bool CHandOverWindow::open() const
{
    return m_shared->outstanding.load() + m_pending < m_limit;
}

void CHandOverWindow::handed()
{
    if (++m_pending >= m_batch) {
        flush();
    }
}

void CHandOverWindow::flush()
{
    QCoreApplication* app = QCoreApplication::instance();
    if (m_pending == 0 || !app) {
        m_pending = 0;  // no GUI thread to wait for
        return;
    }
    const int n = m_pending;
    m_pending = 0;
    m_shared->outstanding += n;
    std::shared_ptr<Shared> shared = m_shared;
    QMetaObject::invokeMethod(
        app,
        [shared, n] {
            // Subtracted before the write, so a receiver woken by it finds the room already made.
            shared->outstanding -= n;
            const uint64_t one = 1;
            if (shared->wakeFd >= 0) {
                (void)!write(shared->wakeFd, &one, sizeof(one));
            }
        },
        Qt::QueuedConnection);
}

int CHandOverWindow::wakeFd() const
{
    return m_shared->wakeFd;
}

void CHandOverWindow::clearWake()
{
    uint64_t count = 0;
    if (m_shared->wakeFd >= 0) {
        (void)!read(m_shared->wakeFd, &count, sizeof(count));
    }
}
