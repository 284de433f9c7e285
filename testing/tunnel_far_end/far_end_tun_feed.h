/* The far end's TUN device read by a thread of its own: it cuts the
 * device's frames into packets and frames them, up to a record's worth to a
 * batch, while the session's thread encrypts and sends the batch before.
 * A gateway does that work beside its TLS records, not between them; done
 * on the session's one thread it made the far end, not the client, what
 * limited a download through the tunnel. */
#ifndef TUNNEL_FAR_END_TUN_FEED_H
#define TUNNEL_FAR_END_TUN_FEED_H

#include <stddef.h>
#include <stdint.h>

struct tun_feed;

/* A feed of the descriptor's packets, its thread started; NULL on failure. */
struct tun_feed* tun_feed_start(int tun);
/* A descriptor that polls readable while a batch waits. */
int tun_feed_fd(const struct tun_feed* f);
/* The oldest waiting batch of framed packets (2-byte little-endian length,
 * then the packet), or NULL when none waits; *len its bytes. It stays the
 * caller's until tun_feed_done. */
const uint8_t* tun_feed_next(struct tun_feed* f, size_t* len);
void tun_feed_done(struct tun_feed* f);
/* Whether the device failed: the feed has stopped reading. */
int tun_feed_failed(struct tun_feed* f);
/* Ends the thread and frees the feed (waiting batches are dropped). */
void tun_feed_stop(struct tun_feed* f);

#endif
