# SPDX-License-Identifier: Apache-2.0
"""The shipped Prometheus files pass promtool: the rules load, their unit
tests (deploy/prometheus/tallyport-alerts.test.yml) hold, and the scrape
configuration is valid."""

import os
import subprocess
import unittest

import stack

PROMTOOL = "/usr/bin/promtool"
PROMETHEUS_DIR = os.path.join(stack.DEPLOY, "prometheus")


class PromtoolTest(unittest.TestCase):
    def setUp(self):
        stack.require_program(PROMTOOL, "prometheus")

    def test_shipped_files(self):
        for args in (["check", "rules", "tallyport-alerts.yml"],
                     ["test", "rules", "tallyport-alerts.test.yml"],
                     ["check", "config", "prometheus.yml"]):
            with self.subTest(" ".join(args)):
                run = subprocess.run([PROMTOOL] + args, cwd=PROMETHEUS_DIR, capture_output=True,
                                     text=True, timeout=60)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main()
