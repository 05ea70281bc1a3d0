"""The relay is a WebSocket as far as a page or a library can tell: two widely used browser
client libraries, unchanged, and a page that looks at every part of a WebSocket, each run
through the relay and then, as the control, on the engine's own WebSocket, against a node
helper built on the server libraries that match them (tests/e2e/wslib)."""

import os
import shutil
import unittest
from pathlib import Path

import harness

WSLIB = Path(os.environ.get("VANTEL_WSLIB", "/nonexistent"))  # where install.sh put the libraries
HELPER = harness.REPO / "tests/e2e/wslib/helper.mjs"

# Started by the application as its helper: hands over to node, port line and all.
SHIM = """import os
import sys
os.execvp("node", ["node", {helper!r}, "--cert", {cert!r}, "--key", {key!r}] + sys.argv[1:])
"""


class RelayLibrariesTest(harness.TestCase):
    def environment(self):
        if not (WSLIB / "node_modules/ws").is_dir():
            self.fail(f"the helper's libraries are not installed in {WSLIB} (tests/e2e/wslib/install.sh)")
        env = super().environment(info={"VantelDoor": harness.DOOR})
        folder = env.root / "wslib"
        folder.mkdir()
        shutil.copy(HELPER, folder / HELPER.name)
        # ES modules resolve their imports beside the script.
        (folder / "node_modules").symlink_to(WSLIB / "node_modules")
        certs = harness.sandbox_folder()
        (env.bundle / "Contents/Resources/helper/vantel_helper.py").write_text(SHIM.format(
            helper=str(folder / HELPER.name), cert=str(certs / "server.pem"), key=str(certs / "server.key")))
        return env

    def run_page(self, name):
        env = self.environment()
        app = env.launch([f"hxvantel://open?path=/app/test-lib/{name}"])
        self.addCleanup(app._stop)
        return env.wait_for_report(f"ws-{name}", timeout=120), app

    def test_two_client_libraries_work_through_the_relay_as_on_the_engines_own_websocket(self):
        report, _ = self.run_page("libraries")
        relay, control = report["relay"], report["control"]
        # The library that reconnects by itself: the helper closes its first connection.
        self.assertEqual(control["reconnecting"]["events"], [
            "open 1 1", "close 4000 again true", "open 2 1", "message ping 2", "close 1000 done true"])
        # The library that negotiates a subprotocol, which its server insists on.
        self.assertEqual(control["graphql"], {
            "protocol": "graphql-transport-ws", "hello": [{"data": {"hello": "world"}}],
            "counts": [{"data": {"count": n}} for n in (1, 2, 3)]})
        for library in ("reconnecting", "graphql"):
            with self.subTest(library):
                self.assertEqual(relay[library], control[library])

    def test_a_page_tells_the_relay_from_its_own_websocket_by_nothing(self):
        report, app = self.run_page("semantics")
        relay, control = report["relay"], report["control"]
        expected = {
            "binary": {"firstType": "blob", "results": {
                "arrayBuffer": True, "large": True, "dataView": True, "blob": True, "asBlob": True,
                "loneSurrogate": "a\ufffdb"}},
            "helperCloses": {"seen": ["open", "close 4321 bye true"], "readyState": 3},
            "pageCloses": {"during": {"seen": ["open"], "readyState": 2},
                           "seen": ["open", "close 4000 done true"],
                           "thrown": ["InvalidAccessError", "SyntaxError"], "readyState": 3},
            "refused": {"seen": ["error", "close 1006  false"], "protocol": ""},
            "dropped": {"seen": ["open", "error", "close 1006  false"]},
            "buffered": {"counted": True, "echoed": True, "afterEcho": 0},
            "protocol": {"before": {"readyState": 0, "protocol": "", "buffered": 0}, "protocol": "chat",
                         "answer": "chat", "looks": {"instance": True, "constants": [0, 1, 2, 3, 2],
                                                     "extensions": "", "url": True}},
        }
        # A connection that drops without a close frame: the relay tells the page of an error
        # before the close 1006, as for every abnormal end; the engine's own WebSocket gives only
        # the close there.
        differences = {"dropped": {"seen": ["open", "close 1006  false"]}}
        for name, wanted in expected.items():
            with self.subTest(name):
                self.assertEqual(relay[name], wanted)
                self.assertEqual(control[name], differences.get(name, wanted),
                                 "the control: the engine's own WebSocket")
        self.assertTrue(any(line.startswith("relay: connection ") and "ended (" in line for line in app.lines()))


if __name__ == "__main__":
    unittest.main()
