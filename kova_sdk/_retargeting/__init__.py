"""Retargeting of human hand landmarks to robot hand joint angles."""
from .retarget import Retargeter

__all__ = ["Retargeter"]
