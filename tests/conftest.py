import os
import sys

import pytest

# Tests run against the installed module, or a development build when
# OZMIR_BUILD_DIR points at one (build/<name>/ozmir-py).
_build = os.environ.get("OZMIR_BUILD_DIR")
if _build:
    sys.path.insert(0, _build)

import ozmir  # noqa: E402


def gpu_available():
    fn = getattr(ozmir, "is_available", None)
    return bool(fn and fn())


requires_gpu = pytest.mark.skipif(not gpu_available(), reason="no GPU adapter")


# Under AddressSanitizer freed memory sits in quarantine, so resident-memory
# checks say nothing there.
sanitized = bool(os.environ.get("OZMIR_SANITIZED"))
skip_if_sanitized = pytest.mark.skipif(sanitized, reason="resident memory is meaningless under ASan")
