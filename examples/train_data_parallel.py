#!/usr/bin/env python3
"""Data-parallel training of the digits MLP across processes, and machines, with MPI.

    mpiexec -n 2 python examples/train_data_parallel.py
    mpiexec -f hosts -n 8 python examples/train_data_parallel.py   # across the machines in `hosts`

The MPI library comes from PyPI (pip install mpi4py mpich scikit-learn); no
system MPI is needed. The same script spans machines when mpiexec is given a
host file, one host name per line (each machine needs the same Python
environment and this script at the same path).

What each rank does:

- reads its own shard of the training set (rank r of n takes rows r, r + n, ...);
- builds the model from rank 0's initial weights (broadcast once), then its
  optimiser; ozmir's load_state_dict replaces tensors, so the optimiser must
  be built after loading;
- per step, computes the gradients of its own minibatch with value_and_grad,
  sums every rank's gradients with one Allreduce over a NumPy buffer holding
  them all, divides by the number of ranks and steps its optimiser.

Every rank applies the same averaged gradient to the same weights, so the
ranks stay bit-identical. At the end rank 0 gathers a SHA-256 digest of every
rank's parameters and fails loudly (exit status 1) if any differ. Rank 0
prints the progress.
"""
import argparse
import hashlib
import sys
import time

import numpy as np
import numpy.typing as npt

import ozmir

try:
    from mpi4py import MPI
    from sklearn.datasets import load_digits
    from sklearn.model_selection import train_test_split
except ImportError as exc:  # example dependencies, not library ones
    sys.exit(f"This example needs mpi4py, an MPI library and scikit-learn "
             f"(pip install mpi4py mpich scikit-learn): {exc}")

NUM_CLASSES = 10


def build_model() -> ozmir.Sequential:
    return ozmir.Sequential(ozmir.Linear(64, 128), ozmir.ReLU(), ozmir.Linear(128, NUM_CLASSES))


def digest(params: list[ozmir.Tensor]) -> str:
    h = hashlib.sha256()
    for p in params:
        h.update(np.asarray(p).tobytes())
    return h.hexdigest()


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--epochs", type=int, default=20)
    parser.add_argument("--batch-size", type=int, default=16, help="minibatch per rank")
    parser.add_argument("--lr", type=float, default=0.002)
    parser.add_argument("--seed", type=int, default=0, help="seed of the split and the batch order")
    args = parser.parse_args()

    comm = MPI.COMM_WORLD
    rank, size = comm.Get_rank(), comm.Get_size()
    say = print if rank == 0 else (lambda *a, **k: None)

    # This rank's shard; every shard gets the same length so that all ranks
    # take the same number of steps (each step is one collective call).
    digits = load_digits()
    x = (digits.data / 16.0).astype(np.float32)
    y = digits.target.astype(np.int64)
    x_train, x_test, y_train, y_test = train_test_split(x, y, test_size=0.2, random_state=args.seed, stratify=y)
    per_rank = len(x_train) // size
    x_mine = x_train[rank::size][:per_rank]
    y_mine = np.eye(NUM_CLASSES, dtype=np.float32)[y_train[rank::size][:per_rank]]
    say(f"{size} ranks, {per_rank} training images each, minibatch {args.batch_size} per rank")

    # Rank 0's initial weights for everyone, then the optimiser over them.
    model = build_model()
    start_state = comm.bcast({k: np.asarray(v) for k, v in model.state_dict().items()} if rank == 0 else None)
    model.load_state_dict({k: ozmir.Tensor(v) for k, v in start_state.items()})
    params = model.parameters()
    opt = ozmir.Adam(params, lr=args.lr)

    batch: dict[str, ozmir.Tensor] = {}
    loss_and_grads = ozmir.value_and_grad(lambda *_: ozmir.cross_entropy_loss(model(batch["x"]), batch["y"]))

    # One buffer for all gradients: one Allreduce per step.
    sizes = [p.numel for p in params]
    offsets = np.cumsum([0] + sizes)
    flat: npt.NDArray[np.float32] = np.empty(int(offsets[-1]), np.float32)

    rng = np.random.default_rng([args.seed, rank])
    steps = per_rank // args.batch_size
    start = time.perf_counter()
    for epoch in range(1, args.epochs + 1):
        order = rng.permutation(per_rank)
        total = 0.0
        for s in range(steps):
            idx = order[s * args.batch_size:(s + 1) * args.batch_size]
            batch["x"], batch["y"] = ozmir.Tensor(x_mine[idx]), ozmir.Tensor(y_mine[idx])
            loss, grads = loss_and_grads(*params)
            for g, lo, hi in zip(grads, offsets[:-1], offsets[1:]):
                flat[lo:hi] = np.asarray(g).ravel()
            comm.Allreduce(MPI.IN_PLACE, flat, op=MPI.SUM)
            flat /= np.float32(size)
            opt.step([ozmir.Tensor(flat[lo:hi], p.shape) for p, lo, hi in zip(params, offsets[:-1], offsets[1:])])
            total += loss.item()
        mean_loss = comm.allreduce(total / max(steps, 1), op=MPI.SUM) / size
        if epoch == 1 or epoch % 5 == 0 or epoch == args.epochs:
            say(f"epoch {epoch:3d}/{args.epochs}  loss {mean_loss:.4f}  elapsed {time.perf_counter() - start:5.1f}s",
                flush=True)

    predicted = np.asarray(model(ozmir.Tensor(x_test))).argmax(axis=1)
    acc = float((predicted == y_test).mean())
    digests = comm.gather(digest(params), root=0)
    if rank == 0:
        assert digests is not None
        if len(set(digests)) != 1:
            for r, d in enumerate(digests):
                print(f"rank {r}: parameters sha256 {d}", file=sys.stderr)
            print("FAILED: the ranks' parameters differ", file=sys.stderr)
            return 1
        print(f"test accuracy {acc:.4f}")
        print(f"parameters identical on all {size} ranks (sha256 {digests[0][:16]})")
    return 0


if __name__ == "__main__":
    status = main()
    # A failing rank 0 takes the whole job down rather than leaving others waiting.
    if status:
        MPI.COMM_WORLD.Abort(status)
    sys.exit(status)
