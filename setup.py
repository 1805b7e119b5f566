"""Builds the velto_ryn extension with CMake.

Each build configuration keeps its own CMake tree under build/ inside the
checkout (see build_tree), so a second `pip install .` only recompiles what
changed, and switching between the scripts and a `pip install .` into
another environment recompiles nothing.

    python -c "import setup; print(setup.build_tree())"

prints the tree this interpreter and environment build in.
"""
import hashlib
import os
import pathlib
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
# The one place the version is written; CMake reads the same file.
VERSION = (ROOT / "VERSION").read_text(encoding="ascii").strip()

# Optimised, without debug information; VELTO_BUILD_TYPE=RelWithDebInfo
# keeps it.
DEFAULT_BUILD_TYPE = "Release"


def build_type():
    return os.environ.get("VELTO_BUILD_TYPE") or DEFAULT_BUILD_TYPE


def warnings_as_errors():
    """ON when VELTO_WARNINGS_AS_ERRORS is 1 (the scripts set it, so a new
    warning fails CI), else OFF: a user's build with a newer compiler must
    not fail on a warning. Passed every time, since the CMake cache would
    keep the last value."""
    return "ON" if os.environ.get("VELTO_WARNINGS_AS_ERRORS") == "1" else "OFF"


def interpreter():
    """This environment's interpreter under one name. pip runs the build
    with bin/python or bin/python3, depending on how it was started; given
    to CMake as another path, the same interpreter would reconfigure the
    tree."""
    usual = pathlib.Path(sys.prefix, "bin", "python")
    try:
        if os.path.samefile(usual, sys.executable):
            return str(usual)
    except OSError:
        pass
    return sys.executable


def build_tree(executable=None, build_type_name=None, werror=None):
    """The CMake tree of one configuration: interpreter, build type and
    warnings as errors. A tree switched to another configuration compiles
    every object again, so each has its own. The scripts' configuration
    (this checkout's .venv, warnings as errors, the default build type) is
    build/cmake, the tree docs/developing.md works in; another build type
    adds its name, and any other interpreter or a build without warnings
    as errors adds a digest of both."""
    executable = pathlib.Path(executable or interpreter())
    build_type_name = build_type_name or build_type()
    werror = werror or warnings_as_errors()
    name = "cmake"
    if build_type_name.lower() != DEFAULT_BUILD_TYPE.lower():
        name += "-" + build_type_name.lower()
    scripts_venv = (ROOT / ".venv" / "bin").resolve()
    if not (executable.name == "python" and executable.parent.resolve() == scripts_venv and werror == "ON"):
        key = f"{os.path.abspath(executable)}\n{werror}".encode()
        name += "-" + hashlib.sha256(key).hexdigest()[:10]
    return ROOT / "build" / name


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = build_tree()
        build_dir.mkdir(parents=True, exist_ok=True)
        target = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve()
        target.parent.mkdir(parents=True, exist_ok=True)
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja",
            f"-DPython3_EXECUTABLE={interpreter()}",
            "-DCMAKE_BUILD_TYPE=" + build_type(),
            "-DVELTO_WARNINGS_AS_ERRORS=" + warnings_as_errors(),
        ]
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "velto_ryn",
                        "-j", str(os.cpu_count() or 2)], check=True)
        built = next(build_dir.glob("velto_ryn*.so"))
        self.copy_file(str(built), str(target))


# pip runs this file as __main__; tests and the scripts import it for
# build_tree alone.
if __name__ == "__main__":
    setup(
        name="velto_ryn",
        version=VERSION,
        description="Client and local tools for the Velto machine-learning platform",
        ext_modules=[CMakeExtension("velto_ryn")],
        cmdclass={"build_ext": CMakeBuild},
        zip_safe=False,
        python_requires=">=3.10",
    )
