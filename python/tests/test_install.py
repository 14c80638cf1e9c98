"""`pip install --no-build-isolation .` from a checkout, into a fresh venv that
sees the system's packages, with no package index.

With QUARVO_CMAKE_BUILD_DIR set (as ctest sets it, to its own build) the
install reuses that build's objects; without it, it configures and builds the
module from scratch in the copied checkout, which takes minutes.
"""
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]


def copy_checkout(destination):
    """The checkout's files, without build directories, git data and caches."""

    def ignored(directory, names):
        top = Path(directory) == REPO
        return {n for n in names
                if n == "__pycache__" or n.endswith(".egg-info")
                or (top and (n.startswith("build") or n in (".git", "data")))}

    shutil.copytree(REPO, destination, ignore=ignored)


CHECK = """
import json, pickle
from pathlib import Path
import numpy as np
import quarvo, quarvo.plot
package = Path(quarvo.__file__).parent
index = quarvo.Index(3, metric="euclidean")
index.add(np.eye(3, dtype=np.float32))
ids, _ = pickle.loads(pickle.dumps(index)).search(np.eye(3, dtype=np.float32)[2], k=1)
print(json.dumps({"version": quarvo.__version__, "package": str(package),
                  "files": sorted(p.name for p in package.iterdir()), "found": int(ids[0])}))
"""


def test_pip_installs_the_package_into_a_venv(tmp_path):
    checkout = tmp_path / "checkout"
    copy_checkout(checkout)
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip",
                    str(venv)], check=True)
    python = venv / "bin" / "python"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PYTHONDONTWRITEBYTECODE="1")

    # The system's pip, run by the venv's interpreter, installs into the venv.
    install = subprocess.run([str(python), "-m", "pip", "install", "--no-build-isolation", "."],
                             cwd=checkout, env=env, capture_output=True, text=True)
    assert install.returncode == 0, install.stdout[-3000:] + install.stderr[-3000:]

    shown = subprocess.run([str(python), "-c", CHECK], cwd=tmp_path, env=env,
                           capture_output=True, text=True)
    assert shown.returncode == 0, shown.stderr
    installed = json.loads(shown.stdout)
    project = re.search(r"project\(\s*\w+\s+VERSION\s+([0-9.]+)",
                        (REPO / "CMakeLists.txt").read_text()).group(1)
    assert installed["version"] == project
    assert Path(installed["package"]).is_relative_to(venv)
    files = set(installed["files"])
    assert {"__init__.py", "plot.py", "distributed.py", "_quarvo.pyi", "py.typed"} <= files
    assert any(name.startswith("_quarvo.") and name.endswith(".so") for name in files), files
    assert installed["found"] == 2

    # The quarvo-bulk command, in the venv's bin, runs the packaged program.
    command = venv / "bin" / "quarvo-bulk"
    version = subprocess.run([str(command), "--version"], env=env, capture_output=True,
                             text=True)
    assert version.returncode == 0, version.stderr
    assert project in version.stdout
    help_text = subprocess.run([str(command), "query", "--help"], env=env, capture_output=True,
                               text=True)
    assert help_text.returncode == 0 and "--index" in help_text.stdout, help_text.stderr
    # The build's whole output is kept in its log.
    build_dir = Path(env.get("QUARVO_CMAKE_BUILD_DIR") or checkout / "build" / "pip")
    log = (build_dir / "pip-build.log").read_text(errors="replace")
    assert "$ cmake --build" in log and "quarvo-bulk" in log
