"""pip install . packages exactly what that install's CMake install produced:
a file an earlier install left in build-pip (a module, a library in
vantrel.libs) is not packaged again, and a module the CMake install does not
produce fails the install, even with an old copy of it still in build-pip.
setup.py builds in the source tree's build-pip wherever it is run from, and
refuses an output folder inside the staging folder of its install."""

import importlib.machinery
import os
import subprocess

import pytest
from setuptools.errors import OptionError

from test_install_options import ROOT, load_setup

SUFFIX = importlib.machinery.EXTENSION_SUFFIXES[0]
MODULES = [f"vantrel{SUFFIX}", f"xpu_host{SUFFIX}"]
LIBRARIES = ["vantrel.libs/libvantrel_platform.so", "vantrel.libs/libvantrel_sycl.so"]
# What an earlier install left where the wheel is made: a module and a library
# its build had and this one no longer has.
STALE = ["stale_module.py", "vantrel.libs/libstale.so"]


def write(path, text=""):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def files(folder):
    """Every file under `folder`, as paths relative to it."""
    return {os.path.relpath(os.path.join(d, name), folder) for d, _, names in os.walk(folder) for name in names}


def fake_cmake_install(produced, text="new"):
    """Stands in for `cmake --install`: writes the files `produced` into the prefix."""
    def install(prefix):
        for name in produced:
            write(os.path.join(prefix, name), text)
    return install


@pytest.fixture
def build_base(tmp_path):
    """build-pip after an earlier install (into build-pip/lib) whose build
    produced a library this one no longer has, with the stale files planted
    beside its files, and an object file in the CMake build tree."""
    base = str(tmp_path / "build-pip")
    out = os.path.join(base, "lib")
    load_setup().install_fresh(fake_cmake_install(MODULES + LIBRARIES + ["vantrel.libs/libdropped.so"], "old"), out,
                               MODULES, build_base=base)
    for name in STALE:
        write(os.path.join(out, name), "stale")
    write(os.path.join(base, "cmake", "CMakeFiles", "vantrel.dir", "module.cpp.o"))
    return base


def test_the_wheel_folder_holds_only_what_this_install_produced(build_base):
    out = os.path.join(build_base, "lib")
    load_setup().install_fresh(fake_cmake_install(MODULES + LIBRARIES), out, MODULES, build_base=build_base)
    assert files(out) == set(MODULES + LIBRARIES)
    for name in files(out):
        with open(os.path.join(out, name)) as f:
            assert f.read() == "new", name
    # The CMake build tree stays, so that the next install recompiles only what its options change.
    assert os.path.exists(os.path.join(build_base, "cmake", "CMakeFiles", "vantrel.dir", "module.cpp.o"))


@pytest.mark.parametrize("missing", MODULES)
def test_a_module_the_install_did_not_produce_fails_it(build_base, missing):
    # The earlier install produced the module, and its copy is still in build-pip.
    produced = [name for name in MODULES + LIBRARIES if name != missing]
    with pytest.raises(RuntimeError) as failure:
        load_setup().install_fresh(fake_cmake_install(produced), os.path.join(build_base, "lib"), MODULES,
                                   build_base=build_base)
    assert str(failure.value) == f"the CMake build produced no {missing}"


def test_an_in_place_build_leaves_the_source_tree_as_it_is(tmp_path, build_base):
    source = str(tmp_path / "source")
    write(os.path.join(source, "setup.py"))
    load_setup().install_fresh(fake_cmake_install(MODULES + LIBRARIES), source, MODULES, empty_out=False,
                               build_base=build_base)
    assert files(source) == set(MODULES + LIBRARIES + ["setup.py"])


@pytest.mark.parametrize("folder", [
    "source",                      # outside build-pip
    "build-pip",                   # build-pip itself
    "build-pip/lib/..",
    "build-pip/cmake",             # the CMake build tree, reused by the next install
    "build-pip/cmake/CMakeFiles",
    "build-pip/link-to-source",    # a link inside build-pip to a folder outside
])
def test_only_folders_of_the_install_are_emptied(tmp_path, build_base, folder):
    write(str(tmp_path / "source" / "setup.py"))
    os.symlink(tmp_path / "source", tmp_path / "build-pip" / "link-to-source")
    before = files(str(tmp_path))
    with pytest.raises(RuntimeError, match="^not emptying "):
        load_setup().empty_folder(str(tmp_path / folder), build_base)
    assert files(str(tmp_path)) == before


@pytest.mark.parametrize("out", [
    "build-pip/staging",
    "build-pip/staging/lib",
    "link-to-staging",             # a link outside build-pip to the staging folder
])
def test_an_output_folder_inside_staging_is_refused_before_anything_is_done(tmp_path, build_base, out):
    """Else the install would empty the folder it has just filled, or copy a
    folder onto itself, and report success with nothing in it."""
    os.symlink(tmp_path / "build-pip" / "staging", tmp_path / "link-to-staging")
    before = files(str(tmp_path))
    staging = os.path.realpath(tmp_path / "build-pip" / "staging")
    with pytest.raises(OptionError) as refusal:
        load_setup().install_fresh(fake_cmake_install(MODULES + LIBRARIES), str(tmp_path / out), MODULES,
                                   build_base=build_base)
    assert str(refusal.value).startswith(f"cannot build into {os.path.realpath(tmp_path / out)}: it is ")
    assert str(refusal.value).endswith(f"; give --build-lib a folder outside {staging}")
    assert files(str(tmp_path)) == before


def setuptools_folders():
    """The folders setuptools makes this project's wheel from, with setup.py's
    own arguments: the one the modules are installed into, then bdist_wheel's."""
    from setuptools import Distribution
    dist = Distribution(load_setup().setup_arguments())
    build = dist.get_command_obj("build")
    build.ensure_finalized()
    bdist_wheel = dist.get_command_obj("bdist_wheel")
    bdist_wheel.ensure_finalized()
    return build.build_lib, bdist_wheel.bdist_dir


def test_setup_py_builds_in_the_source_tree_wherever_it_is_run_from(tmp_path, monkeypatch):
    """Run from another directory, it would otherwise build in that
    directory's build-pip, which is not the folder it may empty."""
    monkeypatch.chdir(tmp_path)
    base = os.path.join(ROOT, "build-pip")
    for folder in setuptools_folders():
        assert os.path.isabs(folder) and os.path.commonpath([folder, base]) == base, folder


# Its first build compiles the whole project: a limit of its own, well above that.
@pytest.mark.timeout(600)
def test_pip_install_packages_no_file_an_earlier_install_left(tmp_path):
    """The real install, with the repository's build-pip (its first build
    takes most of a minute, later ones a few seconds): files planted in the
    folders the wheel is made from are not installed."""
    lib, bdist = setuptools_folders()
    for name in STALE:
        write(os.path.join(lib, name), "stale")
    write(os.path.join(bdist, "stale_in_bdist.py"), "stale")
    # The install is not what runs under AddressSanitizer, nor sees the build tree's modules.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONPATH")}
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", venv], check=True, env=env)
    pip = subprocess.run([venv / "bin" / "pip", "install", "-q", "--disable-pip-version-check",
                          "--no-build-isolation", "--no-index", ROOT],
                         cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert pip.returncode == 0, pip.stdout
    listed = subprocess.run([venv / "bin" / "python", "-c",
                             "import importlib.metadata as m; print(*m.files('vantrel'), sep='\\n')"],
                            cwd=tmp_path, env=env, check=True, stdout=subprocess.PIPE, text=True).stdout.split()
    assert {name for name in listed if ".dist-info/" not in name} == set(MODULES + LIBRARIES)
