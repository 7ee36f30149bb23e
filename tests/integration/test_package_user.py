# SPDX-License-Identifier: Apache-2.0
"""The package's postinst makes the system user the plugin runs as: run for
real in a throwaway root (an overlay of the root file system kept in
memory, in a private mount namespace), so the host's users never change."""

import os
import shutil
import tempfile
import unittest

from test_packaging import build_deb, in_throwaway_root, run


class PackageUserTest(unittest.TestCase):
    def test_postinst_makes_the_system_user_once(self):
        out = tempfile.mkdtemp(prefix="tallyport-user-")
        self.addCleanup(shutil.rmtree, out, ignore_errors=True)
        control = os.path.join(out, "control")
        run(["dpkg-deb", "-e", build_deb(out), control])
        # Configured twice, as at an upgrade: the second run finds the user.
        done = in_throwaway_root(tempfile.mkdtemp(dir=out),
                                 [(os.path.join(control, "postinst"), "postinst")], """
            userdel _tallyport >/dev/null 2>&1 || true
            groupdel _tallyport >/dev/null 2>&1 || true
            /tmp/postinst configure
            /tmp/postinst configure ""
            getent passwd _tallyport | cut -d: -f6,7
            id -Gn _tallyport
        """, timeout=120)
        self.assertEqual(0, done.returncode, done.stdout + done.stderr)
        self.assertEqual(["/nonexistent:/usr/sbin/nologin", "_tallyport"],
                         done.stdout.splitlines())


if __name__ == "__main__":
    unittest.main()
