"""The module's surface: registration order, names, signatures, exceptions."""
import importlib

import pytest

import ozmir

CLASSES = [
    ("Tensor", "ozmir", "(data, shape=None, device=None)"),
    ("Linear", "ozmir.nn", "(in_features, out_features, bias=True, device=None)"),
    ("Conv2d", "ozmir", "(in_channels, out_channels, kernel_size, stride=1, padding=0, bias=True, device=None)"),
    ("Embedding", "ozmir", "(num_embeddings, embedding_dim, device=None)"),
    ("ReLU", "ozmir.nn", "()"),
    ("Sigmoid", "ozmir.nn", "()"),
    ("Tanh", "ozmir.nn", "()"),
    ("Softmax", "ozmir.nn", "()"),
    ("Flatten", "ozmir.nn", "()"),
    ("Sequential", "ozmir.nn", "(*args)"),
    ("SGD", "ozmir.optim", "(params, lr=0.01, momentum=0.0, weight_decay=0.0)"),
    ("Adam", "ozmir.optim", "(params, lr=0.001, betas=..., weight_decay=0.0)"),
    ("AdamW", "ozmir.optim", "(params, lr=0.001, betas=..., weight_decay=0.01)"),
]

FUNCTIONS = [
    ("mse_loss", "(pred, target)", None),
    ("cross_entropy_loss", "(input, target)", None),
    ("l1_loss", "(pred, target)", None),
    ("sum", "(input, dim=None)", None),
    ("softmax", "(input, dim=...)", None),
    ("save", "(state_dict, path)", "Save model weights to safetensors file"),
    ("load", "(path, device=None)", "Load model weights from safetensors file"),
    ("version", "()", "Get ozmir version"),
    ("value_and_grad", "(f)", None),
    ("cuda_is_available", "()", None),
    ("is_available", "()", None),
    ("device_count", "()", None),
    ("set_default_device", "(device)", None),
    ("get_default_device", "()", None),
]


def test_registration_order_and_nothing_else():
    names = [n for n in vars(ozmir) if not n.startswith("__")]
    assert names == [c[0] for c in CLASSES] + [f[0] for f in FUNCTIONS]
    assert ozmir.__doc__ == ""


@pytest.mark.parametrize("name, module, sig", CLASSES)
def test_class_surface(name, module, sig):
    cls = getattr(ozmir, name)
    assert cls.__module__ == module
    assert cls.__text_signature__ == sig
    assert cls.__doc__ is None


@pytest.mark.parametrize("name, sig, doc", FUNCTIONS)
def test_function_surface(name, sig, doc):
    fn = getattr(ozmir, name)
    assert fn.__text_signature__ == sig
    assert (fn.__doc__ or None) == doc


def test_version_and_missing_submodule():
    assert ozmir.version() == "0.2.0"
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("ozmir.nn")


def test_tensor_method_signatures():
    T = ozmir.Tensor
    assert T.to_list.__text_signature__ == "($self)"
    assert T.item.__text_signature__ == "($self)"
    assert T.clone_tensor.__text_signature__ == "($self)"
    for m in ("zeros", "ones", "randn", "rand"):
        assert getattr(T, m).__text_signature__ == "(shape, device=None)"
