"""pip install . — builds the modules `vantrel` and `xpu_host` with CMake and
installs them with the libraries they load (in vantrel.libs).

Debian's setuptools builds it without downloading anything; in a virtual
environment made with --system-site-packages (so that Debian's PyTorch is
seen):

    /usr/bin/python3 -m venv --system-site-packages ~/vantrel-env
    ~/vantrel-env/bin/pip install --no-build-isolation .

The CMake build tree is build-pip/cmake (kept for the next install, which
recompiles only what its options change); VANTREL_CMAKE_ARGS adds CMake
options, e.g. "-DVANTREL_NATIVE=OFF", to that one install: the next starts
again from the defaults."""

import os
import shlex
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


def cmake_options(environ):
    """The CMake options of one install: the package's own, then those of
    VANTREL_CMAKE_ARGS in `environ`."""
    return (["-DCMAKE_BUILD_TYPE=Release", "-DVANTREL_TESTS=OFF",
             f"-DPython3_EXECUTABLE={os.path.realpath(sys.executable)}"]
            + shlex.split(environ.get("VANTREL_CMAKE_ARGS", "")))


def configure(build_dir, options):
    """Configures the CMake build in build_dir with exactly `options` and the
    defaults for everything else. CMake keeps every option it was ever given
    in the tree's cache, so the cache of an earlier install is dropped first:
    otherwise a plain install after one with, say, -DVANTREL_ASAN=ON would
    silently build that variant again."""
    cache = os.path.join(build_dir, "CMakeCache.txt")
    if os.path.exists(cache):
        os.remove(cache)
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir] + options, check=True)


class CMakeBuild(build_ext):
    """Configures, builds and installs the CMake project's Python modules into
    the directory from which setuptools makes the wheel."""

    def run(self):
        build_dir = os.path.join(ROOT, "build-pip", "cmake")
        configure(build_dir, cmake_options(os.environ))
        subprocess.run(["cmake", "--build", build_dir, "-j", str(os.cpu_count() or 1)], check=True)
        # The modules go where setuptools expects them, the libraries beside them.
        out = os.path.dirname(os.path.abspath(self.get_ext_fullpath(self.extensions[0].name)))
        subprocess.run(["cmake", "--install", build_dir, "--component", "python", "--prefix", out], check=True)
        for ext in self.extensions:
            if not os.path.exists(self.get_ext_fullpath(ext.name)):
                raise RuntimeError(f"the CMake build produced no {os.path.basename(self.get_ext_fullpath(ext.name))}")


if __name__ == "__main__":  # as pip runs it; tests import the functions above
    setup(
        name="vantrel",
        version="0.1.0",
        description="Half-precision decoding operators (linear layer, single-query attention) for PyTorch's XPU device",
        python_requires="==3.11.*",
        ext_modules=[Extension("vantrel", sources=[]), Extension("xpu_host", sources=[])],
        cmdclass={"build_ext": CMakeBuild},
        options={"build": {"build_base": "build-pip"}},
        zip_safe=False,
    )
