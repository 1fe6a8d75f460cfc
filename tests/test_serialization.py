"""torch.save and torch.load with XPU tensors after `import vantrel`, in
PyTorch's current format and in its legacy one (which pickle uses for
storages): saved XPU storages are tagged with their device and load back
there, map_location moves checkpoints between the CPU and either XPU device in
every form that PyTorch takes, saving waits for the kernels writing what it
saves, and CPU checkpoints are written and read as before."""

import io
import os
import pickle
import subprocess
import sys
import textwrap

import pytest
import torch

import vantrel  # registers torch.xpu, and with it the device's place in torch.save and torch.load
import xpu_host


@pytest.fixture
def current(request):
    """The calling thread's current device for the test; device 0 afterwards."""
    torch.xpu.set_device(request.param)
    yield request.param
    torch.xpu.set_device(0)


def half_bits(*bits):
    """A binary16 tensor holding exactly these bit patterns."""
    signed = [b - 0x10000 if b >= 0x8000 else b for b in bits]
    return torch.tensor(signed, dtype=torch.int16).view(torch.float16)


def payload():
    """Tensors whose bits any conversion on the way would change: binary16 NaN
    payloads, negative zero and a subnormal; random floats; large integers."""
    g = torch.Generator().manual_seed(3)
    return {
        "half": half_bits(0x7E01, 0xFC01, 0x8000, 0x0001, 0x3C00, 0x7BFF).view(2, 3),
        "float": torch.randn(3, 5, generator=g),
        "long": torch.arange(-3, 3) * 2**40 + 1,
    }


def saved(obj, **kwargs):
    buffer = io.BytesIO()
    torch.save(obj, buffer, **kwargs)
    buffer.seek(0)
    return buffer


FORMATS = ["current", "legacy", "legacy, in a file"]


@pytest.fixture(params=FORMATS)
def save(request, tmp_path):
    """torch.save in the format of the parameter; returns the checkpoint, open
    for torch.load. The legacy loader reads a real file through its descriptor
    at the offset of each storage, and a buffer through its read method."""
    zipped = request.param == "current"
    files = []

    def to_file(obj):
        path = tmp_path / f"checkpoint{len(files)}.pt"
        torch.save(obj, path, _use_new_zipfile_serialization=zipped)
        files.append(open(path, "rb"))
        return files[-1]

    yield to_file if request.param.endswith("file") else lambda obj: saved(obj, _use_new_zipfile_serialization=zipped)
    for f in files:
        f.close()


# Ways of saving and loading again without map_location.
ROUND_TRIPS = {
    "torch.save": lambda obj: torch.load(saved(obj)),
    "torch.save, legacy format": lambda obj: torch.load(saved(obj, _use_new_zipfile_serialization=False)),
    "pickle": lambda obj: pickle.loads(pickle.dumps(obj)),
}


def restore_to(location):
    return lambda storage, _: torch.serialization.default_restore_location(storage, location)


SWAP = {"cpu": "xpu:1", "xpu:0": "xpu:1", "xpu:1": "xpu:0"}

# map_location, and where a tensor saved from `src` lands while `cur` is the current device.
MAP_LOCATIONS = {
    "None": (None, lambda src, cur: src),
    "'cpu'": ("cpu", lambda src, cur: "cpu"),
    "'xpu'": ("xpu", lambda src, cur: f"xpu:{cur}"),
    "'xpu:0'": ("xpu:0", lambda src, cur: "xpu:0"),
    "'xpu:1'": ("xpu:1", lambda src, cur: "xpu:1"),
    "device('cpu')": (torch.device("cpu"), lambda src, cur: "cpu"),
    "device('xpu')": (torch.device("xpu"), lambda src, cur: f"xpu:{cur}"),
    "device('xpu', 0)": (torch.device("xpu", 0), lambda src, cur: "xpu:0"),
    "device('xpu', 1)": (torch.device("xpu", 1), lambda src, cur: "xpu:1"),
    "dict swapping devices": (SWAP, lambda src, cur: SWAP[src]),
    "dict to 'xpu'": ({"cpu": "xpu", "xpu:1": "xpu"}, lambda src, cur: f"xpu:{cur}" if src != "xpu:0" else src),
    "dict of one device": ({"xpu:1": "cpu"}, lambda src, cur: "cpu" if src == "xpu:1" else src),
    "function placing on xpu:1": (restore_to("xpu:1"), lambda src, cur: "xpu:1"),
    "function placing on 'xpu'": (restore_to("xpu"), lambda src, cur: f"xpu:{cur}"),
    "function returning None": (lambda storage, _: None, lambda src, cur: src),
    "function keeping the CPU storage": (lambda storage, _: storage, lambda src, cur: "cpu"),
}


@pytest.mark.parametrize("current", [0, 1], indirect=True)
@pytest.mark.parametrize("src", ["cpu", "xpu:0", "xpu:1"])
@pytest.mark.parametrize("map_location, lands", MAP_LOCATIONS.values(), ids=MAP_LOCATIONS.keys())
def test_load_places_each_tensor_with_its_bits(save, current, src, map_location, lands):
    expected = payload()
    loaded = torch.load(save({k: t.to(src) for k, t in expected.items()}), map_location=map_location)
    device = torch.device(lands(src, current))
    for name, want in expected.items():
        got = loaded[name]
        assert got.device == device, name
        assert got.dtype == want.dtype and got.shape == want.shape, name
        assert torch.equal(got.cpu().flatten().view(torch.uint8), want.flatten().view(torch.uint8)), name
        if device.type == "xpu":  # in memory of the device's allocator, not a CPU buffer labelled XPU
            assert xpu_host._test_is_live(got.data_ptr(), got.numel() * got.element_size()), name


@pytest.mark.parametrize("src", ["xpu:0", "xpu:1"])
def test_saved_xpu_storage_is_tagged_with_its_device(src):
    storage = torch.ones(2, device=src).storage().untyped()
    assert torch.serialization.location_tag(storage) == src


@pytest.mark.parametrize("src, map_location, lands", [
    ("xpu:0", None, "xpu:0"),
    ("xpu:1", None, "xpu:1"),
    ("xpu:1", "xpu:0", "xpu:0"),
    ("cpu", "xpu:1", "xpu:1"),
    ("xpu:0", "cpu", "cpu"),
])
def test_views_saved_together_share_one_storage_after_loading(save, src, map_location, lands):
    base = torch.arange(12.0, device=src)
    views = [base[2:6], base.view(3, 4).t(), base[::3]]
    a, b, c = torch.load(save(views), map_location=map_location)
    assert {t.device for t in (a, b, c)} == {torch.device(lands)}
    assert a.storage().data_ptr() == b.storage().data_ptr() == c.storage().data_ptr()
    assert (a.storage_offset(), b.stride(), c.stride()) == (2, (1, 4), (3,))
    assert [t.cpu().tolist() for t in (a, b, c)] == [t.cpu().tolist() for t in views]
    a[1] = -1.0  # element 3 of the base: row 0, column 3 of the view and item 1 of the strided one
    assert b[3, 0].item() == -1.0 and c[1].item() == -1.0


@pytest.mark.parametrize("src", ["cpu", "xpu:0", "xpu:1"])
def test_pickle_gives_each_tensor_back_on_its_device_with_its_bits(src):
    expected = payload()
    base = torch.arange(12.0)
    views = {"offset": lambda t: t[2:6], "transposed": lambda t: t.view(3, 4).t(), "strided": lambda t: t[::3]}
    sent = {k: t.to(src) for k, t in expected.items()}
    for name, view in views.items():  # views of a tensor on the device, not copies of CPU views
        expected[name], sent[name] = view(base), view(base.to(src))
    loaded = pickle.loads(pickle.dumps(sent))
    for name, want in expected.items():
        got = loaded[name]
        assert got.device == torch.device(src), name
        assert got.dtype == want.dtype and got.shape == want.shape, name
        assert (got.storage_offset(), got.stride()) == (want.storage_offset(), want.stride()), name
        assert torch.equal(got.cpu().contiguous().view(torch.uint8), want.contiguous().view(torch.uint8)), name
        if got.is_xpu:
            assert xpu_host._test_is_live(got.data_ptr(), got.numel() * got.element_size()), name


@pytest.mark.parametrize("device", [0, 1])
@pytest.mark.parametrize("round_trip", ROUND_TRIPS.values(), ids=ROUND_TRIPS.keys())
def test_a_result_saved_right_after_forward_holds_the_result(round_trip, device):
    """The kernel is still queued when the result is saved: saving must wait
    for it, or the checkpoint holds the output's unwritten memory."""
    g = torch.Generator().manual_seed(10 + device)
    x = ((torch.rand(2, 4096, generator=g) - 0.5) * (device + 1)).half().to(f"xpu:{device}")
    w = ((torch.rand(4, 4096, 16, generator=g) - 0.5) * 0.05).half().to(f"xpu:{device}")
    blocker = torch.zeros(1, device=f"xpu:{device}")
    xpu_host._test_delayed_fill(blocker, 0.3, 0)  # holds the queue: the kernel stays pending
    y = vantrel.forward(x, w)
    loaded = round_trip({"y": y})["y"]
    assert loaded.device == torch.device("xpu", device)
    assert torch.equal(loaded.cpu().view(torch.int16), y.cpu().view(torch.int16))
    assert not torch.equal(loaded.cpu(), torch.zeros_like(loaded.cpu()))


@pytest.mark.parametrize("round_trip", ROUND_TRIPS.values(), ids=ROUND_TRIPS.keys())
def test_saving_waits_for_a_queued_write_of_a_parameter(round_trip):
    model = torch.nn.Linear(4, 4).to("xpu:1")
    xpu_host._test_delayed_fill(model.weight.data, 0.3, 0x3F)
    loaded = round_trip(model.state_dict())["weight"]
    assert loaded.device == torch.device("xpu", 1)
    assert torch.equal(loaded.cpu().view(torch.uint8), torch.full((4, 16), 0x3F, dtype=torch.uint8))


def invalid_index_error(index):
    """What torch.xpu itself says of a device index that does not exist."""
    with pytest.raises(RuntimeError) as error:
        torch.xpu.synchronize(index)
    return str(error.value)


@pytest.mark.parametrize("src", ["cpu", "xpu:1"])
@pytest.mark.parametrize("map_location, index", [
    ("xpu:5", 5),
    (torch.device("xpu", 7), 7),
    ({"cpu": "xpu:2", "xpu:1": "xpu:2"}, 2),
    (restore_to("xpu:3"), 3),
], ids=["'xpu:5'", "device('xpu', 7)", "dict", "function"])
def test_a_device_that_does_not_exist_is_refused(save, src, map_location, index):
    checkpoint = save(torch.ones(3, device=src))
    with pytest.raises(RuntimeError) as error:
        torch.load(checkpoint, map_location=map_location)
    assert str(error.value) == invalid_index_error(index)


def test_a_checkpoint_tagged_with_a_device_that_does_not_exist_is_refused(save, monkeypatch):
    monkeypatch.setattr(torch.serialization, "location_tag", lambda storage: "xpu:7")
    checkpoint = save(torch.ones(3, device="xpu:0"))
    monkeypatch.undo()
    with pytest.raises(RuntimeError) as error:
        torch.load(checkpoint)
    assert str(error.value) == invalid_index_error(7)
    checkpoint.seek(0)
    assert torch.load(checkpoint, map_location={"xpu:7": "xpu:1"}).device == torch.device("xpu", 1)


# Each checkpoint in memory and in a file. The legacy format names each
# storage by its address, which differs from process to process: the script
# writes the name as "storage" instead (both as pickle writes a string, with
# its length first), and gives each legacy checkpoint one storage, since the
# format also orders storages by their names.
SAVE_CPU_CHECKPOINTS = textwrap.dedent("""
    import io, os, sys, tempfile, torch
    {imports}
    zipped = {zipped}
    g = torch.Generator().manual_seed(5)
    w, h = torch.randn(4, 4, generator=g), torch.randn(3, generator=g).half()
    if zipped:
        objs = [{{"w": w, "h": h, "n": 7}}]
    else:
        objs = [{{"w": w, "w.t": w.t(), "n": 7}}, {{"h": h[1:], "n": 7}}]
    for obj in objs:
        buffer = io.BytesIO()
        torch.save(obj, buffer, _use_new_zipfile_serialization=zipped)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "checkpoint.pt")
            torch.save(obj, path, _use_new_zipfile_serialization=zipped)
            with open(path, "rb") as f:
                in_file = f.read()
        address = str(next(iter(obj.values())).storage().untyped()._cdata).encode()
        pickled = lambda name: b"X" + len(name).to_bytes(4, "little") + name
        for checkpoint in (buffer.getvalue(), in_file):
            sys.stdout.buffer.write(checkpoint if zipped else checkpoint.replace(pickled(address), pickled(b"storage")))
""")


@pytest.mark.parametrize("zipped", [True, False])
def test_cpu_checkpoints_are_written_as_without_vantrel(zipped):
    def checkpoints(imports):
        env = dict(os.environ, PYTHONPATH=os.path.dirname(vantrel.__file__))
        script = SAVE_CPU_CHECKPOINTS.format(imports=imports, zipped=zipped)
        result = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, timeout=120)
        assert result.returncode == 0, result.stderr.decode()
        return result.stdout

    with_vantrel = checkpoints("import vantrel")
    assert with_vantrel.startswith(b"PK") if zipped else b"storage" in with_vantrel
    assert with_vantrel == checkpoints("")


@pytest.mark.parametrize("map_location", [None, "cpu", torch.device("cpu"), {"cpu": "cpu"}, lambda s, _: s])
def test_cpu_checkpoints_load_on_the_cpu(save, map_location):
    expected = payload()
    loaded = torch.load(save(expected), map_location=map_location)
    for name, want in expected.items():
        assert loaded[name].device == torch.device("cpu"), name
        assert torch.equal(loaded[name].view(torch.uint8), want.view(torch.uint8)), name
