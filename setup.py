"""Builds the velto_ryn extension with CMake.

The CMake tree lives in build/cmake inside the checkout, so a second
`pip install .` only recompiles what changed.
"""
import os
import pathlib
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
# The one place the version is written; CMake reads the same file.
VERSION = (ROOT / "VERSION").read_text(encoding="ascii").strip()


def warnings_as_errors():
    """ON when VELTO_WARNINGS_AS_ERRORS is 1 (the test command sets it, so a
    new warning fails CI), else OFF: a user's build with a newer compiler
    must not fail on a warning. Passed every time, since the CMake cache
    would keep the last value."""
    return "ON" if os.environ.get("VELTO_WARNINGS_AS_ERRORS") == "1" else "OFF"


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = ROOT / "build" / "cmake"
        build_dir.mkdir(parents=True, exist_ok=True)
        target = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve()
        target.parent.mkdir(parents=True, exist_ok=True)
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja",
            f"-DPython3_EXECUTABLE={sys.executable}",
            "-DCMAKE_BUILD_TYPE=" + os.environ.get("VELTO_BUILD_TYPE", "RelWithDebInfo"),
            "-DVELTO_WARNINGS_AS_ERRORS=" + warnings_as_errors(),
        ]
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "velto_ryn",
                        "-j", str(os.cpu_count() or 2)], check=True)
        built = next(build_dir.glob("velto_ryn*.so"))
        self.copy_file(str(built), str(target))


setup(
    name="velto_ryn",
    version=VERSION,
    description="Client and local tools for the Velto machine-learning platform",
    ext_modules=[CMakeExtension("velto_ryn")],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
    python_requires=">=3.10",
)
