// Counts the poll calls of this test program that name one socket, the
// layer's among them (this program's poll comes before the C library's): a
// read of bytes that have already arrived should not wait on its socket.
#ifndef QGTLS_TESTS_POLLCOUNT_H
#define QGTLS_TESTS_POLLCOUNT_H

namespace qgtls_test {

/* From now on, polls of fd are counted (-1: none). */
void CountPollsOf(int fd);
int PollsCounted();

}  // namespace qgtls_test

#endif
