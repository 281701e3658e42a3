# cython: language_level=3
# Kinematic tree kernel behind RobotWrapper: FK, link poses and batched translational Jacobians.
from cpython.buffer cimport PyObject_GetBuffer, PyBuffer_Release, PyBUF_FORMAT, PyBUF_WRITABLE, PyBUF_C_CONTIGUOUS, PyBUF_ANY_CONTIGUOUS
from libcpp.vector cimport vector
from libc.string cimport memcpy

import numpy as np

cdef extern from "kinematics.hpp" namespace "kova::retargeting":
    cdef enum class JointType(int):
        fixed
        revolute
        prismatic
    cdef cppclass TreeLink:
        int parent
        JointType type
        int q_index
        double origin[12]
        double axis[3]
    cdef cppclass CKinematicTree "kova::retargeting::KinematicTree":
        bint init(vector[TreeLink] links, int dof)
        int dof()
        size_t size()
        const double* pose(size_t i)
        void forward(const double* q) nogil
        void jacobians(const long* indices, size_t count, double* out) nogil

cdef object _np = np
cdef object _float64 = np.dtype("float64")

_TYPES = {"fixed": 0, "revolute": 1, "prismatic": 2}


cdef class KinematicTree:
    """Links parents first: (parent, joint type name, joint vector index, 3x4 origin, axis)."""
    cdef CKinematicTree* tree
    cdef vector[double] q
    cdef vector[long] idx
    cdef bint has_pose

    def __cinit__(self, links, int dof):
        cdef vector[TreeLink] v
        cdef TreeLink l
        cdef int k
        self.tree = new CKinematicTree()
        for parent, type_name, q_index, origin, axis in links:
            l.parent = parent
            l.type = <JointType><int>_TYPES[type_name]
            l.q_index = q_index
            origin = [float(x) for row in origin for x in row]
            if len(origin) != 12:
                raise ValueError("origin must be a 3x4 matrix")
            for k in range(12):
                l.origin[k] = origin[k]
            for k in range(3):
                l.axis[k] = float(axis[k])
            v.push_back(l)
        if not self.tree.init(v, dof):
            raise ValueError("links must list parents before children and joint indices within the joint vector")
        self.q.resize(dof)
        self.has_pose = False

    def __dealloc__(self):
        del self.tree

    @property
    def dof(self):
        return self.tree.dof()

    cdef int _load_q(self, qpos) except -1:
        cdef Py_buffer view
        cdef int n = self.tree.dof()
        arr = qpos
        if type(arr) is not _np.ndarray or arr.dtype is not _float64:
            arr = _np.ascontiguousarray(qpos, dtype=_float64)
        try:
            PyObject_GetBuffer(arr, &view, PyBUF_ANY_CONTIGUOUS | PyBUF_FORMAT)
        except (BufferError, ValueError):
            arr = _np.ascontiguousarray(qpos, dtype=_float64)
            PyObject_GetBuffer(arr, &view, PyBUF_ANY_CONTIGUOUS | PyBUF_FORMAT)
        try:
            if view.len != n * <Py_ssize_t>sizeof(double) or view.ndim > 1:
                raise ValueError(f"qpos must hold {n} joint values, got shape {tuple(arr.shape)}")
            memcpy(self.q.data(), view.buf, n * sizeof(double))
        finally:
            PyBuffer_Release(&view)
        return 0

    def forward(self, qpos):
        self._load_q(qpos)
        self.tree.forward(self.q.data())
        self.has_pose = True

    def pose(self, Py_ssize_t index):
        cdef Py_buffer view
        cdef const double* p
        cdef double* o
        cdef int k
        if index < 0 or <size_t>index >= self.tree.size():
            raise IndexError(f"link index {index} out of range")
        if not self.has_pose:
            raise RuntimeError("no forward kinematics computed yet")
        out = _np.empty((4, 4))
        PyObject_GetBuffer(out, &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS)
        p = self.tree.pose(index)
        o = <double*>view.buf
        for k in range(12):
            o[k] = p[k]
        o[12] = 0.0
        o[13] = 0.0
        o[14] = 0.0
        o[15] = 1.0
        PyBuffer_Release(&view)
        return out

    cdef int _load_indices(self, indices) except -1:
        cdef size_t n = self.tree.size()
        cdef long i
        self.idx.clear()
        for item in indices:
            i = item
            if i < 0 or <size_t>i >= n:
                raise IndexError(f"link index {i} out of range")
            self.idx.push_back(i)
        return 0

    def jacobians(self, qpos, indices):
        cdef Py_buffer view
        self._load_q(qpos)
        self._load_indices(indices)
        out = _np.empty((self.idx.size(), 3, self.tree.dof()))
        PyObject_GetBuffer(out, &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS)
        # Keeps the interpreter lock: the tree's pose state is shared by every caller.
        self.tree.forward(self.q.data())
        self.tree.jacobians(self.idx.data(), self.idx.size(), <double*>view.buf)
        PyBuffer_Release(&view)
        self.has_pose = True
        return out

    def positions(self, qpos, indices):
        """Origins of the listed links (L x 3) for qpos."""
        cdef Py_buffer view
        cdef double* o
        cdef const double* p
        cdef size_t c
        self._load_q(qpos)
        self._load_indices(indices)
        out = _np.empty((self.idx.size(), 3))
        PyObject_GetBuffer(out, &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS)
        self.tree.forward(self.q.data())
        o = <double*>view.buf
        for c in range(self.idx.size()):
            p = self.tree.pose(self.idx[c])
            o[c * 3 + 0] = p[3]
            o[c * 3 + 1] = p[7]
            o[c * 3 + 2] = p[11]
        PyBuffer_Release(&view)
        self.has_pose = True
        return out

    def current_positions(self, indices):
        """Origins of the listed links (L x 3) after the last forward kinematics."""
        cdef Py_buffer view
        cdef double* o
        cdef const double* p
        cdef size_t c
        if not self.has_pose:
            raise RuntimeError("no forward kinematics computed yet")
        self._load_indices(indices)
        out = _np.empty((self.idx.size(), 3))
        PyObject_GetBuffer(out, &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS)
        o = <double*>view.buf
        for c in range(self.idx.size()):
            p = self.tree.pose(self.idx[c])
            o[c * 3 + 0] = p[3]
            o[c * 3 + 1] = p[7]
            o[c * 3 + 2] = p[11]
        PyBuffer_Release(&view)
        return out
