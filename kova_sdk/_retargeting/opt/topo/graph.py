"""Keypoint graph builders of the topology optimiser."""
import numpy as np

from .config import TopoConfig, TopoTargets


def finger_chain_edges(finger_chains) -> np.ndarray:
    """(E, 2) int64 edges (start, end) between consecutive nodes of each chain, origin outward."""
    edges = [(int(a), int(b)) for chain in finger_chains for a, b in zip(chain[:-1], chain[1:])]
    return np.array(edges, dtype=np.int64).reshape(-1, 2)


def graph_laplacian(num_nodes, edges, node_weights=None) -> np.ndarray:
    """(N, N) Laplacian rows: node i minus the node-weighted mean of its neighbours.
    A node without weighted neighbours gets a zero row."""
    w = np.ones(num_nodes) if node_weights is None else np.asarray(node_weights, dtype=np.float64)
    adjacency = np.zeros((num_nodes, num_nodes))
    for a, b in np.asarray(edges, dtype=np.int64).reshape(-1, 2):
        adjacency[a, b] = w[b]
        adjacency[b, a] = w[a]
    total = adjacency.sum(axis=1)
    lap = np.zeros((num_nodes, num_nodes))
    has = total > 0.0
    lap[has] = -adjacency[has] / total[has, None]
    lap[has, np.flatnonzero(has)] += 1.0
    return lap


def build_targets(source_keypoints, direction_edges, topo_config: TopoConfig,
                  graph_node_weights=None, lap_row_weights=None) -> TopoTargets:
    """Targets of one frame: edge directions (edges longer than edge_eps) and Laplacian coordinates."""
    kp = np.asarray(source_keypoints, dtype=np.float64)
    edges = np.asarray(direction_edges, dtype=np.int64).reshape(-1, 2)
    vectors = kp[edges[:, 1]] - kp[edges[:, 0]]
    lengths = np.linalg.norm(vectors, axis=1)
    valid = lengths > topo_config.edge_eps
    directions = vectors[valid] / lengths[valid, None]
    laplacian = graph_laplacian(kp.shape[0], edges, graph_node_weights)
    weights = None if lap_row_weights is None else np.asarray(lap_row_weights, dtype=np.float64)
    return TopoTargets(
        source_keypoints=kp,
        valid_direction_edges=edges[valid],
        source_directions=directions,
        laplacian=laplacian,
        source_laplacian=laplacian @ kp,
        lap_row_weights=weights,
    )
