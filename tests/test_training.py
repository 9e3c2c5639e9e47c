"""End to end: small models trained through value_and_grad and each optimiser.

Every model starts from fixed seeded weights (load_state_dict), so each run
trains the same way and the thresholds hold with wide margins."""
import importlib.util
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import ozmir
from conftest import sanitized

from helpers import DEVICES, tensor

OPTIMISERS = {
    "sgd": lambda ps: ozmir.SGD(ps, lr=0.1),
    "sgd-momentum": lambda ps: ozmir.SGD(ps, lr=0.05, momentum=0.9, weight_decay=1e-4),
    "adam": lambda ps: ozmir.Adam(ps, lr=0.05),
    "adamw": lambda ps: ozmir.AdamW(ps, lr=0.05),
}


def fixed_start(model, seed, device, embeddings=()):
    """Replace the model's random initial weights with He-normal draws from a
    seeded generator (1/sqrt(dim) for the embedding tables named in
    `embeddings`) and zero biases, so every run trains from the same start."""
    rng = np.random.default_rng(seed)
    state = {}
    for key, t in sorted(model.state_dict().items()):
        shape = t.shape
        if key.endswith(".bias"):
            values = np.zeros(shape)
        else:
            fan_in = int(np.prod(shape[1:]))
            std = 1 / np.sqrt(fan_in) if key in embeddings else np.sqrt(2 / fan_in)
            values = rng.standard_normal(shape) * std
        state[key] = tensor(values, device)
    model.load_state_dict(state)
    return model


def train(model, loss_of_output, x, steps, make_opt):
    params = model.parameters()
    opt = make_opt(params)
    step = ozmir.value_and_grad(lambda *ps: loss_of_output(model(x)))
    losses = []
    for _ in range(steps):
        loss, grads = step(*params)
        assert len(grads) == len(params)
        opt.step(grads)
        losses.append(loss.item())
    return losses


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("opt", OPTIMISERS)
def test_regression_loss_falls(device, opt):
    rng = np.random.default_rng(0)
    x = rng.standard_normal((16, 3))
    y = (x @ np.array([[1.0], [-2.0], [0.5]]) + 0.3) / 2
    model = ozmir.Sequential(ozmir.Linear(3, 8, device=device), ozmir.Tanh(), ozmir.Linear(8, 1, device=device))
    fixed_start(model, 2, device)
    target = tensor(y, device)
    losses = train(model, lambda out: ozmir.mse_loss(out, target), tensor(x, device), 40, OPTIMISERS[opt])
    assert losses[-1] < 0.3 * losses[0]


@pytest.mark.parametrize("device", DEVICES)
def test_classifiers_with_embedding_and_conv_learn(device):
    rng = np.random.default_rng(1)
    # token pairs -> class "first token is even"
    tokens = rng.integers(0, 6, size=(12, 2))
    onehot = np.eye(2)[tokens[:, 0] % 2]
    model = ozmir.Sequential(ozmir.Embedding(6, 4, device=device), ozmir.Flatten(), ozmir.Linear(8, 2, device=device))
    fixed_start(model, 3, device, embeddings={"0.weight"})
    table = np.asarray(model.state_dict()["0.weight"].to_list())
    target = tensor(onehot, device)
    losses = train(model, lambda out: ozmir.cross_entropy_loss(out, target), tensor(tokens, device), 30,
                   OPTIMISERS["adam"])
    assert losses[-1] < 0.3 * losses[0]
    assert not np.array_equal(np.asarray(model.state_dict()["0.weight"].to_list()), table)  # the table trained

    # 4x4 images -> class "bright left half"
    images = rng.random((8, 1, 4, 4))
    labels = (images[:, 0, :, :2].mean(axis=(1, 2)) > images[:, 0, :, 2:].mean(axis=(1, 2))).astype(int)
    cnn = ozmir.Sequential(ozmir.Conv2d(1, 2, 3, padding=1, device=device), ozmir.ReLU(), ozmir.Flatten(),
                           ozmir.Linear(32, 2, device=device))
    fixed_start(cnn, 4, device)
    target = tensor(np.eye(2)[labels], device)
    losses = train(cnn, lambda out: ozmir.cross_entropy_loss(out, target), tensor(images, device), 30,
                   OPTIMISERS["adam"])
    assert losses[-1] < 0.5 * losses[0]


@pytest.mark.skipif(importlib.util.find_spec("sklearn") is None, reason="scikit-learn not installed")
def test_digits_example_runs(tmp_path):
    script = Path(__file__).resolve().parent.parent / "examples" / "train_digits.py"
    # the child imports the same ozmir as this process
    path = os.pathsep.join(filter(None, [os.path.dirname(ozmir.__file__), os.environ.get("PYTHONPATH")]))
    run = subprocess.run([sys.executable, str(script), "--epochs", "2", "--out-dir", str(tmp_path)],
                         capture_output=True, text=True, timeout=600, env=dict(os.environ, PYTHONPATH=path))
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.count("(same)") == 2
    files = ["digits_cnn.safetensors", "digits_mlp.safetensors"]
    if importlib.util.find_spec("matplotlib") is not None:  # the picture comes with matplotlib
        files.append("digits_results.png")
        assert f"picture: {(tmp_path / 'digits_results.png').resolve()}" in run.stdout
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(files)


@pytest.mark.skipif(sanitized, reason="the MPI runtime's libraries are not built for the preloaded sanitizers; "
                                      "the ozmir calls it makes are covered under them by the other tests")
@pytest.mark.skipif(importlib.util.find_spec("sklearn") is None or importlib.util.find_spec("mpi4py") is None,
                    reason="scikit-learn or mpi4py not installed")
def test_data_parallel_example_two_ranks():
    """Two MPI ranks on this machine (loopback and shared memory only): the
    ranks end bit-identical and the model learns."""
    mpiexec = shutil.which("mpiexec", path=os.path.dirname(sys.executable)) or shutil.which("mpiexec")
    if mpiexec is None:
        pytest.skip("no mpiexec (pip install mpich)")
    script = Path(__file__).resolve().parent.parent / "examples" / "train_data_parallel.py"
    path = os.pathsep.join(filter(None, [os.path.dirname(ozmir.__file__), os.environ.get("PYTHONPATH")]))
    env = dict(os.environ, PYTHONPATH=path, UCX_TLS="self,sm", UCX_NET_DEVICES="lo")
    run = subprocess.run([mpiexec, "-n", "2", "-launcher", "fork", "-hosts", "localhost", "-iface", "lo",
                          sys.executable, str(script), "--epochs", "10"],
                         capture_output=True, text=True, timeout=600, env=env)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "parameters identical on all 2 ranks" in run.stdout, run.stdout
    acc = float(re.search(r"test accuracy ([0-9.]+)", run.stdout).group(1))
    assert acc >= 0.9, run.stdout
