#!/usr/bin/env python3
"""Publishes an update for the demo console: an update list and a generated installer package.

    python3 demo/updates.py DIR [--version 9.0.0] [--size BYTES | --large] [--os linux|mac]
                                [--wrong-digest] [--missing-package]

Writes DIR/apps.json (what console_server.py --downloads DIR serves at /downloads/apps)
and DIR/HX-Vantel-<version with hyphens>.deb (.pkg for --os mac), a package of random bytes
(a few KiB unless told otherwise). --wrong-digest lists a digest that is not the package's;
--missing-package lists the package but does not write it, so its download gets a 404;
--large writes a package larger than 64 MiB. Prints the list as it was written.

With --deb-from BUNDLE it publishes instead a real Debian package of that bundle (an
"HX Vantel.app" folder) with its version raised to --version, the package the Linux build
hands to the system's installer.

Tests import publish() and publish_deb() to do the same.
"""

from __future__ import annotations

import argparse
import enum
import hashlib
import json
import os
import plistlib
import re
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

LIST_NAME = "apps.json"
LIST_PATH = "/downloads/apps"
# The package name of each system's entries in the list.
PACKAGE_WORDS = {"mac": re.compile(r"^HX-Vantel-[A-Za-z0-9-]{1,40}\.pkg$"),
                 "linux": re.compile(r"^HX-Vantel-[A-Za-z0-9-]{1,40}\.deb$")}
SUFFIXES = {"mac": ".pkg", "linux": ".deb"}
REDIRECT_NAME = "apps.redirect"
VERSION_WORDS = re.compile(r"^[0-9]+(\.[0-9]+)*$")
DEFAULT_VERSION = "9.0.0"
DEFAULT_SIZE = 4 * 1024
LARGE_SIZE = 80 * 1024 * 1024
_CHUNK = 1 << 20


class Digest(enum.Enum):
    RIGHT = "right"
    WRONG = "wrong"


class Package(enum.Enum):
    WRITTEN = "written"
    MISSING = "missing"


@dataclass(frozen=True)
class Published:
    """What publish() wrote: the package's name, file, size and real digest, and the list."""
    name: str
    os: str
    version: str
    path: Path
    size: int
    sha256: str
    listed_sha256: str
    list_file: Path
    # The Debian architecture the list says the package is for; None lists no "arch".
    arch: str | None = None

    @property
    def url(self) -> str:
        return f"{LIST_PATH}/{self.name}"


def package_name(version: str, os_name: str = "linux") -> str:
    """The package file name for a version: its full stops become hyphens."""
    name = f"HX-Vantel-{version.replace('.', '-')}{SUFFIXES[os_name]}"
    if not PACKAGE_WORDS[os_name].match(name):
        raise ValueError(f"no package name can be made from the version {version!r}")
    return name


def _write_random(path: Path, size: int) -> str:
    """Writes size random bytes to path in blocks; returns their SHA-256 digest."""
    digest = hashlib.sha256()
    with open(path, "wb") as out:
        left = size
        while left > 0:
            block = os.urandom(min(left, _CHUNK))
            digest.update(block)
            out.write(block)
            left -= len(block)
    return digest.hexdigest()


def _replace(path: Path, text: str) -> None:
    """Writes path whole through a temporary file, so the server never serves half a list."""
    temporary = path.with_name(f".{path.name}.tmp")
    temporary.write_text(text, encoding="utf-8")
    os.replace(temporary, path)


def publish(folder: os.PathLike | str, version: str = DEFAULT_VERSION, size: int = DEFAULT_SIZE,
            digest: Digest = Digest.RIGHT, package: Package = Package.WRITTEN,
            list_file: bool = True, os_name: str = "linux") -> Published:
    """Writes a package of size random bytes and the update list naming it into folder.

    digest=Digest.WRONG lists a well-formed digest of other bytes; package=Package.MISSING
    writes no package file (its download is answered with 404); list_file=False writes the
    package only, so the list can be published later with publish_list()."""
    if not VERSION_WORDS.match(version):
        raise ValueError(f"a version is digits and full stops, not {version!r}")
    if size < 0:
        raise ValueError("a package size cannot be negative")
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    name = package_name(version, os_name)
    path = folder / name
    if package is Package.WRITTEN:
        real = _write_random(path, size)
    else:
        path.unlink(missing_ok=True)
        real = hashlib.sha256(b"").hexdigest()
    listed = real if digest is Digest.RIGHT else hashlib.sha256(real.encode()).hexdigest()
    published = Published(name=name, os=os_name, version=version, path=path, size=size if package is Package.WRITTEN else 0,
                          sha256=real, listed_sha256=listed, list_file=folder / LIST_NAME)
    if list_file:
        publish_list(published)
    return published


def update_list(*published: Published) -> dict:
    """The update list offering the published packages, in that order."""
    return {"packages": [{"os": each.os, "name": each.name, "version": each.version,
                          "sha256": each.listed_sha256, "url": each.url,
                          **({"arch": each.arch} if each.arch else {})} for each in published]}


def publish_list(*published: Published) -> None:
    """Writes (or replaces) the update list for packages written by publish() into one folder."""
    _replace(published[0].list_file, json.dumps(update_list(*published), indent=2) + "\n")


def publish_deb(folder: os.PathLike | str, bundle: os.PathLike | str, version: str = DEFAULT_VERSION,
                list_file: bool = True) -> Published:
    """Writes a Debian package of bundle, claiming version, and the update list naming it.

    The package holds the bundle under /usr/lib/hx-vantel and /usr/bin/hx-vantel pointing at its
    executable; the bundle's Info.plist says version, so the installed application is newer."""
    if not VERSION_WORDS.match(version):
        raise ValueError(f"a version is digits and full stops, not {version!r}")
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    bundle = Path(bundle)
    name = package_name(version, "linux")
    path = folder / name
    with tempfile.TemporaryDirectory(prefix="vantel-deb-") as work:
        root = Path(work) / "root"
        lib = root / "usr/lib/hx-vantel"
        lib.mkdir(parents=True)
        shutil.copytree(bundle, lib / bundle.name, symlinks=True)
        info_path = lib / bundle.name / "Contents/Info.plist"
        with open(info_path, "rb") as source:
            info = plistlib.load(source)
        info["CFBundleShortVersionString"] = version
        with open(info_path, "wb") as out:
            plistlib.dump(info, out)
        (root / "usr/bin").mkdir(parents=True)
        (root / "usr/bin/hx-vantel").symlink_to(f"../lib/hx-vantel/{bundle.name}/Contents/MacOS/hx-vantel")
        (root / "DEBIAN").mkdir()
        architecture = subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True,
                                      text=True).stdout.strip()
        (root / "DEBIAN/control").write_text(
            "Package: hx-vantel\n"
            f"Version: {version}\n"
            f"Architecture: {architecture}\n"
            "Maintainer: HX Vantel demo <demo@vantel.test>\n"
            "Description: HX Vantel (demo update)\n"
            " The demo console's update, built from the tree.\n")
        subprocess.run(["dpkg-deb", "--root-owner-group", "-Zgzip", "-z1", "--build", str(root), str(path)],
                       check=True, capture_output=True)
    real = hashlib.sha256(path.read_bytes()).hexdigest()
    published = Published(name=name, os="linux", version=version, path=path, size=path.stat().st_size,
                          sha256=real, listed_sha256=real, list_file=folder / LIST_NAME)
    if list_file:
        publish_list(published)
    return published


def publish_file(folder: os.PathLike | str, package: os.PathLike | str) -> Published:
    """Publishes a Debian package file exactly as it is, under its own name, with the update list
    naming it at the version its control file gives."""
    package = Path(package)
    if not PACKAGE_WORDS["linux"].match(package.name):
        raise ValueError(f"{package.name} is not a name the update list takes")
    version = subprocess.run(["dpkg-deb", "-f", str(package), "Version"], check=True, capture_output=True,
                             text=True).stdout.strip()
    if not VERSION_WORDS.match(version):
        raise ValueError(f"the package's version {version!r} is not digits and full stops")
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / package.name
    shutil.copyfile(package, path)
    real = hashlib.sha256(path.read_bytes()).hexdigest()
    published = Published(name=package.name, os="linux", version=version, path=path, size=path.stat().st_size,
                          sha256=real, listed_sha256=real, list_file=folder / LIST_NAME)
    publish_list(published)
    return published


def publish_redirect(folder: os.PathLike | str, location: str) -> None:
    """Makes the console answer the update list with a redirect to location."""
    _replace(Path(folder) / REDIRECT_NAME, location + "\n")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", type=Path, help="the folder console_server.py --downloads serves")
    parser.add_argument("--version", default=DEFAULT_VERSION, help=f"offered version (default {DEFAULT_VERSION})")
    sizes = parser.add_mutually_exclusive_group()
    sizes.add_argument("--size", type=int, default=DEFAULT_SIZE, help="package size in bytes")
    sizes.add_argument("--large", action="store_true", help=f"a package of {LARGE_SIZE >> 20} MiB")
    parser.add_argument("--os", choices=sorted(SUFFIXES), default="linux", help="the system the package is for")
    parser.add_argument("--deb-from", type=Path, metavar="BUNDLE",
                        help="publish a real Debian package of this bundle")
    parser.add_argument("--wrong-digest", action="store_true", help="list a digest the package does not have")
    parser.add_argument("--missing-package", action="store_true", help="list the package but do not write it")
    options = parser.parse_args()
    try:
        if options.deb_from:
            published = publish_deb(options.folder, options.deb_from, version=options.version)
            print(published.list_file.read_text(encoding="utf-8"), end="")
            return 0
        published = publish(options.folder, version=options.version,
                            size=LARGE_SIZE if options.large else options.size,
                            digest=Digest.WRONG if options.wrong_digest else Digest.RIGHT,
                            package=Package.MISSING if options.missing_package else Package.WRITTEN,
                            os_name=options.os)
    except (ValueError, OSError, subprocess.CalledProcessError) as error:
        print(f"updates: {error}", file=sys.stderr)
        return 1
    print(published.list_file.read_text(encoding="utf-8"), end="")
    return 0


if __name__ == "__main__":
    sys.exit(main())
