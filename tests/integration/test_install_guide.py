# SPDX-License-Identifier: Apache-2.0
"""The operations guide's install, as an administrator follows it on a fresh
machine of the release this runs on: a root made with mmdebstrap from the
archive this machine's apt uses, and in it a clean copy of the tree, the
guide's install line and build block taken from deploy/README.md as they
stand, the root's own auditd starting the installed plugin, and a purge.

The root shares this machine's kernel, process table and network: its
mounts live in private mount namespaces, no service starts in it, its
daemon runs under the real-daemon lock and the kernel's enabled flag is put
back after it. The root is made afresh each run, in a temporary directory,
so that nothing left from an earlier run can stand in for a package the
guide forgot to name."""

import contextlib
import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest

from sandbox import (ROOT, free_kernel_status, parse_datagram, proc_status, running_auditd,
                     take_lock, tallyport_conf, wait_gone)
from sandbox.auditd import AUDITCTL
from sandbox.namespace import open_log, read_syslog, receive
from sandbox.processes import descendants, die_with_parent, processes
from test_packaging import INSTALLED

GUIDE = os.path.join(ROOT, "deploy", "README.md")
SECTION = "## Installing and running under auditd"
# Where the administrator's clone is, inside the root.
TREE = "/root/tallyport"

# Runs $3 with bash in the root $1, from the directory $2, in the private
# mount namespace this is started in: /proc, and a /tmp and /run of its
# own. The root's /dev is the few device nodes mmdebstrap made.
IN_ROOT = r"""
    mount -t proc proc "$1/proc"
    mount -t tmpfs tmpfs "$1/tmp"
    mount -t tmpfs tmpfs "$1/run"
    exec chroot "$1" /usr/bin/env -i -C "$2" PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive /bin/bash -e -o pipefail -c "$3"
"""


def guide_blocks():
    """The shell blocks of the guide's install section, in order."""
    with open(GUIDE) as f:
        text = f.read()
    start = text.index(SECTION) + len(SECTION)
    end = text.find("\n## ", start)
    return re.findall(r"^```sh\n(.*?)^```$", text[start:end if end >= 0 else None], re.M | re.S)


def archive_uri():
    """The Debian archive this machine's apt uses, as scripts/debian13
    finds it."""
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")) + ["/etc/apt/sources.list"]:
        try:
            with open(path) as f:
                lines = f.read().splitlines()
        except OSError:
            continue
        for line in lines:
            if re.match(r"(URIs:|deb )", line):
                for uri in re.findall(r"https?://[^ ]+/debian/?", line):
                    if "security" not in uri:
                        return uri
    return "http://deb.debian.org/debian"


def release():
    with open("/etc/os-release") as f:
        return re.search(r"^VERSION_CODENAME=(\w+)", f.read(), re.M).group(1)


def copy_tree(into):
    """The tree's files but for those git ignores (the builds and caches of
    this machine), as scripts/debian13 copies them. An empty repository of
    its own tells them apart, so a copy of the tree without its git
    directory, as in the Debian 13 root, is copied the same way."""
    with tempfile.TemporaryDirectory() as gitdir:
        subprocess.run(["git", "init", "-q", "--bare", gitdir], check=True)
        files = subprocess.run(["git", "--git-dir", gitdir, "--work-tree", ROOT, "ls-files",
                                "-z", "--others", "--exclude-standard"],
                               cwd=ROOT, check=True, capture_output=True).stdout
    os.makedirs(into)
    subprocess.run(["xargs", "-0", "cp", "--parents", "-t", into], input=files, cwd=ROOT,
                   check=True)


def make_root(path):
    """A fresh root of this machine's release, reaching the archive as this
    machine does. Answers yes for apt, as an administrator would, and starts
    no service: a daemon started there would take this machine's kernel
    audit connection."""
    made = subprocess.run(["unshare", "--mount", "--propagation", "private", "mmdebstrap",
                           "--quiet", "--variant=apt", "--include=ca-certificates", release(), path,
                           archive_uri()], capture_output=True, text=True, timeout=600)
    if made.returncode != 0:
        raise RuntimeError("mmdebstrap failed with %d: %s" % (made.returncode, made.stderr))
    for name in ("/etc/resolv.conf", "/etc/ssl/certs/ca-certificates.crt"):
        if os.path.exists(name):
            shutil.copyfile(name, path + name)
    with open(os.path.join(path, "etc/apt/apt.conf.d/90yes"), "w") as f:
        f.write('APT::Get::Assume-Yes "true";\n')
    policy = os.path.join(path, "usr/sbin/policy-rc.d")
    with open(policy, "w") as f:
        f.write("#!/bin/sh\nexit 101\n")
    os.chmod(policy, 0o755)


def root_argv(root, script, cwd=TREE):
    """The argv that runs script in the root, from cwd (see IN_ROOT)."""
    return ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-ec", IN_ROOT, "sh",
            root, cwd, script]


def in_root(root, script, timeout):
    """Runs script in the root; the finished process, its output as text."""
    return subprocess.run(root_argv(root, script), capture_output=True, text=True,
                          timeout=timeout)


def apt_names(block):
    """The packages an `apt-get install` line of the block names."""
    m = re.search(r"^apt-get install((?: +[^\s;&|]+)+) *$", block, re.M)
    return sorted(word for word in m.group(1).split() if not word.startswith("-")) if m else []


def kill_all(daemon, seen):
    """The daemon, and the plugin processes seen (pid -> start time) that
    still run, killed."""
    if daemon.poll() is None:
        daemon.kill()
        daemon.wait()
    for pid, start in seen.items():
        if not wait_gone(pid, 5) and processes().get(pid, (0, None))[1] == start:
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)


class InstallGuideTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root to make a root and chroot into it")
        for tool in ("mmdebstrap", "unshare", "chroot", "git"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest("%s is not installed" % tool)
        # Checked again under the lock; here, before the root is made.
        if running_auditd():
            raise unittest.SkipTest("another auditd is running")
        # On disk: the root with its build tools is several hundred MB.
        cls.work = tempfile.mkdtemp(prefix="tallyport-install-", dir="/var/tmp")
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        cls.root = os.path.join(cls.work, "root")
        make_root(cls.root)
        copy_tree(cls.root + TREE)

    def run_in_root(self, what, script, timeout=900):
        done = in_root(self.root, script, timeout)
        self.assertEqual(0, done.returncode, "%s failed:\n%s%s" % (what, done.stdout, done.stderr))
        return done.stdout

    def in_root_file(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def test_the_guide_installs_a_plugin_that_auditd_starts(self):
        blocks = guide_blocks()
        self.assertGreaterEqual(len(blocks), 2, "the guide's install section has no install "
                                "line and build block")
        install_line, build = blocks[:2]
        names = apt_names(install_line)
        self.assertTrue(names, "no apt-get install line in the guide's first block")

        # The installer's --build names what the guide's line names. It
        # also fetches the package lists a fresh machine's installer leaves
        # behind, which mmdebstrap removes; the guide's line then installs
        # what the installer left out, if it left anything out.
        said = self.run_in_root("scripts/deps --build", "scripts/deps --build")
        installing = re.search(r"^installing: (.*)$", said, re.M)
        self.assertEqual(names, sorted(installing.group(1).split()) if installing else [], said)
        self.run_in_root("the guide's install line", install_line)
        self.run_in_root("the guide's build block", build)
        self.assertEqual("install ok installed", self.run_in_root(
            "dpkg-query", "dpkg-query -W -f '${Status}' tallyport"))

        self.check_auditd_starts_it()

        # The purge takes the configuration with it, edited as it is.
        self.run_in_root("apt-get purge", "apt-get purge tallyport")
        left = [rel for rel, _ in INSTALLED if os.path.lexists(self.in_root_file(rel))]
        self.assertEqual([], left, "left behind by the purge")
        status = in_root(self.root, "dpkg-query -W -f '${Status}' tallyport", timeout=60).stdout
        self.assertIn(status, ("", "unknown ok not-installed"))

    def check_auditd_starts_it(self):
        """The descriptor switched on and tallyport.conf pointed at a
        collector here; the root's auditd, as installed, in the foreground:
        it runs the installed tallyport as _tallyport, whose datagram
        arrives, and both stop on the daemon's SIGTERM."""
        descriptor = self.in_root_file("/etc/audit/plugins.d/tallyport.conf")
        with open(descriptor) as f:
            text, switched = re.subn(r"(?m)^active\s*=.*$", "active = yes", f.read())
        self.assertEqual(1, switched, text)
        with open(descriptor, "w") as f:
            f.write(text)
        collector = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(collector.close)
        collector.bind(("127.0.0.1", 0))
        with open(self.in_root_file("/etc/audit/tallyport.conf"), "w") as f:
            f.write(tallyport_conf(1).replace("{port}", str(collector.getsockname()[1])))
        # The root's system log comes here, not to this machine's.
        log = open_log(self.in_root_file("/dev"))
        self.addCleanup(log.close)
        with open(self.in_root_file("/etc/passwd")) as f:
            user = re.search(r"^_tallyport:[^:]*:(\d+):", f.read(), re.M)
        self.assertIsNotNone(user, "the package made no _tallyport user")

        lock = take_lock(300)
        if lock is None:
            self.skipTest("another run of the real auditd still holds the lock after 300 s")
        self.addCleanup(lock.close)
        enabled = free_kernel_status().get("enabled", 0)
        # The flag goes back after the daemon is gone, whatever happens.
        self.addCleanup(subprocess.run, [AUDITCTL, "-e", str(enabled)],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        output = open(os.path.join(self.work, "auditd.out"), "w+")
        self.addCleanup(output.close)
        # unshare, sh, chroot, env and bash all exec: daemon.pid is auditd's.
        daemon = subprocess.Popen(root_argv(self.root, "exec /usr/sbin/auditd -n", cwd="/"),
                                  stdin=subprocess.DEVNULL, stdout=output, stderr=output,
                                  start_new_session=True, preexec_fn=die_with_parent)
        seen = {}
        self.addCleanup(kill_all, daemon, seen)

        data = receive(collector, 20)
        messages = read_syslog(log, [], 0.2)
        output.seek(0)
        self.assertIsNotNone(data, "no datagram; auditd said %r, the log %s"
                             % (output.read(), messages))
        parse_datagram(data)  # raises unless it is the thirteen lines
        procs = processes()
        for pid in [pid for pid, (ppid, _) in procs.items() if ppid == daemon.pid]:
            for one in [pid] + descendants(pid, procs):
                seen[one] = procs[one][1]
        self.assertTrue(seen, "auditd runs no plugin")
        installed = self.in_root_file("/usr/sbin/tallyport")
        for pid in seen:
            with self.subTest(pid=pid):
                # The file, not its name: the link names it as seen from
                # the daemon's mount namespace.
                self.assertTrue(os.path.samefile(installed, "/proc/%d/exe" % pid),
                                os.readlink("/proc/%d/exe" % pid))
                self.assertEqual([user.group(1)] * 4, proc_status(pid)["Uid"].split())

        daemon.send_signal(signal.SIGTERM)
        self.assertEqual(0, daemon.wait(timeout=10))
        for pid in seen:
            self.assertTrue(wait_gone(pid, 10), "tallyport %d still runs after auditd" % pid)
        said = [m for _, who, m in read_syslog(log, messages, 0.5) if who == "tallyport"]
        self.assertTrue(any(m.startswith("tallyport is exiting") for m in said), said)


if __name__ == "__main__":
    unittest.main()
