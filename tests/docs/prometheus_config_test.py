#!/usr/bin/env python3
"""The Prometheus configuration of docs/many-instances.md (the yaml block after the
"promtool: prometheus.yml" marker) passes `promtool check config`. Exits 77 (skipped) where
promtool is not installed (KAVREL_SETUP_EXTRA=prometheus scripts/setup installs it)."""

import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

page = pathlib.Path(sys.argv[1])
text = page.read_text(encoding="utf-8")
match = re.search(r"<!-- promtool: prometheus\.yml -->\s*```yaml\n(.*?)^```", text, re.S | re.M)
if match is None:
    print(f"{page}: no yaml block after the promtool marker")
    sys.exit(1)
promtool = shutil.which("promtool")
if promtool is None:
    print("skipped: promtool is not installed")
    sys.exit(77)
with tempfile.TemporaryDirectory() as folder:
    config = pathlib.Path(folder) / "prometheus.yml"
    config.write_text(match.group(1), encoding="utf-8")
    checked = subprocess.run([promtool, "check", "config", str(config)], capture_output=True,
                             text=True, timeout=60)
    print(checked.stdout + checked.stderr)
    sys.exit(0 if checked.returncode == 0 else 1)
