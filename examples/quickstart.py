"""A first look at ozmir: build tensors, compute, print."""
import ozmir
from ozmir import Tensor

x = Tensor([1, 2, 3, 4, 5, 6], shape=[2, 3])
print("x        =", x)
print("repr     =", repr(x))
print("shape    =", x.shape, "device =", x.device)
print("zeros    =", Tensor.zeros([2, 2]))
print("randn    =", Tensor.randn([3]))
print("ozmir", ozmir.version())
