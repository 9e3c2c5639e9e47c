import os
import sys

# Tests run against the installed module, or a development build when
# OZMIR_BUILD_DIR points at one (build/<name>/ozmir-py).
_build = os.environ.get("OZMIR_BUILD_DIR")
if _build:
    sys.path.insert(0, _build)

# The GPU marker and the sanitizer switch live in helpers.py with the other
# shared test helpers; they stay importable from here too (the same objects).
from helpers import gpu_available, requires_gpu, sanitized, skip_if_sanitized  # noqa: E402,F401
