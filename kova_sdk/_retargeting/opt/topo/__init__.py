"""Topology (keypoint-graph) retargeting: configuration and graph builders."""
