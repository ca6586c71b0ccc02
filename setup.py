# SPDX-License-Identifier: BSD-2-Clause
"""Builds the Python package cnr with CMake, for pip (see pyproject.toml).

The extension cnr._cnr, libcnr, libcnrtune and libcnrdesk are built by the
project's own CMake build (Release, with CNR_PYTHON_WHEEL: the package is
installed self-contained, libcnr.so.0 and libcnrtune.so.0 beside the
extension, which finds them through its RUNPATH $ORIGIN), installed
(`cmake --install --component python`) into a staging folder, and the
staged package copied into the wheel: cnr/__init__.py, the extension, the two
libraries and the shipped tunings in cnr/tunings/.

Environment: CNR_WHEEL_BUILD_DIR, where CMake and setuptools build (default:
build/python-setup in the source tree; kept, so that a second build is
incremental); CMAKE_BUILD_PARALLEL_LEVEL, the build's jobs (default: the
processors).
"""
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(os.environ.get("CNR_WHEEL_BUILD_DIR") or os.path.join(ROOT, "build", "python-setup"))


def project_version():
    text = open(os.path.join(ROOT, "CMakeLists.txt")).read()
    return re.search(r"project\(cnr VERSION ([0-9.]+)", text).group(1)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = os.path.join(BUILD, "cmake")
        staging = os.path.join(build, "staging")
        package = os.path.dirname(os.path.abspath(self.get_ext_fullpath(ext.name)))
        cmake = shutil.which("cmake") or "cmake"
        subprocess.run([cmake, "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DCNR_BUILD_TESTS=OFF",
                        "-DCNR_BUILD_BENCH=OFF", "-DCNR_BUILD_TOOLS=ON", "-DCNR_BUILD_PYTHON=ON",
                        "-DCNR_PYTHON_WHEEL=ON", "-DCNR_PYTHON_INSTALL_DIR=.",
                        f"-DPython_EXECUTABLE={sys.executable}"], check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.run([cmake, "--build", build, "--target", "cnr_python", "--parallel", jobs], check=True)
        shutil.rmtree(staging, ignore_errors=True)
        subprocess.run([cmake, "--install", build, "--component", "python", "--prefix", staging], check=True)
        shutil.rmtree(package, ignore_errors=True)
        shutil.copytree(os.path.join(staging, "cnr"), package)


setup(
    version=project_version(),
    ext_modules=[CMakeExtension("cnr._cnr")],
    cmdclass={"build_ext": CMakeBuild},
    # The package is the staged one: nothing is taken from the source tree
    # directly, and nothing is written there but under BUILD.
    packages=[],
    options={"build": {"build_base": os.path.join(BUILD, "setuptools")}, "egg_info": {"egg_base": BUILD}},
    zip_safe=False,
)
