"""pip install . — builds the modules `vantrel` and `xpu_host` with CMake and
installs them with the libraries they load (in vantrel.libs).

Debian's setuptools builds it without downloading anything; in a virtual
environment made with --system-site-packages (so that Debian's PyTorch is
seen):

    /usr/bin/python3 -m venv --system-site-packages ~/vantrel-env
    ~/vantrel-env/bin/pip install --no-build-isolation .

The CMake build tree is build-pip/cmake (kept for the next install);
VANTREL_CMAKE_ARGS adds CMake options, e.g. "-DVANTREL_NATIVE=OFF"."""

import os
import shlex
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


class CMakeBuild(build_ext):
    """Configures, builds and installs the CMake project's Python modules into
    the directory from which setuptools makes the wheel."""

    def run(self):
        build_dir = os.path.join(ROOT, "build-pip", "cmake")
        args = ["-DCMAKE_BUILD_TYPE=Release", "-DVANTREL_TESTS=OFF",
                f"-DPython3_EXECUTABLE={os.path.realpath(sys.executable)}"] + shlex.split(os.environ.get("VANTREL_CMAKE_ARGS", ""))
        subprocess.run(["cmake", "-S", ROOT, "-B", build_dir] + args, check=True)
        subprocess.run(["cmake", "--build", build_dir, "-j", str(os.cpu_count() or 1)], check=True)
        # The modules go where setuptools expects them, the libraries beside them.
        out = os.path.dirname(os.path.abspath(self.get_ext_fullpath(self.extensions[0].name)))
        subprocess.run(["cmake", "--install", build_dir, "--component", "python", "--prefix", out], check=True)
        for ext in self.extensions:
            if not os.path.exists(self.get_ext_fullpath(ext.name)):
                raise RuntimeError(f"the CMake build produced no {os.path.basename(self.get_ext_fullpath(ext.name))}")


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
