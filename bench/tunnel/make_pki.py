"""Certificates of the tunnel benchmark's far end: a P-256 server pair for
standard TLS and the SM2 signing and encryption pairs for TLCP, made by the
simulated gateway's certificate store. Prints their paths as JSON."""
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "testing", "gateway"))
from gwlib.certs import CertStore, Sm2Store  # noqa: E402

work = tempfile.mkdtemp(prefix="qg-tunnel-bench-")
tls = CertStore(os.path.join(work, "tls"))
cert, key = tls.server()
sm2 = Sm2Store(os.path.join(work, "sm2"), sys.argv[1])
print(json.dumps({"ca": tls.ca_path, "sm2_ca": sm2.ca_path, "cert": cert, "key": key, "sm2_certs": sm2.server_certs, "sm2_keys": sm2.server_keys,
                  "sm2_pass": sm2.PASS}))
