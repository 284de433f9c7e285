"""Command line: send one request, or print notifications as they come."""

import argparse
import sys

from . import Closed, Pending, PushListener, Reply, request


def main(argv=None):
    p = argparse.ArgumentParser(prog="cmdclient")
    sub = p.add_subparsers(dest="what", required=True)
    r = sub.add_parser("request", help="send one request and print its outcome")
    r.add_argument("--port", type=int, default=10318)
    r.add_argument("--code", type=int, required=True)
    body = r.add_mutually_exclusive_group()
    body.add_argument("--json", help="JSON body text")
    body.add_argument("--xml", help="XML body text")
    body.add_argument("--text", help="plain text body")
    r.add_argument("--version-order", choices=("big", "little"), default="big")
    r.add_argument("--timeout", type=float, default=5.0)
    ls = sub.add_parser("listen", help="print notifications")
    ls.add_argument("--port", type=int, default=10315)
    ls.add_argument("--count", type=int, default=1)
    ls.add_argument("--timeout", type=float, default=10.0)
    a = p.parse_args(argv)
    if a.what == "request":
        text = a.json or a.xml or a.text or ""
        out = request(a.code, text.encode("utf-8"), port=a.port, timeout=a.timeout,
                      version_order=a.version_order)
        if isinstance(out, Reply):
            print("reply code=%d status=%d length=%d" % (out.code, out.status, len(out.body)))
            if out.body:
                print(out.body.decode("utf-8", "replace"))
            return 0
        if isinstance(out, Pending):
            out.close()
            print("no reply within %.1f s" % a.timeout)
            return 2
        print("closed without reply")
        return 1
    listener = PushListener(a.port)
    for _ in range(a.count):
        push = listener.next(a.timeout)
        if push is None:
            print("no notification within %.1f s" % a.timeout)
            return 2
        print("push code=%s version=%s length=%s from %s:%d" % (push.code, push.version, push.length,
                                                                 push.sender[0], push.sender[1]))
        print(push.payload.decode("utf-8", "replace"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
