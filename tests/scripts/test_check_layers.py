"""scripts/check-layers on a small tree of its own: one file per case includes a header, and the
gate must pass the includes the map of docs/ARCHITECTURE.md allows and name the file of each it
forbids."""
import os
import shutil
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "check-layers")

# (the including file, the include, allowed)
CASES = [
    ("src/common/files.cpp", "log.h", True),
    ("src/common/files.cpp", "actions/power.h", False),
    ("src/agent/service/startup.cpp", "commands/dispatcher.h", True),
    ("src/agent/commands/dispatcher.cpp", "tools/chat.h", True),
    ("src/agent/commands/dispatcher.cpp", "service/startup.h", False),
    ("src/agent/session/registration.cpp", "tools/monitoring.h", True),
    ("src/agent/session/registration.cpp", "commands/dispatcher.h", False),
    ("src/agent/tools/chat.cpp", "actions/process_list.h", True),
    ("src/agent/tools/remote_access.cpp", "inventory/system/system.h", True),
    ("src/agent/tools/chat.cpp", "session/registration.h", False),
    ("src/agent/actions/power.cpp", "actions/list_rows.h", True),
    ("src/agent/actions/power.cpp", "tools/chat.h", False),
    ("src/agent/actions/power.cpp", "inventory/run_tool.h", False),
    ("src/agent/inventory/cycle.cpp", "actions/process_list.h", False),
    ("src/agent/inventory/cycle.cpp", "tools/child_set.h", False),
    ("src/agent/inventory/system/system.cpp", "assets/icon_assets.h", False),
    ("src/agent/assets/icon_assets.cpp", "inventory/cycle.h", False),
    ("tools/devservice/web_routes.cpp", "web_api.h", True),
    ("tools/devservice/web_routes.cpp", "exchange.h", True),
    ("tools/devservice/web_routes.cpp", "log.h", False),
    ("tools/devservice/web_routes.cpp", "build_config.h", False),
    ("tools/devservice/web_routes.cpp", "tools/chat.h", False),
]

# The common headers the devservice rule reads from the tree.
COMMON = ["src/common/log.h", "src/common/files.h", "src/common/web_api.h",
          "src/common/build_config.h.in"]


class CheckLayers(unittest.TestCase):
    def run_gate(self, files):
        tree = tempfile.mkdtemp(prefix="check-layers-")
        self.addCleanup(shutil.rmtree, tree)
        os.makedirs(os.path.join(tree, "scripts"))
        shutil.copy(SCRIPT, os.path.join(tree, "scripts", "check-layers"))
        for name, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
            with open(os.path.join(tree, name), "w") as f:
                f.write(text)
        return subprocess.run([os.path.join(tree, "scripts", "check-layers")],
                              capture_output=True, text=True, timeout=30)

    def test_each_include_alone(self):
        for source, include, allowed in CASES:
            with self.subTest(source=source, include=include):
                files = {name: "" for name in COMMON}
                files[source] = f'#include "{include}"\n'
                r = self.run_gate(files)
                self.assertEqual(r.returncode, 0 if allowed else 1, r.stdout)
                self.assertEqual(source in r.stdout, not allowed, r.stdout)

    def test_every_breach_is_named(self):
        files = {name: "" for name in COMMON}
        files["src/agent/actions/power.cpp"] = '#include "tools/chat.h"\n'
        files["src/agent/inventory/cycle.cpp"] = '#include "actions/power.h"\n'
        r = self.run_gate(files)
        self.assertEqual(r.returncode, 1)
        self.assertIn("src/agent/actions/power.cpp:1:", r.stdout)
        self.assertIn("src/agent/inventory/cycle.cpp:1:", r.stdout)


if __name__ == "__main__":
    unittest.main()
