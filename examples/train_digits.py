#!/usr/bin/env python3
"""Train two small classifiers on the handwritten digits that ship with scikit-learn.

The data set (sklearn.datasets.load_digits) holds 1797 grey 8x8 images of the
digits 0-9; it is read from inside scikit-learn, nothing is downloaded. The
script splits it 80/20 with a fixed seed and trains, with ozmir on the chosen
device:

  mlp  Linear(64, 128) - ReLU - Linear(128, 10)
  cnn  Conv2d(1, 16, 3, padding=1) - ReLU - Flatten - Linear(1024, 10)

both with cross_entropy_loss, Adam and shuffled minibatches. Data goes in and
out as NumPy arrays (Tensor(array), numpy.asarray(tensor)). After training it
reports the test accuracy, saves the weights with ozmir.save, loads them into
a freshly built model with load_state_dict and checks that the reloaded model
scores exactly the same. With matplotlib installed it also draws
digits_results.png: the loss curves of both models and a grid of test digits
with predicted and true labels, errors marked.

It is a demonstration, not a benchmark: the weights start from fresh random
draws on every run (ozmir's generator is seeded by the operating system), so
the last digit of the accuracy varies a little from run to run.

    pip install scikit-learn matplotlib
    python examples/train_digits.py                   # host
    python examples/train_digits.py --device vulkan:0 # a GPU adapter
"""
import argparse
import sys
import time
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

import ozmir

try:
    from sklearn.datasets import load_digits
    from sklearn.model_selection import train_test_split
except ImportError:  # scikit-learn is an example dependency, not a library one
    sys.exit("This example needs scikit-learn: pip install scikit-learn")

NUM_CLASSES = 10
TARGETS = {"mlp": 0.95, "cnn": 0.96}

Floats = npt.NDArray[np.float32]
Ints = npt.NDArray[np.int64]
Data = tuple[Floats, Ints, Floats, Ints]  # x_train, y_train, x_test, y_test


def build_model(kind: str, device: str) -> ozmir.Sequential:
    if kind == "mlp":
        return ozmir.Sequential(
            ozmir.Linear(64, 128, device=device),
            ozmir.ReLU(),
            ozmir.Linear(128, NUM_CLASSES, device=device),
        )
    # (N, 1, 8, 8) -> conv (N, 16, 8, 8) -> flatten (N, 1024) -> (N, 10)
    return ozmir.Sequential(
        ozmir.Conv2d(1, 16, 3, padding=1, device=device),
        ozmir.ReLU(),
        ozmir.Flatten(),
        ozmir.Linear(16 * 8 * 8, NUM_CLASSES, device=device),
    )


def input_shape(kind: str, n: int) -> tuple[int, ...]:
    return (n, 64) if kind == "mlp" else (n, 1, 8, 8)


def predict(model: ozmir.Sequential, kind: str, x: Floats, device: str) -> Ints:
    logits = model(ozmir.Tensor(x.reshape(input_shape(kind, len(x))), device=device))
    predicted: Ints = np.asarray(logits).argmax(axis=1)
    return predicted


def accuracy(model: ozmir.Sequential, kind: str, x: Floats, labels: Ints, device: str) -> float:
    return float((predict(model, kind, x, device) == labels).mean())


def train(kind: str, data: Data, args: argparse.Namespace) -> tuple[ozmir.Sequential, float, float, list[float]]:
    x_train, y_train, x_test, y_test = data
    rng = np.random.default_rng(args.seed)
    one_hot = np.eye(NUM_CLASSES, dtype=np.float32)[y_train]

    model = build_model(kind, args.device)
    params = model.parameters()
    opt = ozmir.Adam(params, lr=args.lr)

    # The differentiated function takes the parameters positionally (they share
    # storage and ids with the model's own tensors) and reads the current
    # minibatch from `batch`.
    batch: dict[str, ozmir.Tensor] = {}

    def loss_fn(*_params: ozmir.Tensor) -> ozmir.Tensor:
        return ozmir.cross_entropy_loss(model(batch["x"]), batch["y"])

    loss_and_grads = ozmir.value_and_grad(loss_fn)

    print(f"\n== {kind}\n" + "\n".join("   " + line for line in repr(model).splitlines()))
    start = time.perf_counter()
    n = len(x_train)
    curve = []
    for epoch in range(1, args.epochs + 1):
        order = rng.permutation(n)
        total, seen = 0.0, 0
        for lo in range(0, n, args.batch_size):
            idx = order[lo:lo + args.batch_size]
            batch["x"] = ozmir.Tensor(x_train[idx].reshape(input_shape(kind, len(idx))), device=args.device)
            batch["y"] = ozmir.Tensor(one_hot[idx], device=args.device)
            loss, grads = loss_and_grads(*params)
            opt.step(grads)
            total += loss.item() * len(idx)
            seen += len(idx)
        curve.append(total / seen)
        if epoch == 1 or epoch % args.report_every == 0 or epoch == args.epochs:
            print(f"{kind} epoch {epoch:3d}/{args.epochs}  loss {total / seen:.4f}  "
                  f"elapsed {time.perf_counter() - start:6.1f}s", flush=True)
    elapsed = time.perf_counter() - start

    acc = accuracy(model, kind, x_test, y_test, args.device)
    verdict = "meets" if acc >= TARGETS[kind] else "BELOW"
    print(f"{kind} test accuracy {acc:.4f} ({verdict} the {TARGETS[kind]:.0%} target), "
          f"trained in {elapsed:.1f}s on {args.device}")
    return model, acc, elapsed, curve


def save_and_reload(kind: str, model: ozmir.Sequential, acc: float, data: Data, args: argparse.Namespace) -> bool:
    """Saves the weights, loads them into a fresh model, checks the accuracy."""
    path = Path(args.out_dir) / f"digits_{kind}.safetensors"
    ozmir.save(model.state_dict(), path)
    fresh = build_model(kind, args.device)
    fresh.load_state_dict(ozmir.load(path, device=args.device))
    reloaded = accuracy(fresh, kind, data[2], data[3], args.device)
    same = reloaded == acc
    print(f"{kind} saved to {path}; reloaded model test accuracy {reloaded:.4f} "
          f"({'same' if same else 'DIFFERENT'})")
    return same


def draw(path: Path, curves: dict[str, list[float]], x_test: Floats, y_test: Ints, predicted: Ints,
         kind: str) -> bool:
    """The loss curves and a grid of test digits labelled predicted/true,
    mistakes in red. False when matplotlib is not installed."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("(no picture: matplotlib is not installed)")
        return False
    wrong = np.flatnonzero(predicted != y_test)
    right = np.flatnonzero(predicted == y_test)
    shown = np.sort(np.concatenate([wrong[:12], right[:max(0, 40 - min(len(wrong), 12))]]))
    # Left: the loss curves; right: a 5 x 8 grid of digits.
    fig = plt.figure(figsize=(14, 6), layout="constrained")
    layout = fig.add_gridspec(5, 14)
    ax = fig.add_subplot(layout[:, :5])
    for name, curve in curves.items():
        ax.plot(range(1, len(curve) + 1), curve, marker=".", label=name)
    ax.set(xlabel="epoch", ylabel="mean cross-entropy per image", yscale="log", title="training loss")
    ax.grid(True, alpha=0.3)
    ax.legend()
    cells: list[Any] = [fig.add_subplot(layout[r, 6 + c]) for r in range(5) for c in range(8)]
    cells[3].set_title(f"{kind} on test digits, predicted/true: {len(wrong)} of {len(y_test)} wrong (red)\n\n",
                       loc="center")
    for cell, i in zip(cells, shown):
        mistake = bool(predicted[i] != y_test[i])
        cell.imshow(x_test[i].reshape(8, 8), cmap="gray_r", vmin=0.0, vmax=1.0)
        cell.set_xlabel(f"{predicted[i]}/{y_test[i]}", color="red" if mistake else "black", fontsize=10)
        cell.set_xticks([])
        cell.set_yticks([])
        for spine in cell.spines.values():
            spine.set_color("red" if mistake else "lightgray")
            spine.set_linewidth(2.5 if mistake else 0.5)
    for cell in cells[len(shown):]:
        cell.axis("off")
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return True


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--device", default="cpu", help="cpu (default) or a GPU device such as vulkan:0")
    parser.add_argument("--model", choices=["mlp", "cnn", "both"], default="both")
    parser.add_argument("--epochs", type=int, default=30)
    parser.add_argument("--batch-size", type=int, default=32)
    parser.add_argument("--lr", type=float, default=0.002)
    parser.add_argument("--seed", type=int, default=0, help="seed of the split and the batch order")
    parser.add_argument("--report-every", type=int, default=5, help="print a progress line every N epochs")
    parser.add_argument("--out-dir", default=str(Path(__file__).resolve().parent),
                        help="where the .safetensors files and digits_results.png go")
    args = parser.parse_args()

    digits = load_digits()
    x = (digits.data / 16.0).astype(np.float32)  # pixels 0..16 -> 0..1
    y = digits.target.astype(np.int64)
    x_train, x_test, y_train, y_test = train_test_split(
        x, y, test_size=0.2, random_state=args.seed, stratify=y)
    data: Data = (x_train, y_train, x_test, y_test)
    print(f"digits: {len(x_train)} training and {len(x_test)} test images, device {args.device}")

    ok = True
    kinds = ["mlp", "cnn"] if args.model == "both" else [args.model]
    summary = []
    curves: dict[str, list[float]] = {}
    predicted: Ints = np.zeros(0, np.int64)
    for kind in kinds:
        model, acc, elapsed, curves[kind] = train(kind, data, args)
        ok &= save_and_reload(kind, model, acc, data, args)
        predicted = predict(model, kind, x_test, args.device)
        summary.append(f"{kind} {acc:.2%} in {elapsed:.1f}s")
    print("\nsummary: " + ", ".join(summary))
    picture = Path(args.out_dir) / "digits_results.png"
    if draw(picture, curves, x_test, y_test, predicted, kinds[-1]):
        print(f"picture: {picture.resolve()}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
