"""Robot hand model over a URDF file: joint limits, link lookup, forward kinematics and
translational Jacobians (the kinematics run in the compiled _kinematics module)."""
import math
import xml.etree.ElementTree as ET
from xml.parsers import expat
from pathlib import Path

import numpy as np

from ._kinematics import KinematicTree
from .files import MAX_URDF_BYTES, cut_error, quoted, read_regular_file, shown_path

# Joint limits in radians or metres. Beyond this a limit means nothing physical, the angles the
# session narrows to float32 lose their millimetre or milliradian, and a joint held near 1e16
# fails every solve.
MAX_JOINT_LIMIT = 1e4
_ACTUATED = {"revolute": "revolute", "continuous": "revolute", "prismatic": "prismatic"}
# A hand description holds some hundreds of elements, a few per link and joint; one of many links
# with meshes and comments averages some 40 bytes an element, so MAX_URDF_BYTES of it is about
# 200,000. Parsed, an element costs up to some 420 bytes (eight attributes): the bound keeps the
# tree of the smallest elements the byte limit holds (two million) to some 170 MB.
MAX_URDF_ELEMENTS = 400_000


class _BoundedTreeBuilder(ET.TreeBuilder):
    def __init__(self, path):
        super().__init__()
        self._path, self._left = path, MAX_URDF_ELEMENTS

    def start(self, tag, attrs):
        self._left -= 1
        if self._left < 0:
            raise ValueError(f"{shown_path(self._path)}: more than {MAX_URDF_ELEMENTS} elements")
        return super().start(tag, attrs)


class _PrologEnd(Exception):
    pass


# The markup declarations of an internal DTD subset, by the expat handler that reports each. An
# entity expands ("billion laughs"); an attribute list costs expat the square of its length and its
# defaults are copied into every element named; element and notation declarations are kept too. A
# URDF needs none of them: a document declaring one is refused, as its first is read.
_DECLARATIONS = {
    "EntityDeclHandler": "entity",
    "AttlistDeclHandler": "attribute list",
    "ElementDeclHandler": "element",
    "NotationDeclHandler": "notation",
}
# The prolog is read in pieces this long: a Ctrl-C is seen between them, and the parser's work
# after a handler has raised (it goes on to the end of the piece it was given) stays bounded.
_PIECE = 1 << 16


def _refuse_declarations(data, path):
    """Refuses a document whose document type declares anything (_DECLARATIONS). Declarations can
    only come before the root element, so only the prolog is read here; a prolog the parser cannot
    read is left for the parse itself to report."""

    def refuse(kind):
        def declared(name, *_):
            raise ValueError(f"{shown_path(path)}: its document type declares the XML {kind} {quoted(name)}; "
                             f"{kind} declarations are refused")
        return declared

    def started(*_):
        raise _PrologEnd

    probe = expat.ParserCreate()
    for handler, kind in _DECLARATIONS.items():
        setattr(probe, handler, refuse(kind))
    probe.StartElementHandler = started
    view = memoryview(data)
    try:
        for at in range(0, len(view), _PIECE):
            probe.Parse(view[at : at + _PIECE], False)
        probe.Parse(b"", True)
    except (_PrologEnd, expat.ExpatError):
        pass


def _parse(data, path):
    _refuse_declarations(data, path)
    parser = ET.XMLParser(target=_BoundedTreeBuilder(path))
    # In pieces, so that a Ctrl-C is seen between them whatever the document holds.
    view = memoryview(data)
    for at in range(0, len(view), _PIECE):
        parser.feed(view[at : at + _PIECE])
    return parser.close()


def _float(text):
    try:
        return float(text)
    except ValueError as e:  # quoting the whole text
        raise cut_error(e) from None


def _floats(text, count, default):
    if text is None:
        return list(default)
    values = [_float(v) for v in text.split()]
    if len(values) != count:
        raise ValueError(f"expected {count} numbers, got {quoted(text)}")
    # A NaN or infinity here would reach every link below it and fail every solve.
    if not all(math.isfinite(v) for v in values):
        raise ValueError(f"expected {count} finite numbers, got {quoted(text)}")
    return values


def _origin_matrix(elem):
    """3x4 transform of a URDF <origin> (rpy: fixed-axis roll, pitch, yaw)."""
    xyz = _floats(elem.get("xyz") if elem is not None else None, 3, (0.0, 0.0, 0.0))
    rpy = _floats(elem.get("rpy") if elem is not None else None, 3, (0.0, 0.0, 0.0))
    cr, sr = math.cos(rpy[0]), math.sin(rpy[0])
    cp, sp = math.cos(rpy[1]), math.sin(rpy[1])
    cy, sy = math.cos(rpy[2]), math.sin(rpy[2])
    return [
        [cy * cp, cy * sp * sr - sy * cr, cy * sp * cr + sy * sr, xyz[0]],
        [sy * cp, sy * sp * sr + cy * cr, sy * sp * cr - cy * sr, xyz[1]],
        [-sp, cp * sr, cp * cr, xyz[2]],
    ]


class RobotWrapper:
    """A serial-tree robot model. Joint vector order: actuated joints in file order."""

    def __init__(self, urdf_path):
        self.urdf_path = str(Path(urdf_path))
        where = shown_path(self.urdf_path)
        root = _parse(read_regular_file(self.urdf_path, MAX_URDF_BYTES), self.urdf_path)
        if root.tag != "robot":
            raise ValueError(f"{where}: not a URDF robot description")
        self.name = root.get("name", "")
        link_names = [link.get("name") for link in root.findall("link")]
        known = set(link_names)  # looked up once per joint: a list made that quadratic in the links
        if len(known) != len(link_names):
            raise ValueError(f"{where}: duplicate link names")
        joints = root.findall("joint")
        child_joint = {}
        self.dof_joint_names = []
        limits = []
        for joint in joints:
            name, jtype = joint.get("name"), joint.get("type")
            parent = joint.find("parent").get("link")
            child = joint.find("child").get("link")
            if parent not in known or child not in known:
                raise ValueError(f"{where}: joint {quoted(name)} names an unknown link")
            if child in child_joint:
                raise ValueError(f"{where}: link {quoted(child)} has two parent joints")
            if joint.find("mimic") is not None:
                raise ValueError(f"{where}: mimic joint {quoted(name)} is not supported")
            if jtype in _ACTUATED:
                limit = joint.find("limit")
                if jtype == "continuous":
                    limits.append((-math.inf, math.inf))
                elif limit is None:
                    # URDF requires one here; unbounded, the angles ran far past any real joint.
                    raise ValueError(f"{where}: {jtype} joint {quoted(name)} has no <limit>")
                else:
                    lower, upper = _float(limit.get("lower", "0")), _float(limit.get("upper", "0"))
                    # The optimiser's bounds: NLopt fails every run on bounds out of order.
                    if not (MAX_JOINT_LIMIT >= upper >= lower >= -MAX_JOINT_LIMIT):
                        raise ValueError(f"{where}: joint {quoted(name)} has limits out of order or not finite "
                                         f"and within ±{MAX_JOINT_LIMIT:g}: lower={quoted(limit.get('lower'))}, "
                                         f"upper={quoted(limit.get('upper'))}")
                    limits.append((lower, upper))
                qi = len(self.dof_joint_names)
                self.dof_joint_names.append(name)
            elif jtype in ("fixed",):
                qi = -1
            else:
                raise ValueError(f"{where}: joint type {quoted(jtype)} of {quoted(name)} is not supported")
            axis = _floats(joint.find("axis").get("xyz") if joint.find("axis") is not None else None, 3, (1.0, 0.0, 0.0))
            norm = math.hypot(*axis)
            if qi >= 0 and norm == 0.0:
                raise ValueError(f"{where}: joint {quoted(name)} has a zero axis")
            axis = [a / norm for a in axis] if norm else axis
            child_joint[child] = (name, _ACTUATED.get(jtype, "fixed"), qi, parent, _origin_matrix(joint.find("origin")), axis)
        roots = [n for n in link_names if n not in child_joint]
        if len(roots) != 1:
            raise ValueError(f"{where}: expected one root link, found {quoted(roots)}")
        # Parents first (breadth-first from the root, children in file order).
        children = {n: [] for n in link_names}
        for child, (_, _, _, parent, _, _) in child_joint.items():
            children[parent].append(child)
        order = [roots[0]]
        for n in order:
            order.extend(children[n])
        if len(order) != len(link_names):
            raise ValueError(f"{where}: the links do not form one tree")
        self.link_names = order
        self._link_index = {n: i for i, n in enumerate(order)}
        self._link_joint = {}
        tree = []
        for n in order:
            if n == roots[0]:
                tree.append((-1, "fixed", -1, _origin_matrix(None), (1.0, 0.0, 0.0)))
                continue
            jname, jtype, qi, parent, origin, axis = child_joint[n]
            self._link_joint[n] = (jname, qi, parent)
            tree.append((self._link_index[parent], jtype, qi, origin, axis))
        self.dof = len(self.dof_joint_names)
        self.joint_limits = np.array(limits, dtype=np.float64).reshape(self.dof, 2)
        self._tree = KinematicTree(tree, self.dof)

    @property
    def num_joints(self):
        return self.dof

    def get_link_index(self, name):
        try:
            return self._link_index[name]
        except KeyError:
            raise ValueError(f"link {quoted(name)} is not in {shown_path(self.urdf_path)}") from None

    def get_joint_index(self, name):
        try:
            return self.dof_joint_names.index(name)
        except ValueError:
            raise ValueError(f"actuated joint {quoted(name)} is not in {shown_path(self.urdf_path)}") from None

    def get_actuated_qpos_index(self, link_name):
        """Joint vector index of the nearest actuated joint that moves the link."""
        self.get_link_index(link_name)
        name = link_name
        while name in self._link_joint:
            _, qi, parent = self._link_joint[name]
            if qi >= 0:
                return qi
            name = parent
        raise ValueError(f"link {quoted(link_name)} is not moved by any actuated joint")

    def get_chain_qpos_indices(self, link_name):
        """Joint vector indices of every actuated joint between the root and the link, root first."""
        self.get_link_index(link_name)
        out = []
        name = link_name
        while name in self._link_joint:
            _, qi, parent = self._link_joint[name]
            if qi >= 0:
                out.append(qi)
            name = parent
        return out[::-1]

    def compute_forward_kinematics(self, qpos):
        self._tree.forward(qpos)

    def get_link_pose(self, index):
        return self._tree.pose(index)

    def get_link_positions(self, indices):
        """Origins (L x 3, metres) of the listed links after the last forward kinematics."""
        return self._tree.current_positions(indices)

    def compute_link_positions(self, qpos, indices):
        """Origins (L x 3, metres) of the listed links for qpos."""
        return self._tree.positions(qpos, indices)

    def compute_all_jacobians_batch(self, qpos, indices):
        """Translational Jacobians (L x 3 x dof) of the listed links' origins for qpos."""
        return self._tree.jacobians(qpos, indices)
