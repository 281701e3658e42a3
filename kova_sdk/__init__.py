"""Host-side SDK for the Kova robot hands and data glove."""
from kova_sdk._kova_sdk import *  # noqa: F401,F403
from kova_sdk._kova_sdk import __version__  # noqa: F401
