"""Builds and installs the Python package quarvo from a checkout:

    python3 -m pip install --no-build-isolation .

The compiled module comes from the project's CMake build (only its target and
the index library are built), in build/pip, or in the existing build directory
named by QUARVO_CMAKE_BUILD_DIR (e.g. build/release, to reuse its objects).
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


class CMakeBuild(build_ext):
    """Builds the module with CMake and copies it where setuptools packs it."""

    def build_extension(self, ext):
        given = os.environ.get("QUARVO_CMAKE_BUILD_DIR")
        build_dir = Path(given).resolve() if given else ROOT / "build" / "pip"
        if not (build_dir / "CMakeCache.txt").exists():
            if given:
                sys.exit(f"QUARVO_CMAKE_BUILD_DIR={given} is not a configured CMake build")
            generator = ["-G", "Ninja"] if shutil.which("ninja") else []
            subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir), *generator,
                            "-DCMAKE_BUILD_TYPE=Release", "-DQUARVO_BUILD_BENCH=OFF",
                            f"-DPython3_EXECUTABLE={sys.executable}"], check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "quarvo_python", "-j",
                        jobs], check=True)

        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        built = build_dir / "python" / "quarvo" / ("_quarvo" + suffix)
        if not built.exists():
            others = sorted(p.name for p in built.parent.glob("_quarvo*"))
            sys.exit(f"{built} not found (the build holds {others or 'no module'}): the "
                     f"build directory was configured for another Python than {sys.executable}")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(built, target)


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
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
