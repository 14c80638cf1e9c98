"""The `quarvo-bulk` command that `pip install` puts into the environment: it
runs the quarvo-bulk program installed inside the package."""
import os
import sys
from pathlib import Path

PROGRAM = Path(__file__).resolve().parent / "bin" / "quarvo-bulk"


def main():
    if not PROGRAM.is_file():
        sys.exit(f"quarvo-bulk: {PROGRAM} is missing: this copy of the package was not "
                 "installed with pip (build the program with CMake instead)")
    os.execv(PROGRAM, [str(PROGRAM), *sys.argv[1:]])


if __name__ == "__main__":
    main()
