"""The layer check run by the build: the tree passes, and an include from a lower layer into a
higher one fails with a line that names the file, the include and both layers."""

import importlib.util
import pathlib
import shutil
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SPEC = importlib.util.spec_from_file_location("check_layers", ROOT / "scripts" / "check-layers.py")
check_layers = importlib.util.module_from_spec(SPEC)
SPEC.loader.exec_module(check_layers)


class LayerCheck(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.src = pathlib.Path(self.folder.name) / "src"
        shutil.copytree(ROOT / "src", self.src)

    def tearDown(self):
        self.folder.cleanup()

    def add_include(self, file, line):
        """Puts `line` first in `file`; returns a function that takes it out again."""
        path = self.src / file
        original = path.read_text()
        path.write_text(line + "\n" + original)
        return lambda: path.write_text(original)

    def test_tree_passes(self):
        self.assertEqual(check_layers.check(self.src), [])

    def test_upward_includes_fail(self):
        cases = [
            ("rules/links.cpp", '#include "app/app.hpp"', "rules must not include app/app.hpp (core)"),
            ("rules/links.cpp", "#include <app/app.hpp>", "rules must not include app/app.hpp (core)"),
            ("rules/links.cpp", '#include "../app/app.hpp"', "rules must not include ../app/app.hpp (core)"),
            ("base/text.cpp", '#include "rules/config.hpp"', "base must not include rules/config.hpp (rules)"),
            ("settings/settings_file.cpp", '#include "platform/process.hpp"',
             "settings must not include platform/process.hpp (platform interfaces)"),
            ("platform/net.hpp", '#include "app/app.hpp"',
             "platform interfaces must not include app/app.hpp (core)"),
            ("app/app.cpp", '#include "platform/gtk/glib/main_queue.hpp"',
             "core must not include platform/gtk/glib/main_queue.hpp (gtk glib)"),
            ("platform/posix/posix_processes.cpp", '#include "platform/gtk/glib/main_queue.hpp"',
             "posix backend must not include platform/gtk/glib/main_queue.hpp (gtk glib)"),
            ("platform/gtk/web/web_engine.cpp", '#include "app/app.hpp"',
             "gtk web must not include app/app.hpp (core)"),
            ("platform/posix/posix_processes.cpp", '#include "helper/output_reader.hpp"',
             "posix backend must not include helper/output_reader.hpp (core)"),
            ("platform/gtk/net/http_task.cpp", '#include "platform/gtk/shell/application.hpp"',
             "gtk net must not include platform/gtk/shell/application.hpp (gtk shell)"),
            ("platform/gtk/relay/relay_thread.cpp", '#include "platform/gtk/web/web_engine.hpp"',
             "gtk relay must not include platform/gtk/web/web_engine.hpp (gtk web)"),
            ("platform/gtk/webext/extension.cpp", '#include "platform/gtk/net/session_core.hpp"',
             "gtk webext must not include platform/gtk/net/session_core.hpp (gtk net)"),
        ]
        for file, line, expected in cases:
            with self.subTest(file=file, line=line):
                undo = self.add_include(file, line)
                problems = check_layers.check(self.src)
                undo()
                self.assertEqual(len(problems), 1, problems)
                self.assertTrue(problems[0].startswith(f"{file}:1: {expected}"), problems[0])

    def test_downward_and_same_layer_includes_pass(self):
        self.add_include("app/app.cpp", '#include "rules/links.hpp"')
        self.add_include("rules/links.cpp", '#include "rules/config.hpp"')
        self.add_include("platform/gtk/desktop/bundle.cpp", '#include "platform/posix/posix_processes.hpp"')
        self.add_include("platform/gtk/webext/extension.cpp", '#include "webext/messages.hpp"')
        self.assertEqual(check_layers.check(self.src), [])

    def test_file_outside_every_layer_fails(self):
        (self.src / "extra").mkdir()
        for file in ["extra/thing.cpp", "platform/gtk/loose.cpp"]:
            with self.subTest(file=file):
                (self.src / file).write_text("")
                problems = check_layers.check(self.src)
                (self.src / file).unlink()
                self.assertEqual(len(problems), 1, problems)
                self.assertTrue(problems[0].startswith(f"{file}: in no layer"), problems[0])


if __name__ == "__main__":
    unittest.main()
