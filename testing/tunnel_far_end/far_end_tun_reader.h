/* Packets from the far end's TUN device, made with TCP offloads: the kernel
 * hands over whole sends of up to 64 KiB (TSO) with their checksums left
 * for the device, so that a bulk sender behind the device is not slowed by
 * cutting its stream in software. The reader cuts each such frame into the
 * packets the kernel would have sent itself, with the same cutter our own
 * device layer uses. */
#ifndef TUNNEL_FAR_END_TUN_READER_H
#define TUNNEL_FAR_END_TUN_READER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct tun_reader;

/* The offloads asked of the device (its TUNSETOFFLOAD flags). */
unsigned far_end_tun_offloads(void);

struct tun_reader* tun_reader_new(void);
void tun_reader_free(struct tun_reader* r);
/* The next packet into out, at most size bytes, from the frame read before
 * or from a new read of the non-blocking device: its length; 0 when nothing
 * waits; -1 when the device failed. A frame the cutter refuses, and a
 * packet larger than size, are dropped, as a device drops what it cannot
 * send. */
int tun_reader_next(struct tun_reader* r, int tun, uint8_t* out, size_t size);
/* Packets of the last frame read not yet taken: the device's descriptor
 * shows no event for them. */
int tun_reader_held(const struct tun_reader* r);

#ifdef __cplusplus
}
#endif

#endif
