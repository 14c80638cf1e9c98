"""Builds and installs the Python package quarvo from a checkout:

    python3 -m pip install --no-build-isolation .

The compiled module and the quarvo-bulk program come from the project's CMake
build (only their targets and the libraries they need are built), in build/pip,
or in the existing build directory named by QUARVO_CMAKE_BUILD_DIR (e.g.
build/release, to reuse its objects). The program is installed inside the
package and as the `quarvo-bulk` command of the environment (quarvo.distributed
runs it on its workers). The build's progress is shown on the terminal, where
pip shows nothing of it without -v; its full output is in the build directory's
pip-build.log.
Needs Debian's python3-setuptools, python3-wheel and python3-pip, and the
project's build dependencies (scripts/install-deps.sh); nothing is downloaded.
"""

import os
import re
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def project_version():
    """The version in the top CMakeLists.txt's project() call."""
    found = re.search(r"project\(\s*\w+\s+VERSION\s+([0-9][0-9.]*)",
                      (ROOT / "CMakeLists.txt").read_text())
    if not found:
        sys.exit("no project(... VERSION x.y.z) in CMakeLists.txt")
    return found.group(1)


class BuildProgress:
    """Where the build's progress goes: the terminal, which pip leaves alone
    while it captures the build's output, or else standard error (shown by
    pip -v), a line per tenth of the build."""

    STEP = re.compile(rb"^\[(\d+)/(\d+)\]|^\[\s*(\d+)%\]")

    def __init__(self, log_path):
        self.log = open(log_path, "wb")
        try:
            self.terminal = open("/dev/tty", "w")
        except OSError:
            self.terminal = None
        self.shown_tenth = -1

    def say(self, text):
        if self.terminal:
            self.terminal.write("\r\033[K" + text)
            self.terminal.flush()
        else:
            print(text, file=sys.stderr, flush=True)

    def line(self, raw):
        self.log.write(raw)
        found = self.STEP.match(raw)
        if not found:
            return
        done, total, percent = found.groups()
        share = int(percent) / 100 if percent else int(done) / max(int(total), 1)
        steps = f" {int(done)}/{int(total)}" if done else ""
        if self.terminal:
            self.say(f"quarvo: building with CMake:{steps} ({share:.0%})")
        elif int(share * 10) != self.shown_tenth:
            self.shown_tenth = int(share * 10)
            self.say(f"quarvo: building with CMake:{steps} ({share:.0%})")

    def run(self, command):
        """Runs a CMake command; on failure shows the end of its output and stops."""
        self.log.write(("$ " + " ".join(command) + "\n").encode())
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        tail = []
        for raw in process.stdout:
            self.line(raw)
            tail = (tail + [raw])[-40:]
        if process.wait() != 0:
            self.finish()
            sys.stderr.write(b"".join(tail).decode(errors="replace"))
            sys.exit(f"{command[0]} failed (status {process.returncode}); the whole output "
                     f"is in {self.log.name}")

    def finish(self):
        if self.terminal:
            self.terminal.write("\r\033[K")
            self.terminal.close()
        self.log.close()


class CMakeBuild(build_ext):
    """Builds the module and the program with CMake and copies them where
    setuptools packs them."""

    def build_extension(self, ext):
        given = os.environ.get("QUARVO_CMAKE_BUILD_DIR")
        build_dir = Path(given).resolve() if given else ROOT / "build" / "pip"
        if given and not (build_dir / "CMakeCache.txt").exists():
            sys.exit(f"QUARVO_CMAKE_BUILD_DIR={given} is not a configured CMake build")
        build_dir.mkdir(parents=True, exist_ok=True)
        progress = BuildProgress(build_dir / "pip-build.log")
        if not (build_dir / "CMakeCache.txt").exists():
            progress.say("quarvo: configuring the CMake build")
            generator = ["-G", "Ninja"] if shutil.which("ninja") else []
            progress.run(["cmake", "-S", str(ROOT), "-B", str(build_dir), *generator,
                          "-DCMAKE_BUILD_TYPE=Release", "-DQUARVO_BUILD_BENCH=OFF",
                          f"-DPython3_EXECUTABLE={sys.executable}"])
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        progress.say("quarvo: building with CMake")
        progress.run(["cmake", "--build", str(build_dir), "--target", "quarvo_python",
                      "quarvo-bulk", "-j", jobs])
        progress.finish()

        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        built = build_dir / "python" / "quarvo" / ("_quarvo" + suffix)
        if not built.exists():
            others = sorted(p.name for p in built.parent.glob("_quarvo*"))
            sys.exit(f"{built} not found (the build holds {others or 'no module'}): the "
                     f"build directory was configured for another Python than {sys.executable}")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(built, target)
        # The program, inside the package: the quarvo-bulk command runs it.
        program = target.parent / "bin" / "quarvo-bulk"
        program.parent.mkdir(exist_ok=True)
        shutil.copy2(build_dir / "quarvo-tools" / "quarvo-bulk", program)


setup(
    name="quarvo",
    version=project_version(),
    description="Approximate nearest-neighbour search (HNSW) on numpy arrays",
    long_description=(ROOT / "README.md").read_text(),
    long_description_content_type="text/markdown",
    python_requires=">=3.9",
    install_requires=["numpy"],
    extras_require={"plot": ["matplotlib"], "distributed": ["distributed"]},
    package_dir={"": "python"},
    packages=["quarvo"],
    package_data={"quarvo": ["*.pyi", "py.typed"]},
    ext_modules=[Extension("quarvo._quarvo", sources=[])],
    entry_points={"console_scripts": ["quarvo-bulk = quarvo._command:main"]},
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
