"""pip install . configures its CMake build with exactly the options of that
install (VANTREL_CMAKE_ARGS) and the defaults for the rest: options of an
earlier install into the same build tree do not carry over."""

import importlib.util
import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# option -> (the value an install asks for, the default)
OPTIONS = {
    "VANTREL_NATIVE": ("OFF", "ON"),
    "VANTREL_HALF_CONVERTED": ("ON", "OFF"),
    "VANTREL_ASAN": ("ON", "OFF"),
}


def load_setup():
    found = importlib.util.spec_from_file_location("vantrel_setup", os.path.join(ROOT, "setup.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def cached(build_dir):
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        return dict(re.findall(r"^(VANTREL_\w+):BOOL=(\w+)$", f.read(), re.M))


def test_each_install_starts_from_the_defaults(tmp_path):
    setup = load_setup()
    build_dir = str(tmp_path / "cmake")
    asked = " ".join(f"-D{name}={value}" for name, (value, _) in OPTIONS.items())

    setup.configure(build_dir, setup.cmake_options({"VANTREL_CMAKE_ARGS": asked}))
    assert {name: cached(build_dir)[name] for name in OPTIONS} == {n: v for n, (v, _) in OPTIONS.items()}

    setup.configure(build_dir, setup.cmake_options({}))
    assert {name: cached(build_dir)[name] for name in OPTIONS} == {n: d for n, (_, d) in OPTIONS.items()}
