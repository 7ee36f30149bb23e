# SPDX-License-Identifier: Apache-2.0
"""What `cmake --install` and `cpack -G DEB` put on a machine: checked in a
staging directory and in the package file, never installed on the host."""

import gzip
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

from sandbox import ROOT, Plugin

BUILD = os.environ.get("TALLYPORT_BUILD_DIR", os.path.join(ROOT, "build"))

DESCRIPTOR = {"active": "no", "direction": "out", "path": "/usr/sbin/tallyport",
              "type": "always", "format": "string"}
EXAMPLE = {"address": "127.0.0.1", "port": "8125", "interval": "10"}

# path, mode
INSTALLED = [
    ("usr/sbin/tallyport", 0o755),
    ("etc/audit/plugins.d/tallyport.conf", 0o640),
    ("etc/audit/tallyport.conf", 0o600),
    ("usr/share/man/man8/tallyport.8.gz", 0o644),
    ("usr/share/man/man5/tallyport.conf.5.gz", 0o644),
    ("usr/share/doc/tallyport/copyright", 0o644),
    ("usr/share/doc/tallyport/changelog.gz", 0o644),
    ("usr/share/lintian/overrides/tallyport", 0o644),
]


def run(command, **kwargs):
    out = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if out.returncode != 0:
        raise AssertionError("%s failed with %d:\n%s%s" % (" ".join(command), out.returncode,
                                                          out.stdout, out.stderr))
    return out.stdout


def settings(text):
    """key = value lines, comments and blank lines left out."""
    pairs = {}
    for line in text.splitlines():
        if line.strip() and not line.startswith("#"):
            key, _, value = line.partition("=")
            pairs[key.strip()] = value.strip()
    return pairs


def messages_in_source():
    """Every fixed text the program writes to standard error or the log."""
    found = set()
    for sub in ("runtime", "stats"):
        for name in sorted(os.listdir(os.path.join(ROOT, sub))):
            if not name.endswith(".cpp"):
                continue
            with open(os.path.join(ROOT, sub, name)) as f:
                text = f.read()
            for call in re.finditer(r"\b(?:syslog|fputs|fail)\s*\(([^;]*)\);", text):
                for literal in re.findall(r'"((?:[^"\\]|\\.)*)"', call.group(1)):
                    literal = literal.replace("\\n", "").strip()
                    if literal and "%" not in literal:
                        found.add(literal)
    return found


def roff_text(path):
    with gzip.open(path, "rt") as f:
        text = f.read()
    for escape, plain in (("\\-", "-"), ("\\(aq", "'"), ("\\&", ""), ("\\e", "\\")):
        text = text.replace(escape, plain)
    return text


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(os.path.join(BUILD, "cmake_install.cmake")):
            raise unittest.SkipTest("no configured build tree at %s" % BUILD)
        cls.stage = tempfile.mkdtemp(prefix="tallyport-stage-")
        # DESTDIR keeps the /etc files inside the staging directory.
        run(["cmake", "--install", BUILD, "--prefix", "/usr"],
            env=dict(os.environ, DESTDIR=cls.stage))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.stage, ignore_errors=True)

    def read(self, rel):
        with open(os.path.join(self.stage, rel)) as f:
            return f.read()

    def test_files_and_modes(self):
        for rel, mode in INSTALLED:
            with self.subTest(rel):
                st = os.stat(os.path.join(self.stage, rel))
                self.assertEqual(oct(mode), oct(stat.S_IMODE(st.st_mode)))
        self.assertFalse(os.path.exists(os.path.join(self.stage, "usr", "etc")))

    def test_descriptor_and_example(self):
        self.assertEqual(DESCRIPTOR, settings(self.read("etc/audit/plugins.d/tallyport.conf")))
        self.assertEqual(EXAMPLE, settings(self.read("etc/audit/tallyport.conf")))

    def test_tallyport_accepts_the_example(self):
        with Plugin(config=self.read("etc/audit/tallyport.conf"), collector=None) as p:
            p.syslog(wait=0.5)
            self.assertTrue(p.alive(), "tallyport refused the example: %s" % p.syslog())

    def test_man_pages(self):
        pages = [os.path.join(self.stage, rel) for rel, _ in INSTALLED if "/man/" in rel]
        if shutil.which("man"):
            for page in pages:
                with self.subTest(page=os.path.basename(page)):
                    out = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", page],
                                         capture_output=True, text=True,
                                         env=dict(os.environ, MANWIDTH="80"))
                    self.assertEqual(0, out.returncode, out.stderr)
                    self.assertEqual("", out.stderr)
        program = roff_text(pages[0])
        for message in sorted(messages_in_source()):
            with self.subTest(message=message):
                self.assertIn('"%s"' % message, program)
        config = roff_text(pages[1])
        for key in EXAMPLE:
            self.assertIn(".BI \"%s = \"" % key, config)


def build_deb(out):
    """cpack's Debian package of this build tree, made in out; skips the
    test where the tools or the configuration are missing."""
    for tool in ("cpack", "dpkg-deb"):
        if shutil.which(tool) is None:
            raise unittest.SkipTest("%s is not installed" % tool)
    config = os.path.join(BUILD, "CPackConfig.cmake")
    if not os.path.exists(config):
        raise unittest.SkipTest("no CPack configuration at %s" % config)
    run(["cpack", "-G", "DEB", "-B", out, "--config", config])
    return [os.path.join(out, n) for n in os.listdir(out) if n.endswith(".deb")][0]


def in_throwaway_root(work, files, commands, timeout):
    """Runs the shell commands in a chroot on an overlay of the root file
    system kept in memory (in work), in a private mount namespace, so the
    host's own files never change; each of files is copied into its /tmp
    first, under the name it is given as (path, name). Returns the finished
    process; skips the test where there is no overlay file system."""
    for tool in ("unshare", "chroot"):
        if shutil.which(tool) is None:
            raise unittest.SkipTest("%s is not installed" % tool)
    script = r"""
        set -e
        work=$1
        shift
        mount -t tmpfs tmpfs "$work" || exit 77
        mkdir "$work/up" "$work/work" "$work/root"
        mount -t overlay overlay -o lowerdir=/,upperdir="$work/up",workdir="$work/work"             "$work/root" || exit 77
        mount -t proc proc "$work/root/proc"
        mount --rbind /dev "$work/root/dev"
        while [ $# -gt 1 ]; do cp "$1" "$work/root/tmp/$2"; shift 2; done
        exec chroot "$work/root" sh -ec "$1"
    """
    args = [work] + [part for path, name in files for part in (path, name)] + [commands]
    done = subprocess.run(["unshare", "--mount", "--fork", "/bin/sh", "-c", script, "sh"] + args,
                          capture_output=True, text=True, timeout=timeout)
    if done.returncode == 77:
        raise unittest.SkipTest("no overlay file system here: %s" % done.stderr.strip())
    return done


def library_packages(*sonames):
    """The packages that hold the binary's copies of these shared libraries
    on this machine."""
    linked = subprocess.run(["ldd", os.path.join(BUILD, "tallyport")], capture_output=True,
                            text=True, check=True).stdout
    names = []
    for soname in sonames:
        path = re.search(r"^\s*%s => (\S+)" % re.escape(soname), linked, re.M).group(1)
        # By file name: merged /usr gives the library two paths.
        owner = run(["dpkg", "-S", "*/" + os.path.basename(os.path.realpath(path))])
        names.append(owner.split(":")[0])
    return names


class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp(prefix="tallyport-deb-")
        try:
            cls.deb = build_deb(cls.out)
        except BaseException:
            shutil.rmtree(cls.out, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, ignore_errors=True)

    def dpkg_deb(self, *args):
        return subprocess.run(["dpkg-deb"] + list(args), check=True, capture_output=True,
                              text=True).stdout

    def test_name_and_depends(self):
        self.assertRegex(os.path.basename(self.deb), r"^tallyport_\d+\.\d+\.\d+_\w+\.deb$")
        depends = [d.split()[0] for d in self.dpkg_deb("-f", self.deb, "Depends").split(",")]
        # This release's names for the two libraries (libauparse0 on Debian
        # 12, libauparse0t64 on Debian 13).
        for package in library_packages("libauparse.so.0", "libaudit.so.1") + ["auditd"]:
            self.assertIn(package, depends)

    def test_installs_into_a_throwaway_root(self):
        """apt-get install ./tallyport_*.deb for real, in a private mount
        namespace on an overlay of the root file system kept in memory, so
        the host's own files never change."""
        if shutil.which("apt-get") is None:
            self.skipTest("apt-get is not installed")
        host_had_it = os.path.exists("/usr/sbin/tallyport")
        out = in_throwaway_root(tempfile.mkdtemp(dir=self.out), [(self.deb, "tallyport.deb")], r"""
            cd /tmp
            export DEBIAN_FRONTEND=noninteractive
            apt-get install -y ./tallyport.deb >/dev/null 2>&1
            stat -c "%n %a %U:%G" /usr/sbin/tallyport /etc/audit/tallyport.conf \
                /etc/audit/plugins.d/tallyport.conf
            dpkg-query -W -f "\${Status}\n\${Conffiles}\n" tallyport
            echo "# edited here" >> /etc/audit/tallyport.conf
            apt-get install -y --reinstall ./tallyport.deb >/dev/null 2>&1
            echo "last line: $(tail -n 1 /etc/audit/tallyport.conf)"
        """, timeout=240)
        self.assertEqual(0, out.returncode, out.stdout + out.stderr)
        lines = out.stdout.splitlines()
        self.assertEqual(["/usr/sbin/tallyport 755 root:root",
                          "/etc/audit/tallyport.conf 600 root:root",
                          "/etc/audit/plugins.d/tallyport.conf 640 root:root",
                          "install ok installed"], lines[:4])
        self.assertEqual(["/etc/audit/plugins.d/tallyport.conf", "/etc/audit/tallyport.conf"],
                         sorted(line.split()[0] for line in lines[4:-1] if line.strip()))
        # A configuration file keeps the administrator's edit; a plain file
        # would have been put back.
        self.assertEqual("last line: # edited here", lines[-1])
        self.assertEqual(host_had_it, os.path.exists("/usr/sbin/tallyport"), "the host changed")

    def test_lintian_accepts_it(self):
        """No error and no warning; the modes that are meant are overridden
        in the package, with their reason."""
        if shutil.which("lintian") is None:
            self.skipTest("lintian is not installed")
        out = subprocess.run(["lintian", "--fail-on", "error,warning", self.deb],
                             capture_output=True, text=True, timeout=240)
        found = [line for line in out.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual(([], 0), (found, out.returncode), out.stdout + out.stderr)

    def test_contents_and_conffiles(self):
        listing = {}
        for line in self.dpkg_deb("-c", self.deb).splitlines():
            fields = line.split()
            listing[fields[5].lstrip("./")] = (fields[0], fields[1])
        for rel, mode in INSTALLED:
            with self.subTest(rel):
                self.assertIn(rel, listing)
                self.assertEqual(stat.filemode(stat.S_IFREG | mode), listing[rel][0])
                self.assertEqual("root/root", listing[rel][1])

        control = tempfile.mkdtemp(dir=self.out)
        self.dpkg_deb("-e", self.deb, control)
        with open(os.path.join(control, "conffiles")) as f:
            self.assertEqual(["/etc/audit/plugins.d/tallyport.conf", "/etc/audit/tallyport.conf"],
                             sorted(f.read().split()))
        descriptor = subprocess.run(
            "dpkg-deb --fsys-tarfile %s | tar -xO ./etc/audit/plugins.d/tallyport.conf" % self.deb,
            shell=True, check=True, capture_output=True, text=True).stdout
        self.assertEqual(DESCRIPTOR, settings(descriptor))


if __name__ == "__main__":
    unittest.main()
