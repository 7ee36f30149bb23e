# SPDX-License-Identifier: Apache-2.0
"""The package's postinst makes the system user the plugin runs as: run for
real in a throwaway root (an overlay of the root file system kept in
memory, in a private mount namespace), so the host's users never change."""

import os
import shutil
import subprocess
import tempfile
import unittest

from test_packaging import BUILD, run


class PackageUserTest(unittest.TestCase):
    def test_postinst_makes_the_system_user_once(self):
        for tool in ("cpack", "dpkg-deb", "unshare", "chroot"):
            if shutil.which(tool) is None:
                self.skipTest("%s is not installed" % tool)
        config = os.path.join(BUILD, "CPackConfig.cmake")
        if not os.path.exists(config):
            self.skipTest("no CPack configuration at %s" % config)
        out = tempfile.mkdtemp(prefix="tallyport-user-")
        self.addCleanup(shutil.rmtree, out, ignore_errors=True)
        run(["cpack", "-G", "DEB", "-B", out, "--config", config])
        deb = [os.path.join(out, n) for n in os.listdir(out) if n.endswith(".deb")][0]
        control = os.path.join(out, "control")
        run(["dpkg-deb", "-e", deb, control])
        work = tempfile.mkdtemp(dir=out)
        # Configured twice, as at an upgrade: the second run finds the user.
        script = r"""
            set -e
            mount -t tmpfs tmpfs "$1" || exit 77
            cd "$1" && mkdir up work root
            mount -t overlay overlay -o lowerdir=/,upperdir=up,workdir=work root || exit 77
            mount -t proc proc root/proc
            mount --rbind /dev root/dev
            cp "$2" root/tmp/postinst
            chroot root sh -ec '
                userdel _tallyport >/dev/null 2>&1 || true
                groupdel _tallyport >/dev/null 2>&1 || true
                /tmp/postinst configure
                /tmp/postinst configure ""
                getent passwd _tallyport | cut -d: -f6,7
                id -Gn _tallyport
            '
        """
        done = subprocess.run(["unshare", "--mount", "--fork", "/bin/sh", "-c", script, "sh", work,
                               os.path.join(control, "postinst")],
                              capture_output=True, text=True, timeout=120)
        if done.returncode == 77:
            self.skipTest("no overlay file system here: %s" % done.stderr.strip())
        self.assertEqual(0, done.returncode, done.stdout + done.stderr)
        self.assertEqual(["/nonexistent:/usr/sbin/nologin", "_tallyport"],
                         done.stdout.splitlines())


if __name__ == "__main__":
    unittest.main()
