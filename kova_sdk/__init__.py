"""Host-side SDK for the Kova robot hands and data glove."""
from kova_sdk._kova_sdk import *  # noqa: F401,F403
from kova_sdk._kova_sdk import FatalError, __version__  # noqa: F401

import atexit as _atexit

from kova_sdk import _kova_sdk as _native

# Callback threads must stop entering the interpreter before it is torn down.
_atexit.register(_native._cleanup_callback_subscriptions)
