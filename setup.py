"""pip install . — builds the modules `vantrel` and `xpu_host` with CMake and
installs them with the libraries they load (in vantrel.libs).

Debian's setuptools builds it without downloading anything; in a virtual
environment made with --system-site-packages (so that Debian's PyTorch is
seen):

    /usr/bin/python3 -m venv --system-site-packages ~/vantrel-env
    ~/vantrel-env/bin/pip install --no-build-isolation .

The CMake build tree is build-pip/cmake (kept for the next install, which
recompiles only what its options change); the folders in build-pip that the
wheel is made from are emptied by each install, so that it holds only what
that install built. VANTREL_CMAKE_ARGS adds CMake options, e.g.
"-DVANTREL_NATIVE=OFF", to that one install: the next starts again from the
defaults."""

import os
import shlex
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.errors import OptionError
from wheel.bdist_wheel import bdist_wheel

ROOT = os.path.dirname(os.path.abspath(__file__))
# Anchored to the source tree, not to the directory setup.py is run from.
BUILD_BASE = os.path.join(ROOT, "build-pip")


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


def empty_folder(folder, build_base=BUILD_BASE):
    """Removes everything in `folder` and leaves it empty. Only a folder inside
    build_base is emptied, and never the CMake build tree (build_base/cmake),
    whose object files the next install reuses: anything else raises, with
    nothing removed."""
    folder, base = os.path.realpath(folder), os.path.realpath(build_base)
    cmake = os.path.join(base, "cmake")
    if (os.path.commonpath([folder, base]) != base or folder == base
            or os.path.commonpath([folder, cmake]) in (folder, cmake)):
        raise RuntimeError(f"not emptying {folder}: an install empties only its own folders inside {base}, "
                           "never that folder itself nor its CMake build tree")
    if os.path.lexists(folder):
        shutil.rmtree(folder)
    os.makedirs(folder)


def check_output_folder(out, build_base=BUILD_BASE):
    """Refuses (OptionError, which setuptools reports as a plain "error:"
    line) an `out`, the folder the modules are installed into, that is the
    staging folder or inside it: each install empties staging and fills it
    again before copying from it, so it would copy a folder onto itself, or
    empty it after filling it, and report success with nothing built in
    `out`."""
    out, staging = os.path.realpath(out), os.path.realpath(os.path.join(build_base, "staging"))
    if os.path.commonpath([out, staging]) == staging:
        where = "is the staging folder" if out == staging else f"is inside the staging folder {staging}"
        raise OptionError(f"cannot build into {out}: it {where}, which each install empties and fills first; "
                          f"give --build-lib a folder outside {staging}")


def install_fresh(install, out, modules, empty_out=True, build_base=BUILD_BASE):
    """Runs install(prefix), the CMake install, into an empty staging folder,
    checks that it produced every one of `modules` (paths relative to the
    prefix) and copies what it produced into `out`. setuptools makes the wheel
    from everything in `out`, so `out` is emptied first (`empty_out`): a file
    an earlier install left there, a module its build still had or a library
    since renamed, would otherwise be packaged again, and would satisfy the
    check for a module this build no longer produces. An in-place build (for
    an editable install) copies into the source tree instead, which is left
    as it is apart from the files copied. An `out` inside the staging folder
    is refused before anything is done (check_output_folder)."""
    check_output_folder(out, build_base)
    staging = os.path.join(build_base, "staging")
    empty_folder(staging, build_base)
    install(staging)
    for module in modules:
        if not os.path.exists(os.path.join(staging, module)):
            raise RuntimeError(f"the CMake build produced no {os.path.basename(module)}")
    if empty_out:
        empty_folder(out, build_base)
    shutil.copytree(staging, out, symlinks=True, dirs_exist_ok=True)


class CMakeBuild(build_ext):
    """Configures, builds and installs the CMake project's Python modules into
    the directory from which setuptools makes the wheel."""

    def run(self):
        # The modules go where setuptools expects them, the libraries beside them.
        out = os.path.dirname(os.path.abspath(self.get_ext_fullpath(self.extensions[0].name)))
        check_output_folder(out)  # before the build, not after it
        build_dir = os.path.join(BUILD_BASE, "cmake")
        configure(build_dir, cmake_options(os.environ))
        subprocess.run(["cmake", "--build", build_dir, "-j", str(os.cpu_count() or 1)], check=True)
        install_fresh(
            lambda prefix: subprocess.run(
                ["cmake", "--install", build_dir, "--component", "python", "--prefix", prefix], check=True),
            out, [os.path.relpath(self.get_ext_fullpath(ext.name), out) for ext in self.extensions],
            empty_out=not self.inplace)


class FreshBdistWheel(bdist_wheel):
    """bdist_wheel puts the package together in its own folder, copied from
    the one CMakeBuild installs into, and zips everything in it. It removes
    that folder after a wheel is made, but an install stopped half-way leaves
    it behind: it is emptied first, so the wheel holds only this install's files."""

    def run(self):
        empty_folder(self.bdist_dir)
        super().run()


def setup_arguments():
    """The arguments of setup(). The build folder is build-pip in the source
    tree, wherever setup.py is run from."""
    return dict(
        name="vantrel",
        version="0.1.0",
        description="Half-precision decoding operators (linear layer, single-query attention) for PyTorch's XPU device",
        python_requires="==3.11.*",
        ext_modules=[Extension("vantrel", sources=[]), Extension("xpu_host", sources=[])],
        cmdclass={"build_ext": CMakeBuild, "bdist_wheel": FreshBdistWheel},
        options={"build": {"build_base": BUILD_BASE}},
        zip_safe=False,
    )


if __name__ == "__main__":  # as pip runs it; tests import the functions above
    setup(**setup_arguments())
