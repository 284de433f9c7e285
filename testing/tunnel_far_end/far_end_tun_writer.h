/* Packets for the far end's TUN device, written by a thread of their own:
 * the kernel's receive work that each write does (a TCP receiver's checksum,
 * acknowledgement and wake-up) then runs beside the decryption of the next
 * records instead of after it. Consecutive segments of one TCP send are
 * handed over in one write, as a NIC's receive offload joins them. */
#ifndef TUNNEL_FAR_END_TUN_WRITER_H
#define TUNNEL_FAR_END_TUN_WRITER_H

#include <stddef.h>
#include <stdint.h>

struct tun_writer;

/* The device is made with IFF_VNET_HDR: every packet read or written starts
 * with a virtio_net_hdr of this many bytes. */
#define FAR_END_VNET_HDR 10

/* How the writer joins TCP segments (open to tests). */
size_t far_end_tcp_headers(const uint8_t* p, size_t len);
int far_end_tcp_continues(const uint8_t* a, size_t alen, const uint8_t* b, size_t blen, size_t mss);
size_t far_end_run_head(uint8_t* head, const uint8_t* first, size_t headers, size_t total, size_t mss,
                        uint8_t last_flags);

/* A writer for the descriptor, its thread started; NULL on failure. */
struct tun_writer* tun_writer_start(int tun);
/* Queues a copy of the packet (at most 1500 bytes); waits for room until
 * deadline_ms (CLOCK_MONOTONIC). 0, or -1 when the writer has failed, the
 * wait timed out or the packet is too long. */
int tun_writer_put(struct tun_writer* w, const uint8_t* packet, size_t len, long long deadline_ms);
/* Writes what is queued, ends the thread and frees the writer. */
void tun_writer_stop(struct tun_writer* w);

#endif
