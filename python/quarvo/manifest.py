"""The manifest.json of a sharded build's output directory.

It names the shard files with their row counts and CRC-32 checksums, the
settings they share (dimension, metric, precision), how rows were given to
shards (`partition`: "rows" or "kmeans"), the centroids file and default probe
of a routed set, and the settings of the build, so that a second run can tell
whether the files it finds belong to it. While a build runs, `complete` is
false and shards not yet built have no checksum.
"""

import json
import os
import zlib

__all__ = [
    "FORMAT_VERSION",
    "MANIFEST_NAME",
    "ManifestError",
    "file_crc32",
    "read_manifest",
    "write_manifest",
]

FORMAT_VERSION = 1
MANIFEST_NAME = "manifest.json"

_CHUNK = 1 << 20


class ManifestError(ValueError):
    """A manifest or a shard file it names is missing, damaged or does not match."""


def file_crc32(path):
    """The CRC-32 of a whole file, as 8 lowercase hex digits."""
    crc = 0
    with open(path, "rb") as file:
        while chunk := file.read(_CHUNK):
            crc = zlib.crc32(chunk, crc)
    return f"{crc:08x}"


def read_manifest(out_dir):
    """The manifest of `out_dir` as a dict, or None when there is none."""
    path = os.path.join(out_dir, MANIFEST_NAME)
    if not os.path.exists(path):
        return None
    try:
        with open(path, encoding="utf-8") as file:
            manifest = json.load(file)
    except (OSError, ValueError) as error:
        raise ManifestError(f"Failed to read manifest {path!r}: {error}") from error
    version = manifest.get("format_version")
    if version != FORMAT_VERSION:
        raise ManifestError(
            f"Manifest {path!r} has format version {version}; this module reads version "
            f"{FORMAT_VERSION}"
        )
    return manifest


def write_manifest(out_dir, manifest):
    """Writes the manifest atomically (a temporary file renamed into place)."""
    path = os.path.join(out_dir, MANIFEST_NAME)
    temporary = f"{path}.{os.getpid()}.tmp"
    with open(temporary, "w", encoding="utf-8") as file:
        json.dump(manifest, file, indent=2)
        file.write("\n")
    os.replace(temporary, path)
