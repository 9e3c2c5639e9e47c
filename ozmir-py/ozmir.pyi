"""ozmir: f32 tensors on the host or a WebGPU device, autodiff, layers,
optimisers and safetensors files.

Where ozmir differs from what PyTorch users assume:

- Gradients come only from ``value_and_grad(f)(*tensors)``, which returns
  ``(value, [gradient per argument])``; tensors have no ``.grad`` and no
  ``.backward()``, and ``zero_grad()`` does nothing.
- ``Sequential.load_state_dict`` replaces the model's tensors rather than
  writing into them: build the optimiser after loading a checkpoint, or it
  keeps updating the old tensors.
- ``clone_tensor()`` (and ``copy.copy``) share storage and id with the
  source; ``copy.deepcopy`` makes a real copy.
- ``l1_loss`` is a sum, not a mean.
- ``cross_entropy_loss`` takes class probabilities (one-hot rows), not class
  indices, and divides by the first size of ``input`` only.
- ``to_list()`` is flat whatever the rank; ``numpy.asarray(t)`` gives the
  shaped array (always a copy).
"""
import os
from collections.abc import Callable, Sequence
from typing import Any, Literal, Protocol, SupportsFloat, SupportsIndex, final, overload, type_check_only

import numpy as np
import numpy.typing as npt
from typing_extensions import Buffer, Never, Self, TypeAlias

@type_check_only
class _ArrayInterface(Protocol):
    @property
    def __array_interface__(self) -> dict[str, Any]: ...

_Data: TypeAlias = Buffer | _ArrayInterface | Sequence[SupportsFloat]
_Shape: TypeAlias = Sequence[SupportsIndex]
_Path: TypeAlias = str | os.PathLike[str] | os.PathLike[bytes]
_Number: TypeAlias = float

@final
class Tensor:
    """An n-dimensional array of 32-bit floats on one device.

    Devices are ``"cpu"`` or a GPU written ``"cuda"``, ``"gpu"``,
    ``"vulkan"`` (all GPU 0) or ``"cuda:N"`` / ``"vulkan:N"``; ``device``
    reports ``"cpu"`` or ``"vulkan:N"``. ``device=None`` means the calling
    thread's default device (``set_default_device``). Results of an
    operation live on the device of its inputs; tensors on different devices
    do not mix (ValueError).

    Tensors are immutable from Python: every method returns a new tensor.
    Only optimiser steps rewrite elements in place, and every tensor sharing
    the storage (``clone_tensor()``, ``reshape()``, ``copy.copy``) sees it.
    """

    __array_priority__: float
    def __new__(cls, data: _Data, shape: _Shape | None = None, device: str | None = None) -> Self:
        """A tensor holding ``data`` converted to f32 by value.

        ``data`` is a flat sequence of numbers (nested lists are refused:
        give ``shape`` instead), or anything array-like through the buffer
        protocol or ``__array_interface__``: NumPy arrays of any rank and
        layout, ``array.array``, ``memoryview``. Array elements may be bool,
        any integer or float16/32/64; complex and object data raise
        TypeError. ``shape=None`` is the data's own shape (a rank-1 shape for
        a sequence); a given shape must hold the same element count.
        """
    @staticmethod
    def zeros(shape: _Shape, device: str | None = None) -> Tensor:
        """Every element 0.0."""
    @staticmethod
    def ones(shape: _Shape, device: str | None = None) -> Tensor:
        """Every element 1.0."""
    @staticmethod
    def randn(shape: _Shape, device: str | None = None) -> Tensor:
        """Standard normal draws (the generator cannot be seeded)."""
    @staticmethod
    def rand(shape: _Shape, device: str | None = None) -> Tensor:
        """Uniform draws on [0, 1) (the generator cannot be seeded)."""
    def to_list(self) -> list[float]:
        """All elements as a flat list in row-major order, whatever the rank."""
    def item(self) -> float:
        """The single element; ValueError unless the tensor has exactly one."""
    def clone_tensor(self) -> Tensor:
        """A handle that shares storage and id with this tensor (not a copy)."""
    def relu(self) -> Tensor: ...
    def sigmoid(self) -> Tensor: ...
    def tanh(self) -> Tensor: ...
    def exp(self) -> Tensor: ...
    def log(self) -> Tensor: ...
    def sqrt(self) -> Tensor:
        """Not differentiated: gradients do not flow through it."""
    def abs(self) -> Tensor:
        """Not differentiated: gradients do not flow through it."""
    def sum(self) -> Tensor:
        """Sum of all elements, shape () (use ``ozmir.sum(t, dim)`` for one dimension)."""
    def mean(self) -> Tensor:
        """Mean of all elements, shape ()."""
    def max(self) -> Tensor:
        """Largest element, shape (); not differentiated."""
    def min(self) -> Tensor:
        """Smallest element, shape (); not differentiated."""
    def t(self) -> Tensor:
        """The last two dimensions exchanged (rank >= 2), as a copy."""
    def softmax(self) -> Tensor:
        """Softmax over the last dimension."""
    def reshape(self, shape: _Shape) -> Tensor:
        """Same elements (shared storage) under a new shape; one size may be -1."""
    @property
    def shape(self) -> list[int]:
        """The sizes, outermost first ([] for rank 0)."""
    @property
    def device(self) -> str:
        """``"cpu"`` or ``"vulkan:N"``."""
    @property
    def ndim(self) -> int: ...
    @property
    def numel(self) -> int: ...
    def __add__(self, other: Tensor | _Number, /) -> Tensor:
        """Elementwise, with broadcasting; a number applies to every element."""
    def __radd__(self, other: _Number, /) -> Tensor: ...
    def __sub__(self, other: Tensor | _Number, /) -> Tensor: ...
    def __rsub__(self, other: _Number, /) -> Tensor: ...
    def __mul__(self, other: Tensor | _Number, /) -> Tensor: ...
    def __rmul__(self, other: _Number, /) -> Tensor: ...
    def __truediv__(self, other: Tensor | _Number, /) -> Tensor: ...
    def __rtruediv__(self, other: _Number, /) -> Tensor: ...
    def __matmul__(self, other: Tensor, /) -> Tensor:
        """Matrix product over the last two dimensions; leading dimensions broadcast."""
    def __pow__(self, exponent: Literal[2], modulo: int | None = None, /) -> Tensor:
        """Only ``** 2`` is supported (ValueError for other exponents)."""
    def __neg__(self) -> Tensor: ...
    def __rmatmul__(self, value: Never, /) -> Tensor:
        """Declined: only a Tensor may stand left of ``@`` with a Tensor."""
    def __rpow__(self, value: Never, mod: None = None, /) -> Tensor:
        """Declined: a number cannot be raised to a Tensor power."""
    @overload
    def __array__(self, dtype: None = None, copy: bool | None = None) -> npt.NDArray[np.float32]:
        """A new float32 array of the tensor's shape (a GPU tensor is read back once).

        It is always a copy, never a view of the storage that optimiser steps
        rewrite: ``copy=False`` raises ValueError, as NumPy 2 asks.
        """
    @overload
    def __array__(self, dtype: npt.DTypeLike, copy: bool | None = None) -> npt.NDArray[Any]: ...
    def __copy__(self) -> Tensor:
        """Shares storage and id, as ``clone_tensor()``."""
    def __deepcopy__(self, memo: dict[Any, Any] | None, /) -> Tensor:
        """Storage of its own on the same device (sharing between copied tensors is kept)."""
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickles shape, device and every bit of every element (NaN payloads too).

        Unpickling a GPU tensor needs that GPU: it raises ValueError otherwise.
        """

@final
class Linear:
    """``y = x @ weight.T + bias`` over inputs of shape (..., in_features).

    ``weight`` is (out_features, in_features), He-normal; ``bias`` is
    (out_features,), zeros. The getters return tensors that share storage
    with the layer, so optimiser steps through them train it.
    """

    def __new__(cls, in_features: SupportsIndex, out_features: SupportsIndex, bias: bool = True,
                 device: str | None = None) -> Self: ...
    def forward(self, x: Tensor) -> Tensor:
        """x (..., in_features) -> (..., out_features)."""
    def __call__(self, x: Tensor) -> Tensor: ...
    def parameters(self) -> list[Tensor]:
        """[weight, bias] (or [weight])."""
    @property
    def weight(self) -> Tensor: ...
    @property
    def bias(self) -> Tensor | None: ...
    def __copy__(self) -> Self:
        """A layer whose tensors share storage with this one's."""
    def __deepcopy__(self, memo: dict[Any, Any] | None, /) -> Self: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, state: tuple[Tensor, Tensor | None], /) -> None:
        """For pickle: puts the stored weight and bias into the layer."""

@final
class Conv2d:
    """2-D convolution over images (N, in_channels, H, W).

    ``weight`` is (out_channels, in_channels, k, k), ``bias``
    (out_channels,). The output is (N, out_channels, (H + 2p - k) // s + 1,
    (W + 2p - k) // s + 1) for stride s and zero padding p. On a GPU the
    layer needs its bias.
    """

    def __new__(cls, in_channels: SupportsIndex, out_channels: SupportsIndex, kernel_size: SupportsIndex,
                 stride: SupportsIndex = 1, padding: SupportsIndex = 0, bias: bool = True,
                 device: str | None = None) -> Self: ...
    def forward(self, x: Tensor) -> Tensor:
        """x (N, in_channels, H, W) -> (N, out_channels, H_out, W_out)."""
    def __call__(self, x: Tensor) -> Tensor: ...
    def parameters(self) -> list[Tensor]:
        """[weight, bias] (or [weight])."""
    def __copy__(self) -> Self: ...
    def __deepcopy__(self, memo: dict[Any, Any] | None, /) -> Self: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, state: tuple[Tensor, Tensor | None], /) -> None: ...

@final
class Embedding:
    """Row lookup in a (num_embeddings, embedding_dim) table.

    Indices are float tensors of shape (n,) or (B, S), truncated toward zero;
    the result is (n, embedding_dim) or (B, S, embedding_dim).
    """

    def __new__(cls, num_embeddings: SupportsIndex, embedding_dim: SupportsIndex, device: str | None = None) -> Self: ...
    def forward(self, x: Tensor) -> Tensor:
        """indices (n,) -> (n, dim); (B, S) -> (B, S, dim)."""
    def __call__(self, x: Tensor) -> Tensor: ...
    def parameters(self) -> list[Tensor]:
        """[weight]."""
    @property
    def weight(self) -> Tensor: ...
    @property
    def num_embeddings(self) -> int: ...
    @property
    def embedding_dim(self) -> int: ...
    def __copy__(self) -> Self: ...
    def __deepcopy__(self, memo: dict[Any, Any] | None, /) -> Self: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, state: tuple[Tensor, int, int], /) -> None: ...

@final
class ReLU:
    """max(x, 0) elementwise."""

    def __new__(cls) -> Self: ...
    def forward(self, x: Tensor) -> Tensor: ...
    def __call__(self, x: Tensor) -> Tensor: ...
    def parameters(self) -> list[Tensor]: ...
    def __copy__(self) -> Self: ...
    def __deepcopy__(self, memo: dict[Any, Any] | None, /) -> Self: ...
    def __reduce__(self) -> tuple[Any, ...]: ...

@final
class Sigmoid:
    """1 / (1 + exp(-x)) elementwise."""

    def __new__(cls) -> Self: ...
    def forward(self, x: Tensor) -> Tensor: ...
    def __call__(self, x: Tensor) -> Tensor: ...
    def parameters(self) -> list[Tensor]: ...
    def __copy__(self) -> Self: ...
    def __deepcopy__(self, memo: dict[Any, Any] | None, /) -> Self: ...
    def __reduce__(self) -> tuple[Any, ...]: ...

@final
class Tanh:
    """tanh(x) elementwise."""

    def __new__(cls) -> Self: ...
    def forward(self, x: Tensor) -> Tensor: ...
    def __call__(self, x: Tensor) -> Tensor: ...
    def parameters(self) -> list[Tensor]: ...
    def __copy__(self) -> Self: ...
    def __deepcopy__(self, memo: dict[Any, Any] | None, /) -> Self: ...
    def __reduce__(self) -> tuple[Any, ...]: ...

@final
class Softmax:
    """Softmax over the last dimension (always; there is no dim argument)."""

    def __new__(cls) -> Self: ...
    def forward(self, x: Tensor) -> Tensor: ...
    def __call__(self, x: Tensor) -> Tensor: ...
    def parameters(self) -> list[Tensor]: ...
    def __copy__(self) -> Self: ...
    def __deepcopy__(self, memo: dict[Any, Any] | None, /) -> Self: ...
    def __reduce__(self) -> tuple[Any, ...]: ...

@final
class Flatten:
    """(N, ...) -> (N, -1); a rank-0 input is refused."""

    def __new__(cls) -> Self: ...
    def forward(self, x: Tensor) -> Tensor: ...
    def __call__(self, x: Tensor) -> Tensor: ...
    def parameters(self) -> list[Tensor]: ...
    def __copy__(self) -> Self: ...
    def __deepcopy__(self, memo: dict[Any, Any] | None, /) -> Self: ...
    def __reduce__(self) -> tuple[Any, ...]: ...

_Layer: TypeAlias = Linear | Conv2d | Embedding | ReLU | Sigmoid | Tanh | Softmax | Flatten

@final
class Sequential:
    """Layers run in order. It holds copies of the layers given, whose
    tensors share storage with them; a Sequential cannot be nested.

    ``state_dict()`` names parameters ``"<position>.<name>"`` (``0.weight``,
    ``0.bias``, ...). ``load_state_dict`` *replaces* the tensors of this
    Sequential's copies: the original layer objects and any optimiser built
    before keep the old tensors, so build the optimiser after loading.
    """

    def __new__(cls, *args: _Layer) -> Self: ...
    def forward(self, x: Tensor) -> Tensor: ...
    def __call__(self, x: Tensor) -> Tensor: ...
    def __len__(self) -> int: ...
    def parameters(self) -> list[Tensor]:
        """Every layer's parameters, in layer order."""
    def add(self, layer: _Layer) -> None: ...
    def state_dict(self) -> dict[str, Tensor]:
        """Tensors sharing storage with the model, keyed ``"<position>.<name>"``."""
    def load_state_dict(self, state_dict: dict[str, Tensor]) -> None:
        """Replaces (not overwrites) the named tensors; unknown positions are skipped."""
    def __copy__(self) -> Self:
        """A new layer list whose tensors share storage with this one's."""
    def __deepcopy__(self, memo: dict[Any, Any] | None, /) -> Self:
        """Storage of its own; layers that shared tensors still share them."""
    def __reduce__(self) -> tuple[Any, ...]: ...

@final
class SGD:
    """``p -= lr * (g + weight_decay * p)``, with momentum when momentum > 0.

    Steps write into the parameters' storage, so every tensor sharing it
    (the model's own) sees the update. Optimisers cannot be pickled or
    copied: rebuild one over the model's ``parameters()``.
    """

    def __new__(cls, params: Sequence[Tensor], lr: float = 0.01, momentum: float = 0.0,
                 weight_decay: float = 0.0) -> Self: ...
    def step(self, gradients: Sequence[Tensor]) -> None:
        """Gradients as ``value_and_grad`` returns them, one per parameter, in order."""
    def zero_grad(self) -> None:
        """Does nothing: gradients are never stored."""
    def __reduce__(self) -> tuple[Any, ...]:
        """Raises TypeError."""

@final
class Adam:
    """Adam; weight_decay (when > 0) is added to the gradient."""

    def __new__(cls, params: Sequence[Tensor], lr: float = 0.001, betas: tuple[float, float] = ...,
                 weight_decay: float = 0.0) -> Self: ...
    def step(self, gradients: Sequence[Tensor]) -> None: ...
    def zero_grad(self) -> None: ...
    def __reduce__(self) -> tuple[Any, ...]: ...

@final
class AdamW:
    """Adam with decoupled weight decay (applied to the parameters first)."""

    def __new__(cls, params: Sequence[Tensor], lr: float = 0.001, betas: tuple[float, float] = ...,
                 weight_decay: float = 0.01) -> Self: ...
    def step(self, gradients: Sequence[Tensor]) -> None: ...
    def zero_grad(self) -> None: ...
    def __reduce__(self) -> tuple[Any, ...]: ...

@type_check_only
@final
class _ValueAndGradFn:
    def __call__(self, *args: Tensor) -> tuple[Tensor, list[Tensor]]:
        """``(f(*args), [d f / d arg for each arg])``; f must return a Tensor."""

def mse_loss(pred: Tensor, target: Tensor) -> Tensor:
    """Mean of (pred - target)**2 over all elements, shape ()."""

def cross_entropy_loss(input: Tensor, target: Tensor) -> Tensor:
    """``-sum(target * log(softmax(input, -1))) / input.shape[0]``, shape (1,).

    ``input`` holds logits with classes along the last dimension; ``target``
    holds class probabilities (one-hot rows) of the same shape, not class
    indices. It divides by the first size only: for (B, T, C) by B.
    """

def l1_loss(pred: Tensor, target: Tensor) -> Tensor:
    """Sum (not mean) of |pred - target| over all elements, shape ()."""

def sum(input: Tensor, dim: SupportsIndex | None = None) -> Tensor:
    """Sum of all elements (shape ()), or along ``dim`` (that dimension removed)."""

def softmax(input: Tensor, dim: SupportsIndex = ...) -> Tensor:
    """Softmax along ``dim`` (default -1, the last)."""

def save(state_dict: dict[str, Tensor], path: _Path) -> None:
    """Writes a safetensors file (F32), replacing the file atomically (through a
    symbolic link: the file it names)."""

def load(path: _Path, device: str | None = None) -> dict[str, Tensor]:
    """Reads a safetensors file; every tensor on ``device``. Other element types
    convert by value to f32."""

def version() -> str: ...
def value_and_grad(f: Callable[..., Tensor]) -> _ValueAndGradFn:
    """Wraps ``f`` so that calling it with tensors returns ``(value, gradients)``.

    Each call records ``f`` on a fresh tape; gradients are new tensors, one
    per positional argument, ready for ``optimiser.step``. Nested calls on one
    thread are not supported.
    """

def cuda_is_available() -> bool:
    """Whether a GPU adapter (WebGPU over Vulkan, not CUDA) is present."""

def is_available() -> bool: ...
def device_count() -> int: ...
def set_default_device(device: str) -> None:
    """The calling thread's default device; ``"auto"`` picks GPU 0 when present."""

def get_default_device() -> str: ...
