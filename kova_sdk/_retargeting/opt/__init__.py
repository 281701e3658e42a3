"""Retargeting optimisers: the shared base, the optimiser factory and the joint filter."""
from .base import M_TO_CM, BaseOptimizer, LPFilter, TimingStats, huber_loss_grad_np, huber_loss_np

__all__ = ["BaseOptimizer", "LPFilter", "TimingStats", "huber_loss_np", "huber_loss_grad_np", "M_TO_CM"]
