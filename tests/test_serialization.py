"""torch.save and torch.load with XPU tensors after `import vantrel`: saved
XPU storages are tagged with their device and load back there, map_location
moves checkpoints between the CPU and either XPU device in every form that
PyTorch takes, saving waits for the kernels writing what it saves, and CPU
checkpoints are written and read as before."""

import io
import os
import re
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
def test_load_places_each_tensor_with_its_bits(current, src, map_location, lands):
    expected = payload()
    loaded = torch.load(saved({k: t.to(src) for k, t in expected.items()}), map_location=map_location)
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
def test_views_saved_together_share_one_storage_after_loading(src, map_location, lands):
    base = torch.arange(12.0, device=src)
    views = [base[2:6], base.view(3, 4).t(), base[::3]]
    a, b, c = torch.load(saved(views), map_location=map_location)
    assert {t.device for t in (a, b, c)} == {torch.device(lands)}
    assert a.storage().data_ptr() == b.storage().data_ptr() == c.storage().data_ptr()
    assert (a.storage_offset(), b.stride(), c.stride()) == (2, (1, 4), (3,))
    a[1] = -1.0  # element 3 of the base: row 0, column 3 of the view and item 1 of the strided one
    assert b[3, 0].item() == -1.0 and c[1].item() == -1.0


@pytest.mark.parametrize("device", [0, 1])
def test_a_result_saved_right_after_forward_holds_the_result(device):
    """The kernel is still queued when torch.save runs: saving must wait for
    it, or the checkpoint holds the output's unwritten memory."""
    g = torch.Generator().manual_seed(10 + device)
    x = ((torch.rand(2, 4096, generator=g) - 0.5) * (device + 1)).half().to(f"xpu:{device}")
    w = ((torch.rand(4, 4096, 16, generator=g) - 0.5) * 0.05).half().to(f"xpu:{device}")
    blocker = torch.zeros(1, device=f"xpu:{device}")
    xpu_host._test_delayed_fill(blocker, 0.3, 0)  # holds the queue: the kernel stays pending
    y = vantrel.forward(x, w)
    checkpoint = saved({"y": y})
    loaded = torch.load(checkpoint)["y"]
    assert loaded.device == torch.device("xpu", device)
    assert torch.equal(loaded.cpu().view(torch.int16), y.cpu().view(torch.int16))
    assert not torch.equal(loaded.cpu(), torch.zeros_like(loaded.cpu()))


def test_saving_waits_for_a_queued_write_of_a_parameter():
    model = torch.nn.Linear(4, 4).to("xpu:1")
    xpu_host._test_delayed_fill(model.weight.data, 0.3, 0x3F)
    loaded = torch.load(saved(model.state_dict()), map_location="cpu")
    assert torch.equal(loaded["weight"].view(torch.uint8), torch.full((4, 16), 0x3F, dtype=torch.uint8))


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
def test_a_device_that_does_not_exist_is_refused(src, map_location, index):
    checkpoint = saved(torch.ones(3, device=src))
    with pytest.raises(RuntimeError) as error:
        torch.load(checkpoint, map_location=map_location)
    assert str(error.value) == invalid_index_error(index)


def test_a_checkpoint_tagged_with_a_device_that_does_not_exist_is_refused(monkeypatch):
    monkeypatch.setattr(torch.serialization, "location_tag", lambda storage: "xpu:7")
    checkpoint = saved(torch.ones(3, device="xpu:0"))
    monkeypatch.undo()
    with pytest.raises(RuntimeError) as error:
        torch.load(checkpoint)
    assert str(error.value) == invalid_index_error(7)
    checkpoint.seek(0)
    assert torch.load(checkpoint, map_location={"xpu:7": "xpu:1"}).device == torch.device("xpu", 1)


LEGACY = "a checkpoint in PyTorch's legacy format (torch.save with _use_new_zipfile_serialization=False) cannot"


@pytest.mark.parametrize("map_location", ["xpu", "xpu:1", torch.device("xpu", 0), {"cpu": "xpu:0"}])
def test_a_legacy_checkpoint_is_refused_on_xpu_rather_than_loaded_unwritten(map_location):
    """PyTorch's legacy loader would read the bytes of a storage placed on an
    XPU device into a buffer of its own and drop them."""
    checkpoint = saved(torch.arange(4.0), _use_new_zipfile_serialization=False)
    with pytest.raises(RuntimeError, match="^" + re.escape(LEGACY)):
        torch.load(checkpoint, map_location=map_location)
    checkpoint.seek(0)
    assert torch.equal(torch.load(checkpoint, map_location="cpu"), torch.arange(4.0))


# The current format only: the legacy one names storages by their addresses.
SAVE_CPU_CHECKPOINT = textwrap.dedent("""
    import io, sys, torch
    {imports}
    g = torch.Generator().manual_seed(5)
    obj = {{"w": torch.randn(4, 4, generator=g), "h": torch.randn(3, generator=g).half(), "n": 7}}
    buffer = io.BytesIO()
    torch.save(obj, buffer)
    sys.stdout.buffer.write(buffer.getvalue())
""")


def test_cpu_checkpoints_are_written_as_without_vantrel():
    def checkpoints(imports):
        env = dict(os.environ, PYTHONPATH=os.path.dirname(vantrel.__file__))
        result = subprocess.run([sys.executable, "-c", SAVE_CPU_CHECKPOINT.format(imports=imports)], env=env,
                                capture_output=True, timeout=120)
        assert result.returncode == 0, result.stderr.decode()
        return result.stdout

    with_vantrel = checkpoints("import vantrel")
    assert with_vantrel.startswith(b"PK") and with_vantrel == checkpoints("")


@pytest.mark.parametrize("zipped", [True, False])
@pytest.mark.parametrize("map_location", [None, "cpu", torch.device("cpu"), {"cpu": "cpu"}, lambda s, _: s])
def test_cpu_checkpoints_load_on_the_cpu(zipped, map_location):
    expected = payload()
    loaded = torch.load(saved(expected, _use_new_zipfile_serialization=zipped), map_location=map_location)
    for name, want in expected.items():
        assert loaded[name].device == torch.device("cpu"), name
        assert torch.equal(loaded[name].view(torch.uint8), want.view(torch.uint8)), name
