"""Silencing the sampler's console lines during timed runs."""

import contextlib
import ctypes
import os
import sys

_libc = ctypes.CDLL(None)


@contextlib.contextmanager
def quiet_stdout():
    """Send file descriptor 1 to /dev/null: the sampler's console lines are
    written by C++ straight to the process's standard output, below Python's
    sys.stdout, so only a descriptor-level redirection silences them."""
    sys.stdout.flush()
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, 1)
        yield
    finally:
        _libc.fflush(None)
        os.dup2(saved, 1)
        os.close(saved)
        os.close(devnull)
