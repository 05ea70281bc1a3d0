#!/usr/bin/env python3
"""Makes a throw-away certificate authority and a server certificate for the demo hosts.

    python3 demo/make_test_ca.py FOLDER

writes into FOLDER: ca.pem (the authority's certificate, to add to a trust store),
server.pem and server.key (for console.vantel.test and other.vantel.test). Keys never
leave FOLDER; the authority's key is deleted once the server certificate is signed, so
nothing else can ever be signed by it.
"""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

HOSTS = ("console.vantel.test", "other.vantel.test")
DAYS = "30"

_CA_CONFIG = """\
[req]
distinguished_name = name
x509_extensions = ca
[name]
[ca]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
"""

_SERVER_EXTENSIONS = """\
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
subjectAltName = {names}
"""


def _openssl(*args: str, cwd: Path) -> None:
    result = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"openssl {args[0]} failed: {result.stderr.strip()}")


def make_test_ca(folder: os.PathLike | str, hosts: tuple[str, ...] = HOSTS) -> dict[str, Path]:
    """Writes ca.pem, server.pem and server.key into folder and returns their paths."""
    out = Path(folder)
    out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=out) as scratch:
        work = Path(scratch)
        (work / "ca.cnf").write_text(_CA_CONFIG)
        names = ", ".join(f"DNS:{h}" for h in hosts)
        (work / "server.ext").write_text(_SERVER_EXTENSIONS.format(names=names))
        old_umask = os.umask(0o077)
        try:
            _openssl("req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", DAYS,
                     "-subj", "/CN=Vantel Test CA", "-config", "ca.cnf", cwd=work)
            _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                     "-keyout", "server.key", "-out", "server.csr", "-subj", f"/CN={hosts[0]}",
                     "-config", "ca.cnf", cwd=work)
            _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                     "-CAcreateserial", "-out", "server.pem", "-days", DAYS,
                     "-extfile", "server.ext", cwd=work)
        finally:
            os.umask(old_umask)
        for name in ("ca.pem", "server.pem"):
            os.chmod(work / name, 0o644)
        for name in ("ca.pem", "server.pem", "server.key"):
            os.replace(work / name, out / name)
    return {"ca": out / "ca.pem", "cert": out / "server.pem", "key": out / "server.key"}


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_test_ca.py FOLDER")
    try:
        make_test_ca(sys.argv[1])
    except (OSError, RuntimeError) as error:
        sys.exit(f"make_test_ca: {error}")
